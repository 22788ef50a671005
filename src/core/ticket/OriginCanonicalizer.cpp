#include "core/ticket/OriginCanonicalizer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/ticket/TicketSecurityError.h"
#include "core/util/ASCIIText.h"
#include "core/util/CurlURL.h"
#include "core/util/TextTrim.h"

namespace velkor::OriginCanonicalizer {

namespace {

TicketSecurityError invalidFormat() {
  return TicketSecurityError::agentTicketInvalid("invalid origin format");
}

}  // namespace

std::string canonicalize(std::string_view origin) {
  std::string_view trimmed = trimWhitespaceAndNewlines(origin);
  if (trimmed.empty()) throw TicketSecurityError::originMissing();

  auto url = CurlURL::parse(trimmed);
  if (!url) throw invalidFormat();
  auto scheme = url->part(CURLUPART_SCHEME);
  auto host = url->part(CURLUPART_HOST);
  if (!scheme || scheme->empty() || !host || host->empty()) throw invalidFormat();
  // libcurl lets any byte above ASCII into a host, white space such as U+0085 included, which a
  // second trim would cut from the canonical text. Browsers send hosts in ASCII (punycode).
  if (!std::all_of(host->begin(), host->end(),
                   [](unsigned char c) { return c > 0x20 && c < 0x7F; })) {
    throw invalidFormat();
  }
  // libcurl hands the host back percent-decoded, so "%2541" would come out as "%41" and turn into
  // "A" on the next pass. A browser's origin never has '%' in its host.
  if (host->find('%') != std::string::npos) throw invalidFormat();
  // libcurl also reads "http:/host" as having a host; an origin needs the "//" authority marker.
  std::string_view afterScheme = trimmed.substr(std::min(scheme->size(), trimmed.size()));
  if (afterScheme.substr(0, 3) != "://") throw invalidFormat();

  std::string lowerScheme = asciiLowercase(*scheme);
  std::uint32_t defaultPort = 0;
  if (lowerScheme == "https") {
    defaultPort = 443;
  } else if (lowerScheme == "http") {
    defaultPort = 80;
  } else {
    throw TicketSecurityError::agentTicketInvalid("unsupported origin scheme");
  }

  std::uint32_t port = defaultPort;
  if (auto explicitPort = url->part(CURLUPART_PORT)) {
    // libcurl has already refused ports outside 0-65535, so the text is a plain decimal number.
    auto [end, error] =
        std::from_chars(explicitPort->data(), explicitPort->data() + explicitPort->size(), port);
    if (error != std::errc() || end != explicitPort->data() + explicitPort->size()) {
      throw invalidFormat();
    }
  }

  // IPv6 hosts keep their brackets, as browsers write them in an Origin header.
  std::string result = lowerScheme + "://" + asciiLowercase(*host);
  if (port != defaultPort) result += ":" + std::to_string(port);
  return result;
}

bool originsMatch(std::string_view requestOrigin, std::string_view ticketOrigin) {
  try {
    return canonicalize(requestOrigin) == canonicalize(ticketOrigin);
  } catch (const TicketSecurityError&) {
    return false;
  }
}

}  // namespace velkor::OriginCanonicalizer
