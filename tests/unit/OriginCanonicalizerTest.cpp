#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/ticket/OriginCanonicalizer.h"
#include "core/ticket/TicketSecurityError.h"

namespace velkor {
namespace {

struct OriginCase {
  const char* input;
  const char* canonical;  // nullptr when refused
  std::optional<TicketSecurityError> error;
};

TEST(OriginCanonicalizerTest, CanonicalFormsAndRefusals) {
  const auto invalidFormat = TicketSecurityError::agentTicketInvalid("invalid origin format");
  const auto unsupported = TicketSecurityError::agentTicketInvalid("unsupported origin scheme");
  const OriginCase cases[] = {
      {"https://app.velkor.example", "https://app.velkor.example", {}},
      {"HTTPS://App.Velkor.EXAMPLE", "https://app.velkor.example", {}},
      {"https://app.velkor.example:443", "https://app.velkor.example", {}},
      {"https://app.velkor.example:443/path/x?q=1#frag", "https://app.velkor.example", {}},
      {"https://app.velkor.example/", "https://app.velkor.example", {}},
      {"http://app.velkor.example:80/", "http://app.velkor.example", {}},
      {"http://localhost:8080", "http://localhost:8080", {}},
      {"http://app.velkor.example:443", "http://app.velkor.example:443", {}},
      {"https://app.velkor.example:80", "https://app.velkor.example:80", {}},
      {"https://app.velkor.example:8443/", "https://app.velkor.example:8443", {}},
      {"https://user:secret@App.Velkor.Example:8443/p", "https://app.velkor.example:8443", {}},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000", {}},
      {"http://[::1]:8080", "http://[::1]:8080", {}},
      {"https://[2001:DB8::1]", "https://[2001:db8::1]", {}},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]", {}},
      {"  https://app.velkor.example \r\n", "https://app.velkor.example", {}},
      {"", nullptr, TicketSecurityError::originMissing()},
      {" \t\n ", nullptr, TicketSecurityError::originMissing()},
      // An overlong form of a space (C0 A0) is ill-formed text, never white space to trim.
      {"\xC0\xA0", nullptr, invalidFormat},
      {"\xC0\xA0https://app.velkor.example", nullptr, invalidFormat},
      {"https://app.velkor.example\xC0\xA0", nullptr, invalidFormat},
      {"app.velkor.example", nullptr, invalidFormat},
      {"null", nullptr, invalidFormat},
      {"https://", nullptr, invalidFormat},
      {"http:/app.velkor.example", nullptr, invalidFormat},
      {"https://app.velkor.example:99999", nullptr, invalidFormat},
      {"https://app velkor.example", nullptr, invalidFormat},
      {"file:///etc/passwd", nullptr, invalidFormat},
      {"ftp://files.velkor.example", nullptr, unsupported},
      {"wss://app.velkor.example", nullptr, unsupported},
      {"chrome-extension://abcdefghijklmnop", nullptr, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.canonical != nullptr) {
      EXPECT_EQ(OriginCanonicalizer::canonicalize(c.input), c.canonical);
      continue;
    }
    try {
      OriginCanonicalizer::canonicalize(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const TicketSecurityError& error) {
      EXPECT_EQ(error, *c.error) << error.message();
    }
  }
}

TEST(OriginCanonicalizerTest, RefusesHostsLibcurlWouldTakeOnlyInPartOrOutsideASCII) {
  using namespace std::string_literals;
  const auto invalidFormat = TicketSecurityError::agentTicketInvalid("invalid origin format");
  const std::string inputs[] = {
      // Text after a NUL must not vanish: the whole claim is the origin, or none is.
      "https://app.velkor.example\0.evil.example"s,
      "\rhttp://h\xC0\x8D\0"
      "9"s,
      "\0https://app.velkor.example"s,
      // Bytes above ASCII in the host, Unicode white space (NEL) among them: the canonical text
      // would not canonicalise to itself once trimmed again.
      "  https://-ae|kCCC\xC2\x85//ApCC\xC7\n"s,
      "https://app.velkor.example\xC2\xA0/"s,
      "http://h\xC0\x8D"s,
      "https://b\xC3\xBC"
      "cher.example"s,
      // The host comes back percent-decoded; a '%' left in it would decode again on the next pass.
      "http://.000000000000%257971969497355530"s,
      "https://app%25velkor.example"s,
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    try {
      OriginCanonicalizer::canonicalize(input);
      ADD_FAILURE() << "accepted";
    } catch (const TicketSecurityError& error) {
      EXPECT_EQ(error, invalidFormat) << error.message();
    }
  }
  EXPECT_FALSE(OriginCanonicalizer::originsMatch("https://app.velkor.example\xC2\x85/x",
                                                 "https://app.velkor.example"));
  // The ASCII spelling of such a host (punycode, as browsers send it) is an ordinary origin.
  EXPECT_EQ(OriginCanonicalizer::canonicalize("https://XN--bcher-kva.example"),
            "https://xn--bcher-kva.example");
}

TEST(OriginCanonicalizerTest, OriginsMatchOnCanonicalTextAndNeverThrow) {
  using OriginCanonicalizer::originsMatch;
  EXPECT_TRUE(originsMatch("https://APP.velkor.example:443", "https://app.velkor.example/"));
  EXPECT_TRUE(originsMatch("http://[::1]:8080", "http://[0:0::1]:8080"));
  EXPECT_FALSE(originsMatch("http://app.velkor.example", "https://app.velkor.example"));
  EXPECT_FALSE(originsMatch("https://app.velkor.example:8443", "https://app.velkor.example"));
  EXPECT_FALSE(originsMatch("https://evil.example", "https://app.velkor.example"));
  // A refused side never matches, not even an identical refused text.
  EXPECT_FALSE(originsMatch("ftp://x.example", "ftp://x.example"));
  EXPECT_FALSE(originsMatch("", ""));
  EXPECT_FALSE(originsMatch("null", "null"));
}

}  // namespace
}  // namespace velkor
