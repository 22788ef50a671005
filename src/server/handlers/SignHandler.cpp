#include "server/handlers/SignHandler.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "core/util/AgentAPIValidation.h"
#include "server/AgentAPIError.h"

namespace velkor {

namespace {

AgentAPIError invalidRequest(std::string text) {
  return AgentAPIError::withText(AgentAPIError::Case::invalidRequest, std::move(text));
}

AgentAPIError validationFailed(std::string text) {
  return AgentAPIError::withText(AgentAPIError::Case::validationFailed, std::move(text));
}

}  // namespace

SignRequest SignHandler::decodeRequest(std::string_view body) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) throw invalidRequest("Malformed JSON request body");
  SignRequest request;
  // The PIN leaves the parsed tree first (its copy there wiped), so no way out leaves it behind.
  const auto pin = json.find("pin");
  const bool pinIsText = pin != json.end() && pin->is_string();
  if (pinIsText) request.pin = SecretText::takeFrom(pin->get_ref<std::string&>());

  auto field = [&json](const char* key) -> std::string {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
      throw invalidRequest("Malformed JSON request body");
    }
    return found->get<std::string>();
  };
  request.challengeID = field("challenge_id");
  request.nonce = field("nonce");
  request.purpose = field("purpose");
  request.payloadHash = field("payload_hash");
  request.certificateThumbprint = field("certificate_id");
  if (!pinIsText) throw invalidRequest("Malformed JSON request body");

  const std::array<std::string_view, 6> all = {
      request.challengeID,           request.nonce,     request.purpose, request.payloadHash,
      request.certificateThumbprint, request.pin.view()};
  for (const auto value : all) {
    if (value.empty()) throw invalidRequest("All sign request fields are required");
  }
  using namespace AgentAPIValidation;
  if (!validateChallengeID(request.challengeID)) {
    throw validationFailed("challenge_id must be a valid UUID");
  }
  if (!validateNonce(request.nonce)) {
    throw validationFailed("nonce must be at least 32 hex characters");
  }
  if (!validatePayloadHash(request.payloadHash)) {
    throw validationFailed("payload_hash must be exactly 64 hex characters");
  }
  if (!validatePurpose(request.purpose)) throw validationFailed("purpose is not supported");
  if (!validateCertificateID(request.certificateThumbprint)) {
    throw validationFailed("certificate_id must be a 64-character hex thumbprint");
  }
  return request;
}

APIResponse SignHandler::handle(const SecretText& body,
                                const VerifiedAgentTicketContext& ticketContext) const {
  if (!runtime.isReady()) throw AgentAPIError::of(AgentAPIError::Case::agentInitializing);
  const SignRequest request = decodeRequest(body.view());
  const AgentTicketClaims& claims = ticketContext.claims;

  TicketSecurityService::validateSignBindings(ticketContext, request.challengeID, request.purpose);
  runtime.ensureSignAllowed(claims.jti, claims.expiresAt, runtime.now());

  SignResult result;  // its texts move into the reply below
  try {
    result = runtime.sign(request);
    runtime.consumeSign(claims.jti, claims.expiresAt, runtime.now());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      runtime.recordSignFailure(claims.jti, claims.expiresAt, runtime.now());
    } catch (...) {
      // The caller must see the signing failure, not the bookkeeping's.
    }
    std::rethrow_exception(failure);
  }

  runtime.log(AgentLogLevel::success,
              "Sign succeeded jti=" + claims.jti + " challenge=" + request.challengeID);
  const auto signedAt =
      std::chrono::duration_cast<std::chrono::seconds>(runtime.now().time_since_epoch());
  nlohmann::json data = {
      {"challenge_id", std::move(result.challengeID)},
      {"signature", std::move(result.signatureBase64)},
      {"certificate", std::move(result.certificateDERBase64)},
      {"signature_algorithm", "SHA256withRSA"},
      {"dtbs_hash", std::move(result.dtbsHashHex)},
      {"signed_at", static_cast<std::int64_t>(signedAt.count())},
  };
  return APIResponse::ok("challenge signed", std::move(data));
}

}  // namespace velkor
