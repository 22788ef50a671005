#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/SignModels.h"

namespace velkor {

// The caller's running record of PKCS#11 calls, appended to in call order.
using PKCS11Trace = std::vector<PKCS11OperationTrace>;
using Bytes = std::vector<std::uint8_t>;

// Name of an attribute type in traces and diagnostics ("CKA_LABEL", or "0x%08X" when unnamed).
std::string pkcs11AttributeName(CK_ATTRIBUTE_TYPE type);

// Name of a mechanism in traces ("CKM_RSA_PKCS", or "0x%08X" when unnamed).
std::string pkcs11MechanismName(CK_MECHANISM_TYPE mechanism);

// Tokens pad their fixed-width text fields with blanks (some with NULs). Valid UTF-8 is
// trimmed of outer control characters, then outer blanks and tabs; anything else is shown as
// upper-case hexadecimal so that no byte is silently lost.
std::string pkcs11UTF8String(std::span<const std::uint8_t> bytes);

template <std::size_t N>
std::string pkcs11UTF8String(const unsigned char (&field)[N]) {
  return pkcs11UTF8String(std::span<const std::uint8_t>(field, N));
}

}  // namespace velkor
