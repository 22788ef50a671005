#include "core/pkcs11/PrivateKeyDiscovery.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/model/AgentError.h"
#include "core/pkcs11/RSAModulusExtractor.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor {

namespace {

struct Strategy {
  const char* method;
  const char* summary;
};

constexpr Strategy kSignInitDuringSearch = {
    "SIGN_INIT_PROBE", "C_SignInit(CKM_RSA_PKCS) succeeded before C_FindObjectsFinal."};
constexpr Strategy kTemplateID = {
    "CKA_ID", "Matched private key via PKCS#11 template CKO_PRIVATE_KEY + CKA_ID."};
constexpr Strategy kSingleKey = {
    "SINGLE_KEY_FALLBACK",
    "Only one private key on token; selected without attribute reads before C_SignInit."};
constexpr Strategy kReadID = {"CKA_ID", "Matched private key by CKA_ID after attribute read."};
constexpr Strategy kLabel = {"CKA_LABEL", "Matched private key by CKA_LABEL."};
constexpr Strategy kModulus = {"RSA_MODULUS", "Matched private key by RSA modulus comparison."};
constexpr Strategy kFirstAccepted = {
    "SIGN_INIT_PROBE", "Selected first private key handle that accepts C_SignInit(CKM_RSA_PKCS)."};

constexpr CK_ATTRIBUTE_TYPE kDiagnosticAttributes[] = {
    CKA_ID,           CKA_LABEL,  CKA_KEY_TYPE, CKA_SIGN, CKA_ALLOWED_MECHANISMS,
    CKA_MODULUS_BITS, CKA_MODULUS};

struct PrivateKeySnapshot {
  CK_OBJECT_HANDLE handle = 0;
  std::optional<Bytes> tokenID;
  std::optional<std::string> label;
  std::optional<Bytes> modulus;
};

std::string trimLabel(const std::string& text) {
  const char* whitespace = " \t\r\n";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

CK_ULONG firstULong(const Bytes& bytes, std::size_t offset = 0) {
  CK_ULONG value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool equalBytes(const std::optional<Bytes>& value, std::span<const std::uint8_t> expected) {
  return value && std::equal(value->begin(), value->end(), expected.begin(), expected.end());
}

}  // namespace

std::string PrivateKeyDiscovery::displayValue(CK_ATTRIBUTE_TYPE type,
                                              const std::optional<Bytes>& bytes) {
  if (!bytes || bytes->empty()) return "<empty>";
  const Bytes& value = *bytes;
  const bool holdsULong = value.size() >= sizeof(CK_ULONG);
  switch (type) {
    case CKA_LABEL:
      return pkcs11UTF8String(value);
    case CKA_KEY_TYPE:
      if (!holdsULong) break;
      return firstULong(value) == CKK_RSA
                 ? std::string("CKK_RSA")
                 : formatReturnCode(static_cast<std::int64_t>(firstULong(value)));
    case CKA_SIGN:
      return value[0] == CK_TRUE ? "true" : "false";
    case CKA_MODULUS_BITS:
      if (!holdsULong) break;
      return std::to_string(firstULong(value));
    case CKA_ALLOWED_MECHANISMS: {
      if (!holdsULong) break;
      std::string joined;
      for (std::size_t offset = 0; offset + sizeof(CK_ULONG) <= value.size();
           offset += sizeof(CK_ULONG)) {
        const CK_ULONG mechanism = firstULong(value, offset);
        if (!joined.empty()) joined += ", ";
        joined += mechanism == CKM_RSA_PKCS
                      ? std::string("CKM_RSA_PKCS")
                      : formatReturnCode(static_cast<std::int64_t>(mechanism));
      }
      return joined;
    }
    default:
      break;
  }
  return openssl::hexLower(value);
}

PrivateKeyMatchResult PrivateKeyDiscovery::matchPrivateKey(
    CK_SESSION_HANDLE session, std::span<const std::uint8_t> certificateTokenID,
    const std::string& certificateLabel, std::span<const std::uint8_t> certificateDER,
    PKCS11Trace& trace) const {
  PKCS11Library& library = *library_;

  PrivateKeyMatchDiagnostics diagnostics;
  diagnostics.certificateTokenIDHex = openssl::hexLower(certificateTokenID);
  diagnostics.certificateLabel = certificateLabel;

  const auto keys = library.findObjectsOfClass(session, CKO_PRIVATE_KEY, trace);
  diagnostics.privateKeyCount = static_cast<std::int64_t>(keys.size());
  if (keys.empty()) {
    diagnostics.matchMethod = "NONE";
    diagnostics.summary = "No CKO_PRIVATE_KEY objects found on token after PIN login.";
    throw AgentError::signingFailed("No private key objects found after login", diagnostics);
  }

  const auto accepted = [&](CK_OBJECT_HANDLE key) {
    const auto rv = library.probeSignInit(session, key, CKM_RSA_PKCS, trace);
    return rv && (*rv == CKR_OK || *rv == CKR_OPERATION_ACTIVE);
  };

  const auto diagnosticReads = [&] {
    std::vector<PrivateKeyObjectDiagnostics> reads;
    for (const CK_OBJECT_HANDLE key : keys) {
      PrivateKeyObjectDiagnostics object;
      object.handle = key;
      for (const CK_ATTRIBUTE_TYPE type : kDiagnosticAttributes) {
        const auto result = library.readAttributeValue(session, key, type, trace);
        object.attributes.push_back({pkcs11AttributeName(type), result.returnValue == CKR_OK,
                                     displayValue(type, result.value),
                                     static_cast<std::int64_t>(result.returnValue)});
      }
      reads.push_back(std::move(object));
    }
    return reads;
  };

  const auto matched = [&](CK_OBJECT_HANDLE key, const Strategy& strategy) {
    diagnostics.privateKeys = diagnosticReads();
    diagnostics.matchedHandle = key;
    diagnostics.matchMethod = strategy.method;
    diagnostics.summary = strategy.summary;
    return PrivateKeyMatchResult{key, diagnostics, true, 0};
  };

  // 1. Some tokens accept a signature start only while the key search is still open. With
  // several keys (a card's authentication and signature keys) the first key that accepts need
  // not be the certificate's, and once started its operation cannot be taken back, so only the
  // keys with the certificate's CKA_ID are tried then.
  const std::span<const std::uint8_t> preSignID =
      keys.size() > 1 ? certificateTokenID : std::span<const std::uint8_t>();
  if (const auto probe = library.trySignInitBeforeFindFinal(session, trace, preSignID)) {
    return matched(probe->object, kSignInitDuringSearch);
  }

  // 2. Let the token match the certificate's CKA_ID itself.
  if (!certificateTokenID.empty()) {
    const auto byID = library.findPrivateKeyByTokenID(session, certificateTokenID, trace);
    if (!byID.empty() && accepted(byID.front())) return matched(byID.front(), kTemplateID);
  }

  // 3. With a single key there is nothing to compare.
  if (keys.size() == 1 && accepted(keys.front())) return matched(keys.front(), kSingleKey);

  // CKA_ID then CKA_LABEL of one key; strategies 4-6 each read them again so that every
  // strategy's reads show in the trace.
  const auto readIdentity = [&](CK_OBJECT_HANDLE key) {
    PrivateKeySnapshot snapshot;
    snapshot.handle = key;
    snapshot.tokenID = library.readAttributeValue(session, key, CKA_ID, trace).value;
    if (auto label = library.readAttributeValue(session, key, CKA_LABEL, trace).value) {
      snapshot.label = pkcs11UTF8String(*label);
    }
    return snapshot;
  };

  std::vector<PrivateKeySnapshot> snapshots;
  for (const CK_OBJECT_HANDLE key : keys) snapshots.push_back(readIdentity(key));

  // 4. CKA_ID compared here, for tokens whose search templates ignore CKA_ID.
  if (!certificateTokenID.empty()) {
    const auto found = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) {
      return equalBytes(s.tokenID, certificateTokenID);
    });
    if (found != snapshots.end() && accepted(found->handle)) {
      return matched(found->handle, kReadID);
    }
  }

