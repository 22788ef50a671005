// The origin canonicaliser: any text either canonicalises to a plain "scheme://host[:port]" that
// canonicalises to itself, or is refused with a ticket security error.
#include <string>

#include "FuzzSupport.h"
#include "core/ticket/OriginCanonicalizer.h"
#include "core/ticket/TicketSecurityError.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  std::string canonical;
  try {
    canonical = OriginCanonicalizer::canonicalize(input);
  } catch (const TicketSecurityError&) {
    FUZZ_REQUIRE(!OriginCanonicalizer::originsMatch(input, input));
    return 0;
  }
  FUZZ_REQUIRE(canonical.starts_with("https://") || canonical.starts_with("http://"));
  for (const char c : canonical) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool structural = c == '/' || c == '?' || c == '#' || c == '@';
    const bool control = static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    FUZZ_REQUIRE(!upper && !control);
    FUZZ_REQUIRE(!structural || c == '/');
  }
  FUZZ_REQUIRE(canonical.find('/', canonical.find("://") + 3) == std::string::npos);
  // Ticket claims and Origin headers are compared in this form, so it must be a fixed point.
  FUZZ_REQUIRE(OriginCanonicalizer::canonicalize(canonical) == canonical);
  FUZZ_REQUIRE(OriginCanonicalizer::originsMatch(input, canonical));
  return 0;
}
