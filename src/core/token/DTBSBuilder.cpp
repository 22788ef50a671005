#include "core/token/DTBSBuilder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/model/AgentError.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor {

namespace {

AgentError encodingFailure() {
  return AgentError::digestError("Failed to encode DTBS as UTF-8");
}

// Length of the well-formed UTF-8 sequence starting at `index` (no overlongs, no surrogates, at
// most U+10FFFF), or 0 when it is malformed.
std::size_t scalarLength(std::string_view text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = lead < 0x80                      ? 1
                       : (lead >= 0xC2 && lead <= 0xDF) ? 2
                       : (lead >= 0xE0 && lead <= 0xEF) ? 3
                       : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                        : 0;
  if (length == 0 || index + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[index + i]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(length > 1 ? text[index + 1] : 0);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return length;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string DTBSInput::payloadHashHex(std::string_view text) {
  return openssl::hexLower(openssl::sha256(openssl::asBytes(text)));
}

namespace DTBSBuilder {

std::string escapeJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t length = scalarLength(text, index);
    if (length == 0) throw encodingFailure();
    if (length > 1) {
      out.append(text.substr(index, length));
      index += length;
      continue;
    }
    const char c = text[index++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::vector<std::uint8_t> build(const DTBSInput& input) {
  if (input.version != 1) {
    throw AgentError::validationFailed("Unsupported DTBS version " + std::to_string(input.version));
  }
  if (input.challengeID.empty()) throw AgentError::validationFailed("challenge_id is required");
  if (input.nonce.empty()) throw AgentError::validationFailed("nonce is required");
  if (input.payloadHash.size() != 64 ||
      !std::all_of(input.payloadHash.begin(), input.payloadHash.end(), isHexDigit)) {
    throw AgentError::validationFailed("payload_hash must be 64 hex characters");
  }
  if (input.purpose.empty()) throw AgentError::validationFailed("purpose is required");

  // Keys in alphabetical order, no whitespace: the backend rebuilds exactly these bytes.
  std::string text = "{\"challenge_id\":" + escapeJSON(input.challengeID) +
                     ",\"nonce\":" + escapeJSON(input.nonce) +
                     ",\"payload_hash\":" + escapeJSON(lowercasedASCII(input.payloadHash)) +
                     ",\"purpose\":" + escapeJSON(input.purpose) +
                     ",\"version\":" + std::to_string(input.version) + "}";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string hashHex(const DTBSInput& input) {
  const auto bytes = build(input);
  try {
    return openssl::hexLower(openssl::sha256(bytes));
  } catch (const std::runtime_error& error) {
    throw AgentError::digestError(error.what());
  }
}

}  // namespace DTBSBuilder

}  // namespace velkor
