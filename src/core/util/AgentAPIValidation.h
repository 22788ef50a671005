#pragma once

#include <set>
#include <string>
#include <string_view>

// Field rules of a sign request, shared by the sign endpoint and the ticket verifier.
namespace velkor::AgentAPIValidation {

const std::set<std::string>& allowedPurposes();

bool validateChallengeID(std::string_view value);
bool validateNonce(std::string_view value);
bool validatePayloadHash(std::string_view value);
bool validateCertificateID(std::string_view value);
bool validatePurpose(std::string_view value);

// Standard 8-4-4-4-12 UUID text, hexadecimal letters in either case.
bool isUUID(std::string_view value);

}  // namespace velkor::AgentAPIValidation
