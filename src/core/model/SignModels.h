#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/SecretText.h"

namespace velkor {

// One PKCS#11 call as the caller saw it: its label and the CK_RV it returned.
struct PKCS11OperationTrace {
  std::string operation;
  std::int64_t returnCode = 0;

  // "0x%08X" of the return code.
  std::string formattedCode() const;

  bool operator==(const PKCS11OperationTrace&) const = default;
};

// Formats a CK_RV the way every trace and report shows it: "0x%08X".
std::string formatReturnCode(std::int64_t returnCode);

struct SignOperationDiagnostics {
  std::int64_t digestInfoLength = 0;
  std::int64_t rsaKeySizeBits = 0;
  std::int64_t allocatedSignatureBufferLength = 0;
  std::int64_t returnedSignatureLength = 0;
  std::int64_t signInitReturnCode = 0;
  std::int64_t signReturnCode = 0;
  std::string signingStrategy = "preallocated-buffer";

  bool operator==(const SignOperationDiagnostics&) const = default;
};

struct PKCS11AttributeRead {
  std::string name;
  bool readable = false;
  std::string displayValue;
  std::int64_t returnCode = 0;

  bool operator==(const PKCS11AttributeRead&) const = default;
};

struct PrivateKeyObjectDiagnostics {
  std::uint64_t handle = 0;
  std::vector<PKCS11AttributeRead> attributes;

  bool operator==(const PrivateKeyObjectDiagnostics&) const = default;
};

struct PrivateKeyMatchDiagnostics {
  std::int64_t privateKeyCount = 0;
  std::vector<PrivateKeyObjectDiagnostics> privateKeys;
  std::string certificateTokenIDHex;
  std::string certificateLabel;
  std::optional<std::uint64_t> matchedHandle;
  std::string matchMethod = "NONE";
  std::string summary;

  // Multi-line report shown to users and appended to signing errors.
  std::string formattedReport() const;

  bool operator==(const PrivateKeyMatchDiagnostics&) const = default;
};

// What the API and the dashboard hand to signing. The PIN is used for one login and wiped when
// the request goes.
struct SignRequest {
  std::string challengeID;
  std::string nonce;
  std::string purpose;
  std::string payloadHash;
  std::string certificateThumbprint;
  SecretText pin;

  bool operator==(const SignRequest&) const = default;
};

struct SignResult {
  std::string challengeID;
  std::string dtbsUTF8;
  std::string dtbsHashHex;
  std::string digestInfoHex;
  std::string signatureBase64;
  std::string certificateDERBase64;
  std::string mechanism = "CKM_RSA_PKCS";
  std::int64_t executionTimeMs = 0;
  std::vector<PKCS11OperationTrace> pkcs11Traces;
  std::optional<PrivateKeyMatchDiagnostics> privateKeyDiagnostics;
  std::optional<SignOperationDiagnostics> signOperationDiagnostics;

  bool operator==(const SignResult&) const = default;
};

}  // namespace velkor
