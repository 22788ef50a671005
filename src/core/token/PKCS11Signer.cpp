#include "core/token/PKCS11Signer.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/DigestInfoBuilder.h"
#include "core/util/ASCIIText.h"
#include "core/util/OpenSSLSupport.h"
#include "core/util/UTF8.h"

namespace velkor {

namespace {

// Milliseconds rounded to the nearest integer, halves away from zero.
std::int64_t roundedMilliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const std::int64_t half = nanoseconds >= 0 ? 500'000 : -500'000;
  return (nanoseconds + half) / 1'000'000;
}

}  // namespace

const char* const PKCS11Signer::kSignatureMismatch =
    "Signature does not verify with the certificate's public key; the private key used does not "
    "belong to the certificate";

SignResult PKCS11Signer::sign(CK_SLOT_ID slot, const SignRequest& request) const {
  const auto start = std::chrono::steady_clock::now();

  // Everything about the data is settled before the token is touched: a bad request makes no
  // PKCS#11 call at all.
  const DTBSInput input{request.challengeID, request.nonce, request.payloadHash, request.purpose,
                        1};
  const Bytes dtbs = DTBSBuilder::build(input);
  SignResult result;
  result.challengeID = request.challengeID;
  result.dtbsUTF8 =
      isWellFormedUTF8(std::string_view(reinterpret_cast<const char*>(dtbs.data()), dtbs.size()))
          ? std::string(dtbs.begin(), dtbs.end())
          : std::string();
  result.dtbsHashHex = DTBSBuilder::hashHex(input);
  const auto digest = openssl::sha256(dtbs);
  const Bytes digestInfo = DigestInfoBuilder::build(digest);
  DigestInfoBuilder::validate(digestInfo, openssl::sha256(dtbs));
  result.digestInfoHex = openssl::hexLower(digestInfo);

  PKCS11Trace trace;
  library_->verifyMechanism(slot, trace);

  // Guards unwind in reverse: logout, then close. A failed login leaves nothing to log out.
  SessionGuard session(*library_, slot, trace);
  LoginGuard login(*library_, session.handle(), request.pin.view(), trace);

  const std::string thumbprint = asciiLowercase(request.certificateThumbprint);
  const auto records = certificateManager_.listCertificates(session.handle(), trace);
  const auto record = std::find_if(records.begin(), records.end(), [&](const auto& candidate) {
    return candidate.certificate.sha256Thumbprint == thumbprint;
  });
  if (record == records.end()) throw AgentError::certificateNotFound(thumbprint);

  // The object is read again in the signing session; these bytes are the certificate reported.
  library_->readAttributeData(session.handle(), record->objectHandle, CKA_LABEL, trace);
  const Bytes der =
      library_->readAttributeData(session.handle(), record->objectHandle, CKA_VALUE, trace);
  library_->readAttributeData(session.handle(), record->objectHandle, CKA_ID, trace);

  const PrivateKeyMatchResult match = privateKeyDiscovery_.matchPrivateKey(
      session.handle(), record->tokenID, record->certificate.label, der, trace);
  // The signature buffer is sized from the key; a size that cannot be read gets the commonest.
  const int keySizeBits = record->publicKeyBits.value_or(2048);
  const std::int64_t signInitReturnCode =
      match.signInitAlreadyCalled ? match.signInitReturnCode
                                  : static_cast<std::int64_t>(library_->signInit(
                                        session.handle(), match.handle, CKM_RSA_PKCS, trace));
  // A key that asks for the PIN with every use (a card's signature key) is unlocked for this one
  // signature; without it C_Sign answers "user not logged in". Other keys sign under the login.
  if (library_->readBoolAttribute(session.handle(), match.handle, CKA_ALWAYS_AUTHENTICATE, trace)
          .value_or(false)) {
    library_->loginContextSpecific(session.handle(), request.pin.view(), trace);
  }
  auto signed_ = library_->signPreallocated(session.handle(), digestInfo, keySizeBits,
                                            signInitReturnCode, trace);
  result.executionTimeMs = roundedMilliseconds(std::chrono::steady_clock::now() - start);

  // Some discovery strategies accept whatever key the token lets sign; only a signature that the
  // certificate's public key verifies was made with the certificate's key.
  if (!openssl::verifyRSAPKCS1DigestInfo(der, digestInfo, signed_.signature)) {
    throw AgentError::signingFailed(kSignatureMismatch, match.diagnostics);
  }

  result.signatureBase64 = openssl::base64(signed_.signature);
  result.certificateDERBase64 = openssl::base64(der);
  result.mechanism = "CKM_RSA_PKCS";
  // Copied before the guards log out and close, so that those calls stay out of the result.
  result.pkcs11Traces = trace;
  result.privateKeyDiagnostics = match.diagnostics;
  result.signOperationDiagnostics = signed_.diagnostics;
  return result;
}

}  // namespace velkor
