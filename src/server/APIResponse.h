#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/AgentAPIError.h"

namespace velkor {

// The JSON envelope of every reply but the ping. Success replies are written with sorted keys
// (nlohmann::json objects are byte-ordered maps); failures in field order code, success,
// message, data.
struct APIResponse {
  std::int64_t code = 0;
  bool success = true;
  std::string message;
  std::optional<nlohmann::json> data;  // absent: no "data" key at all

  static APIResponse ok(std::string message, std::optional<nlohmann::json> data = std::nullopt);

  // The success form as a sorted JSON value (code, data, message, success); the rvalue form moves
  // the data (a signature and its certificate are kilobytes of text) instead of copying it.
  nlohmann::json toJSON() const&;
  nlohmann::json toJSON() &&;

  // Compact JSON with sorted keys. Throws EncodingError when the value cannot be written (a null
  // anywhere, or text that is not UTF-8).
  static std::string encodeSorted(const nlohmann::json& value);

  // Failure envelope {"code":..,"success":false,"message":..} plus "data":{...} for wrongPIN.
  static std::string encodeFailure(const AgentAPIError& error);
  static std::string encodeFailure(std::int64_t code, std::string_view message);

  class EncodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
};

// Payload of a wrongPIN failure; the key is left out when the count is unknown.
struct WrongPINData {
  std::optional<std::int64_t> retriesRemaining;
  nlohmann::ordered_json toJSON() const;
};

// The discovery ping reply; not wrapped in the envelope.
struct PingResponse {
  bool success = true;
  std::string version;
  std::string status = "running";
  nlohmann::json toJSON() const;
};

}  // namespace velkor
