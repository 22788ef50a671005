#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// What the data to be signed binds together. The signer always uses version 1.
struct DTBSInput {
  std::string challengeID;
  std::string nonce;
  std::string payloadHash;
  std::string purpose;
  std::int64_t version = 1;

  // SHA-256 of the text's bytes as 64 lower-case hexadecimal digits (the dashboard's demo signing
  // makes its payload hash this way).
  static std::string payloadHashHex(std::string_view text);

  bool operator==(const DTBSInput&) const = default;
};

// Builds the canonical JSON text the token signs and the backend rebuilds to verify; its bytes
// are a wire format, so the layout is written by hand rather than by a JSON library.
namespace DTBSBuilder {

// The DTBS bytes. Throws AgentError::validationFailed for an invalid field (first failing check
// decides) and AgentError::digestError("Failed to encode DTBS as UTF-8") when a field is not
// valid UTF-8.
std::vector<std::uint8_t> build(const DTBSInput& input);

// SHA-256 of build(input) as 64 lower-case hexadecimal digits; the same failures as build.
std::string hashHex(const DTBSInput& input);

// `text` as a JSON string literal, quotes included. Throws AgentError::digestError("Failed to
// encode DTBS as UTF-8") when the text is not valid UTF-8.
std::string escapeJSON(std::string_view text);

}  // namespace DTBSBuilder

}  // namespace velkor
