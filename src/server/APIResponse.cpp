/*
 * Turns reply structures into compact JSON text. Success values pass through encodeSorted, which
 * refuses nulls, while failures are built in insertion order; both end in dumpStrict, so a value
 * that cannot be written surfaces as EncodingError.
 */
#include "server/APIResponse.h"

#include <utility>

namespace velkor {

namespace {

// Searches depth first through arrays and object values: {"a":[1,null]} is entered twice before
// the null is found. Empty containers give false.
bool containsNull(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (containsNull(element)) return true;
    }
  }
  return false;
}

// A template because sorted and ordered JSON are different types. The indent of -1 gives one line,
// and strict makes invalid UTF-8 throw instead of being replaced.
template <typename Json>
std::string dumpStrict(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw APIResponse::EncodingError(error.what());
  }
}

}  // namespace

APIResponse APIResponse::ok(std::string message, std::optional<nlohmann::json> data) {
  return APIResponse{0, true, std::move(message), std::move(data)};
}

nlohmann::json APIResponse::toJSON() const& {
  return APIResponse(*this).toJSON();
}

// Leaves message and data moved from, so the response should not be encoded again.
nlohmann::json APIResponse::toJSON() && {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code;
  object["success"] = success;
  object["message"] = std::move(message);
  if (data) object["data"] = std::move(*data);
  return object;
}

std::string APIResponse::encodeSorted(const nlohmann::json& value) {
  // Optional fields are left out by the payload records; a null means one of them leaked through.
  if (containsNull(value)) throw EncodingError("null value in reply payload");
  return dumpStrict(value);
}

std::string APIResponse::encodeFailure(const AgentAPIError& error) {
  nlohmann::ordered_json object;
  object["code"] = error.code();
  object["success"] = false;
  object["message"] = error.message();
  // With 2 tries left this adds "data":{"retries_remaining":2}; with an unknown count it adds
  // "data":{}.
  if (error.kind() == AgentAPIError::Case::wrongPIN) {
    object["data"] = WrongPINData{error.retriesRemaining()}.toJSON();
  }
  return dumpStrict(object);
}

std::string APIResponse::encodeFailure(std::int64_t code, std::string_view message) {
  nlohmann::ordered_json object;
  object["code"] = code;
  object["success"] = false;
  object["message"] = message;
  return dumpStrict(object);
}

nlohmann::ordered_json WrongPINData::toJSON() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (retriesRemaining) object["retries_remaining"] = *retriesRemaining;
  return object;
}

nlohmann::json PingResponse::toJSON() const {
  return nlohmann::json{{"success", success}, {"version", version}, {"status", status}};
}

}  // namespace velkor
