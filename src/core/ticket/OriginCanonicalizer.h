#pragma once

#include <string>
#include <string_view>

// The canonical text of a web origin: lower-case scheme ("https" or "http"), "://", the lower-case
// host and ":port" only when the port is not the scheme's default. Used for the ticket's origin
// claim and for the request's Origin header, so that both compare as plain text.
namespace velkor::OriginCanonicalizer {

// Throws TicketSecurityError: originMissing for blank text, agentTicketInvalid("invalid origin
// format") when there is no URL with scheme and host, agentTicketInvalid("unsupported origin
// scheme") for any scheme but http and https.
std::string canonicalize(std::string_view origin);

// True when both canonicalize and their canonical texts are equal; never throws.
bool originsMatch(std::string_view requestOrigin, std::string_view ticketOrigin);

}  // namespace velkor::OriginCanonicalizer
