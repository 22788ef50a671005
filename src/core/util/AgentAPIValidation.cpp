#include "core/util/AgentAPIValidation.h"

#include <algorithm>
#include <cstddef>

#include "core/util/ASCIIText.h"

namespace velkor::AgentAPIValidation {

namespace {

// The data to be signed takes these fields as ASCII hexadecimal only; a full-width digit
// accepted here would be refused there, after the ticket's attempt was spent.
bool isAsciiHexText(std::string_view value) {
  return std::all_of(value.begin(), value.end(), isASCIIHexDigit);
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
    if (hyphenPosition ? value[i] != '-' : !isASCIIHexDigit(value[i])) return false;
  }
  return true;
}

bool validateChallengeID(std::string_view value) {
  return !value.empty() && isUUID(value);
}

bool validateNonce(std::string_view value) {
  return value.size() >= 32 && isAsciiHexText(value);
}

bool validatePayloadHash(std::string_view value) {
  return value.size() == 64 && isAsciiHexText(value);
}

bool validateCertificateID(std::string_view value) {
  return validatePayloadHash(value);
}

bool validatePurpose(std::string_view value) {
  return allowedPurposes().count(std::string(value)) == 1;
}

}  // namespace velkor::AgentAPIValidation
