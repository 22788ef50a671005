// The sign request body: decoding either refuses it with invalidRequest or validationFailed, or
// yields six fields that each pass their rule and equal the body's JSON strings.
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "core/util/AgentAPIValidation.h"
#include "server/AgentAPIError.h"
#include "server/handlers/SignHandler.h"

using namespace velkor;

// Feeds the raw input to the sign handler's decoder and, when it is accepted, checks the result
// twice: against the validation rules, then against a separate parse of the same body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);
  SignRequest request;
  try {
    request = SignHandler::decodeRequest(body);
  } catch (const AgentAPIError& error) {
    // Another error kind fails the check, and another exception type escapes the handler and stops
    // the run.
    FUZZ_REQUIRE(error.kind() == AgentAPIError::Case::invalidRequest ||
                 error.kind() == AgentAPIError::Case::validationFailed);
    return 0;
  }
  using namespace AgentAPIValidation;
  FUZZ_REQUIRE(validateChallengeID(request.challengeID));
  FUZZ_REQUIRE(validateNonce(request.nonce));
  FUZZ_REQUIRE(validatePayloadHash(request.payloadHash));
  FUZZ_REQUIRE(validatePurpose(request.purpose));
  FUZZ_REQUIRE(validateCertificateID(request.certificateThumbprint));
  FUZZ_REQUIRE(!request.pin.empty());

  // An accepted body must parse here too, since a parse error or a missing key would throw
  // uncaught. The second reading catches swapped or altered fields, which could still pass their
  // own rules.
  const auto json = nlohmann::json::parse(body);
  FUZZ_REQUIRE(json.at("challenge_id") == request.challengeID);
  FUZZ_REQUIRE(json.at("nonce") == request.nonce);
  FUZZ_REQUIRE(json.at("purpose") == request.purpose);
  FUZZ_REQUIRE(json.at("payload_hash") == request.payloadHash);
  FUZZ_REQUIRE(json.at("certificate_id") == request.certificateThumbprint);
  FUZZ_REQUIRE(json.at("pin").get<std::string>() == request.pin.view());
  return 0;
}
