/*
 * Checks that readUTF8File hands back a file's bytes unchanged when they are well-formed UTF-8,
 * and otherwise throws a std::filesystem::filesystem_error whose first path is the file. A missing
 * file has its own test; the other inputs run through one parameterised body that writes the bytes
 * to a fresh temporary folder and reads them back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/TempDir.h"
#include "fixtures/X509TestSupport.h"
#include "tls/TLSFiles.h"

namespace velkor {
namespace {

TEST(TLSFilesTest, FailuresNameTheFile) {
  test::TempDir dir;
  const auto target = dir / "missing-folder" / "metadata.json";
  try {
    readUTF8File(target);
    FAIL() << "read a missing file";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), target);
  }
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};
// gtest finds this by argument-dependent lookup, so a failing case prints its name instead of raw,
// possibly unprintable bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.name;
}

class ReadUTF8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(ReadUTF8Test, AcceptsOnlyWellFormedUTF8) {
  test::TempDir dir;
  const auto file = dir / "f";
  test::writeText(file, GetParam().bytes);
  if (GetParam().valid) {
    EXPECT_EQ(readUTF8File(file), GetParam().bytes);
  } else {
    try {
      readUTF8File(file);
      FAIL() << "accepted malformed UTF-8";
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.path1(), file);
      EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
    }
  }
}

// C0 AF spells "/" (0x2F) in two bytes, ED A0 80 would be U+D800, F4 90 80 80 would be U+110000,
// and E2 82 lacks the last byte of a three-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUTF8Test,
    testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "-----BEGIN X-----\n", true},
                    Utf8Case{"MultiByte", "\xc3\xa7\xe2\x82\xac\xf0\x9f\x94\x91", true},
                    Utf8Case{"LoneContinuation", "a\x80", false},
                    Utf8Case{"Overlong", "\xc0\xaf", false},
                    Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                    Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", false},
                    Utf8Case{"Truncated", "\xe2\x82", false}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor
