#include "core/pkcs11/PKCS11Types.h"

#include <optional>

#include "core/util/OpenSSLSupport.h"
#include "core/util/UTF8.h"

namespace velkor {

std::string pkcs11AttributeName(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
      return "CKA_CLASS";
    case CKA_ID:
      return "CKA_ID";
    case CKA_LABEL:
      return "CKA_LABEL";
    case CKA_KEY_TYPE:
      return "CKA_KEY_TYPE";
    case CKA_MODULUS_BITS:
      return "CKA_MODULUS_BITS";
    case CKA_SIGN:
      return "CKA_SIGN";
    case CKA_MODULUS:
      return "CKA_MODULUS";
    case CKA_ALLOWED_MECHANISMS:
      return "CKA_ALLOWED_MECHANISMS";
    case CKA_ALWAYS_AUTHENTICATE:
      return "CKA_ALWAYS_AUTHENTICATE";
    default:
      return formatReturnCode(static_cast<std::int64_t>(type));
  }
}

std::string pkcs11MechanismName(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS:
      return "CKM_RSA_PKCS";
    case CKM_SHA256_RSA_PKCS:
      return "CKM_SHA256_RSA_PKCS";
    case CKM_SHA384_RSA_PKCS:
      return "CKM_SHA384_RSA_PKCS";
    default:
      return formatReturnCode(static_cast<std::int64_t>(mechanism));
  }
}

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its encoding
};

// The code points of `bytes`, or nothing when they are not well-formed UTF-8.
std::optional<std::vector<CodePoint>> decodeCodePoints(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<CodePoint> out;
  for (std::size_t offset = 0; offset < text.size();) {
    const UTF8Step step = decodeUTF8(text, offset);
    if (!step.codePoint) return std::nullopt;
    out.push_back({*step.codePoint, step.length});
    offset += step.length;
  }
  return out;
}

// Padding as tokens write it: control characters (NUL among them), blanks and tabs, in any mix.
bool isPadding(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U' ';
}

}  // namespace

std::string pkcs11UTF8String(std::span<const std::uint8_t> bytes) {
  const auto decoded = decodeCodePoints(bytes);
  if (!decoded) return openssl::hexUpper(bytes);

  std::size_t first = 0;
  std::size_t last = decoded->size();
  // One pass over both kinds: "AB\0\0  " and "AB  \0\0" both become "AB".
  while (first < last && isPadding((*decoded)[first].value)) ++first;
  while (last > first && isPadding((*decoded)[last - 1].value)) --last;

  std::size_t begin = 0;
  for (std::size_t k = 0; k < first; ++k) begin += (*decoded)[k].length;
  std::size_t length = 0;
  for (std::size_t k = first; k < last; ++k) length += (*decoded)[k].length;
  return std::string(reinterpret_cast<const char*>(bytes.data()) + begin, length);
}

}  // namespace velkor
