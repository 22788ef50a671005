#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/TempDir.h"
#include "fixtures/X509TestSupport.h"
#include "tls/TLSFiles.h"

namespace velkor {
namespace {

std::size_t entryCount(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(TLSFilesTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto target = dir / "agent.crt.pem";
  writeFileAtomically(target, "first\n", FileAccess::publicReadable);
  writeFileAtomically(target, "second\n", FileAccess::publicReadable);
  EXPECT_EQ(test::readText(target), "second\n");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(TLSFilesTest, ModesIgnoreTheUmaskAndReplaceLooserFiles) {
  for (const mode_t umaskValue : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(umaskValue);
    test::TempDir dir;
    const auto key = dir / "agent.key.pem";
    const auto certificate = dir / "agent.crt.pem";
    test::writeText(key, "old");
    std::filesystem::permissions(key, std::filesystem::perms::all);  // 0777 before the rewrite
    const mode_t previous = ::umask(umaskValue);
    writeFileAtomically(key, "secret", FileAccess::ownerOnly);
    writeFileAtomically(certificate, "public", FileAccess::publicReadable);
    ::umask(previous);
    EXPECT_EQ(test::permissionBits(key), 0600u);
    EXPECT_EQ(test::permissionBits(certificate), 0644u);
    EXPECT_EQ(test::readText(key), "secret");
  }
}

TEST(TLSFilesTest, FailuresNameTheFile) {
  test::TempDir dir;
  const auto target = dir / "missing-folder" / "metadata.json";
  try {
    writeFileAtomically(target, "{}", FileAccess::publicReadable);
    FAIL() << "wrote into a missing folder";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), target);
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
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
