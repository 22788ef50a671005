/*
 * Checks strict UTF-8 decoding, whole-text validation and repair against hand-written byte
 * strings. Each table row goes through one decodeUTF8 step, and the ill-formed rows go on to
 * isWellFormedUTF8, which has to reject them as well. The repair test feeds the output of
 * validUTF8 back into isWellFormedUTF8, so the functions are held to one notion of ill-formed.
 */
#include "core/util/UTF8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/UnicodeText.h"

namespace velkor {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<char32_t> codePoint;  // of the first character; nothing: ill-formed
  std::size_t length;                 // bytes the first step takes
};

// Boundaries of each encoding length, then every kind of ill-formed sequence.
const std::vector<DecodeCase>& decodeCases() {
  // An ill-formed step takes the longest prefix that could still have begun a valid character, and
  // at least one byte. E2 82 could go on, so it takes 2; in E0 80 A0 the 80 can't follow E0, so
  // only the lead byte is taken. The NUL row gives its length explicitly, since a plain literal
  // would end at the NUL and leave an empty string.
  static const std::vector<DecodeCase> cases = {
      {"nul", std::string(1, '\0'), U'\0', 1},
      {"ascii", "A", U'A', 1},
      {"last one-byte", "\x7F", 0x7F, 1},
      {"first two-byte", "\xC2\x80", 0x80, 2},
      {"no-break space", "\xC2\xA0", 0xA0, 2},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"after surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"ideographic space", "\xE3\x80\x80", 0x3000, 3},
      {"last three-byte", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"key emoji", "\xF0\x9F\x94\x91", 0x1F511, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"only the first character", "\xC3\xA7x", 0xE7, 2},
      {"overlong space C0 A0", "\xC0\xA0", std::nullopt, 1},
      {"overlong slash C0 AF", "\xC0\xAF", std::nullopt, 1},
      {"overlong NUL C0 80", "\xC0\x80", std::nullopt, 1},
      {"overlong C1 BF", "\xC1\xBF", std::nullopt, 1},
      {"overlong three-byte space", "\xE0\x80\xA0", std::nullopt, 1},
      {"overlong three-byte NEL", "\xE0\x82\x85", std::nullopt, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, 1},
      {"high surrogate", "\xED\xA0\x80", std::nullopt, 1},
      {"low surrogate", "\xED\xBF\xBF", std::nullopt, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
      {"F5 lead", "\xF5\x80\x80\x80", std::nullopt, 1},
      {"FF byte", "\xFF", std::nullopt, 1},
      {"lone continuation", "\x80", std::nullopt, 1},
      {"two-byte cut at the end", "\xC3", std::nullopt, 1},
      {"three-byte cut at the end", "\xE2\x82", std::nullopt, 2},
      {"four-byte cut at the end", "\xF0\x9F\x94", std::nullopt, 3},
      {"three-byte cut by ASCII", "\xE2\x82x", std::nullopt, 2},
      {"two-byte cut by a lead byte", "\xC3\xC3\xA7", std::nullopt, 1},
  };
  return cases;
}

TEST(UTF8Test, DecodesOneStepStrictly) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    const UTF8Step step = decodeUTF8(c.bytes, 0);
    EXPECT_EQ(step.codePoint, c.codePoint);
    EXPECT_EQ(step.length, c.length);
    // A sequence that is ill-formed on its own leaves the whole text ill-formed.
    if (!c.codePoint) {
      EXPECT_FALSE(isWellFormedUTF8(c.bytes));
    }
  }
}

TEST(UTF8Test, DecodesFromAnOffset) {
  // The euro sign fills offsets 1 to 3, C0 sits at 4 and A0 at 5. The step at 4 takes one byte, so
  // A0 is judged separately at 5.
  const std::string text = "a\xE2\x82\xAC\xC0\xA0";
  EXPECT_EQ(decodeUTF8(text, 1).codePoint, U'\u20AC');
  EXPECT_EQ(decodeUTF8(text, 1).length, 3u);
  EXPECT_EQ(decodeUTF8(text, 4).codePoint, std::nullopt);
  EXPECT_EQ(decodeUTF8(text, 4).length, 1u);
  EXPECT_EQ(decodeUTF8(text, 5).codePoint, std::nullopt);  // the stray A0
}

TEST(UTF8Test, WellFormedTexts) {
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("\xC3\xA7\xE2\x82\xAC\xF0\x9F\x94\x91"),
        std::string("a\0b", 3)}) {
    // The empty text counts as well-formed, and so does one with an embedded NUL, which needs its
    // length of 3 spelled out.
    EXPECT_TRUE(isWellFormedUTF8(text)) << text;
  }
  // The bad bytes come last, so a check that stops after a good beginning would miss them.
  EXPECT_FALSE(isWellFormedUTF8("valid then \xC0\xA0"));
  EXPECT_FALSE(isWellFormedUTF8("ends cut \xE2\x82"));
}

TEST(UTF8Test, RepairReplacesEachIllFormedPartOnce) {
  struct Case {
    std::string input;
    std::string repaired;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of replacements follows the decoding steps. ED can't be followed by A0, so ED A0 80
  // falls apart into three one-byte steps and gives three replacement characters.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xC0\xA0z", "a" + fffd + fffd + "z"},  // C0 and A0 are each ill-formed on their own
      {"a\xE2\x82z", "a" + fffd + "z"},         // a cut sequence is one part
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80!", fffd + fffd + fffd + fffd + "!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.input), c.repaired);
    // The replacement character is itself well-formed, so repaired text has to pass the check.
    EXPECT_TRUE(isWellFormedUTF8(validUTF8(c.input)));
  }
}

}  // namespace
}  // namespace velkor
