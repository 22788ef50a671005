#include "core/util/AgentAPIValidation.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velkor::AgentAPIValidation {

namespace {

// Decodes one UTF-8 code point at `pos`; nullopt on malformed input.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  int length = byte < 0x80           ? 1
               : (byte >> 5) == 0x6  ? 2
               : (byte >> 4) == 0xE  ? 3
               : (byte >> 3) == 0x1E ? 4
                                     : 0;
  if (length == 0 || pos + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? byte : byte & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += length;
  return cp;
}

// Hexadecimal digits, including their full-width forms (U+FF10.., U+FF21.., U+FF41..).
bool isHexDigit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) ||
         (c >= 0xFF41 && c <= 0xFF46);
}

// Number of characters when every one is a hex digit; nullopt otherwise.
std::optional<std::size_t> hexCharacterCount(std::string_view value) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    auto cp = nextCodePoint(value, pos);
    if (!cp || !isHexDigit(*cp)) return std::nullopt;
    ++count;
  }
  return count;
}

bool isAsciiHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const std::set<std::string>& allowedPurposes() {
  static const std::set<std::string> purposes{"login", "campaign_signing", "pdf_signing",
                                              "xml_signing", "api_signing"};
  return purposes;
}

bool isUUID(std::string_view value) {
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool hyphenPosition = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPosition ? value[i] != '-' : !isAsciiHex(value[i])) return false;
  }
  return true;
}

bool validateChallengeID(std::string_view value) {
  return !value.empty() && isUUID(value);
}

bool validateNonce(std::string_view value) {
  auto count = hexCharacterCount(value);
  return count && *count >= 32;
}

bool validatePayloadHash(std::string_view value) {
  auto count = hexCharacterCount(value);
  return count && *count == 64;
}

bool validateCertificateID(std::string_view value) {
  return validatePayloadHash(value);
}

bool validatePurpose(std::string_view value) {
  return allowedPurposes().count(std::string(value)) == 1;
}

}  // namespace velkor::AgentAPIValidation
