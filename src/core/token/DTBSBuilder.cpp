#include "core/token/DTBSBuilder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/model/AgentError.h"
#include "core/util/ASCIIText.h"
#include "core/util/OpenSSLSupport.h"
#include "core/util/UTF8.h"

namespace velkor {

namespace {

AgentError encodingFailure() {
  return AgentError::digestError("Failed to encode DTBS as UTF-8");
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
    const UTF8Step step = decodeUTF8(text, index);
    if (!step.codePoint) throw encodingFailure();
    const std::size_t length = step.length;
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
      !std::all_of(input.payloadHash.begin(), input.payloadHash.end(), isASCIIHexDigit)) {
    throw AgentError::validationFailed("payload_hash must be 64 hex characters");
  }
  if (input.purpose.empty()) throw AgentError::validationFailed("purpose is required");

  // Keys in alphabetical order, no whitespace: the backend rebuilds exactly these bytes.
  std::string text = "{\"challenge_id\":" + escapeJSON(input.challengeID) +
                     ",\"nonce\":" + escapeJSON(input.nonce) +
                     ",\"payload_hash\":" + escapeJSON(asciiLowercase(input.payloadHash)) +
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