  // 5. Same label.
  const std::string wantedLabel = trimLabel(certificateLabel);
  if (!wantedLabel.empty()) {
    const auto found = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) {
      return s.label && !s.label->empty() && *s.label == wantedLabel;
    });
    if (found != snapshots.end() && accepted(found->handle)) {
      return matched(found->handle, kLabel);
    }
  }

  // 6. Same RSA modulus as the certificate's public key.
  if (const auto certificateModulus = RSAModulusExtractor::modulus(certificateDER)) {
    for (const CK_OBJECT_HANDLE key : keys) {
      PrivateKeySnapshot snapshot = readIdentity(key);
      snapshot.modulus = library.readAttributeValue(session, key, CKA_MODULUS, trace).value;
      if (equalBytes(snapshot.modulus, *certificateModulus)) {
        if (accepted(key)) return matched(key, kModulus);
        break;
      }
    }
  }

  // 7. Whatever key the token lets us sign with.
  for (const CK_OBJECT_HANDLE key : keys) {
    if (accepted(key)) return matched(key, kFirstAccepted);
  }

  diagnostics.privateKeys = diagnosticReads();
  diagnostics.matchMethod = "NONE";
  diagnostics.summary = "All private key handles rejected C_SignInit(CKM_RSA_PKCS).";
  throw AgentError::signingFailed("No private key handle accepted C_SignInit(CKM_RSA_PKCS)",
                                  diagnostics);
}

}  // namespace velkor
