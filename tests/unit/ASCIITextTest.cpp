#include "core/util/ASCIIText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor {
namespace {

TEST(ASCIITextTest, CaseMappingTouchesASCIILettersOnly) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Content-Length", "content-length", "CONTENT-LENGTH"},
      {"AZaz@[`{09", "azaz@[`{09", "AZAZ@[`{09"},
      // Bytes above 0x7F stay, whatever a locale's tolower would do with them: the dotted capital
      // I (C4 B0), a Latin-1 capital A grave (C0), an ill-formed tail.
      {"\xC4\xB0I\xC0\xFF", "\xC4\xB0i\xC0\xFF", "\xC4\xB0I\xC0\xFF"},
      {std::string("N\0u", 3), std::string("n\0u", 3), std::string("N\0U", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(asciiLowercase(c.input), c.lower);
    EXPECT_EQ(asciiUppercase(c.input), c.upper);
  }
  EXPECT_EQ(asciiLowercase('Q'), 'q');
  EXPECT_EQ(asciiLowercase('\xC0'), '\xC0');
}

TEST(ASCIITextTest, ComparisonsIgnoreASCIICaseOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Bearer", "bearer", true},
      {"ETAG", "etag", true},
      {"bearer", "bearers", false},
      {"bearers", "bearer", false},
      {"\xC0", "\xE0", false},  // Latin-1 A grave and a grave: not ASCII letters
      {"[", "{", false},        // 0x5B and 0x7B differ by 0x20 too
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(equalsIgnoringASCIICase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoringASCIICase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(containsIgnoringASCIICase("Incorrect PIN entered", "pin"));
  EXPECT_TRUE(containsIgnoringASCIICase("anything", ""));
  EXPECT_FALSE(containsIgnoringASCIICase("P I N", "pin"));
  EXPECT_FALSE(containsIgnoringASCIICase("pi", "pin"));
}

TEST(ASCIITextTest, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string text;
    std::string characters;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"\t max-age=60 ", " \t", "max-age=60"},
      {"a \t b", " \t", "a \t b"},
      {"\r\nvalue\r\n", " \t", "\r\nvalue\r\n"},
      {"\r\n value \r\n", " \t\r\n", "value"},
      {"\xC2\xA0x\xC2\xA0", " \t", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimASCII(c.text, c.characters), c.trimmed);
  }
}

}  // namespace
}  // namespace velkor
