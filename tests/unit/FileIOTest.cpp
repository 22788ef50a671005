/*
 * Exercises atomic file replacement and whole-file reading on a real file system, with a fresh
 * temporary folder for each scenario. Besides the content, the tests compare folder listings,
 * permission bits and the path and code of the thrown error, so a leftover temporary file or an
 * error naming the wrong file is caught. Two scope guards change process-wide state, the umask and
 * the file size limit, and undo it when their scope ends. They must enclose only the write under
 * test, since other file operations in the process feel the same settings.
 */
#include "core/util/FileIO.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/TempDir.h"
#include "fixtures/X509TestSupport.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order, which would make the list comparisons
// unstable. Hidden names are included, so a temporary file starting with a dot shows up too.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the process umask when the test ends, also when an expectation throws.
class ScopedUmask {
 public:
  // The umask call sets the new value and returns the old one, which is the only way this class
  // learns what to restore.
  explicit ScopedUmask(mode_t value) : previous_(::umask(value)) {}
  ~ScopedUmask() { ::umask(previous_); }
  // A copy would restore the old umask a second time, possibly in the middle of another scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(FileIOTest, AtomicWriteReplacesContentWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto target = dir / "agent.crt.pem";
  writeFileAtomically(target, "first, and longer than what follows\n", FileAccess::publicReadable);
  // A reader holding the old file keeps it whole: the new content is a new file renamed over the
  // name, never the old file rewritten in place.
  const auto oldView = dir / "old-view";
  // The second name keeps the first file's data reachable after the rename. Had the write reused
  // that file, both names would show the new text.
  fs::create_hard_link(target, oldView);
  writeFileAtomically(target, "second\n", FileAccess::publicReadable);
  EXPECT_EQ(test::readText(target), "second\n");
  EXPECT_EQ(test::readText(oldView), "first, and longer than what follows\n");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"agent.crt.pem", "old-view"}));
}

TEST(FileIOTest, ModeIsSetFromCreationWhateverTheUmask) {
  // A umask of 0 would let extra bits through and 0777 would strip them all, so the expected modes
  // hold only if the write does not rely on the umask.
  for (const mode_t umaskValue : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(umaskValue);
    test::TempDir dir;
    const auto key = dir / "agent.key.pem";
    const auto certificate = dir / "agent.crt.pem";
    test::writeText(key, "old");
    // A key that was open to everyone must end up at 0600, so the replaced file's mode must not
    // carry over.
    fs::permissions(key, fs::perms::all);  // 0777 before the rewrite
    // Names already taken are skipped, and what holds them is left alone.
    int offered = 0;
    const auto countingName = [&] { return "taken-" + std::to_string(offered++); };
    {
      // The inner block ends the umask before the checks and before the next fixture file is
      // written, which under 0777 would be created without any permissions.
      ScopedUmask mask(umaskValue);
      writeFileAtomically(key, "secret", FileAccess::ownerOnly);
      writeFileAtomically(certificate, "public", FileAccess::publicReadable);
    }
    EXPECT_EQ(test::permissionBits(key), 0600u);
    EXPECT_EQ(test::permissionBits(certificate), 0644u);
    EXPECT_EQ(test::readText(key), "secret");

    test::writeText(dir / "taken-0", "someone else's");
    {
      ScopedUmask mask(umaskValue);
      writeFileAtomically(dir / "second.key.pem", "secret", FileAccess::ownerOnly, countingName);
    }
    // The first call offers taken-0, which exists, and the second offers taken-1, which is free.
    // That one is then renamed to the target, so it is gone afterwards.
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(test::readText(dir / "second.key.pem"), "secret");
    EXPECT_EQ(test::permissionBits(dir / "second.key.pem"), 0600u);
    EXPECT_EQ(test::readText(dir / "taken-0"), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "taken-1"));
  }
}

TEST(FileIOTest, TemporaryFileTakesTheGivenName) {
  test::TempDir dir;
  std::vector<std::string> offered;
  writeFileAtomically(dir / "jwks-cache.json", "{}", FileAccess::ownerOnly, [&] {
    offered.push_back("jwks-cache." + std::to_string(offered.size()) + ".tmp");
    return offered.back();
  });
  // One free name is enough, so the generator runs once; its list is empty at that moment, which
  // gives the number 0.
  EXPECT_EQ(offered, std::vector<std::string>{"jwks-cache.0.tmp"});
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"jwks-cache.json"});
  EXPECT_EQ(test::permissionBits(dir / "jwks-cache.json"), 0600u);
}

TEST(FileIOTest, FailuresNameTheFileAndLeaveTheFolderAsItWas) {
  struct Case {
    const char* name;
    // Prepares the folder; returns the target to write.
    std::function<fs::path(const fs::path&)> prepare;
    std::errc expected;
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path& d) { return d / "missing-folder" / "metadata.json"; },
       std::errc::no_such_file_or_directory},
      {"a folder where the file belongs",
       [](const fs::path& d) {
         // The child makes the folder non-empty, so it cannot be quietly replaced or removed to
         // make way for the file.
         fs::create_directories(d / "metadata.json" / "occupied");
         return d / "metadata.json";
       },
       std::errc::is_a_directory},
      {"a file where the folder belongs",
       [](const fs::path& d) {
         test::writeText(d / "plain-file", "x");
         return d / "plain-file" / "metadata.json";
       },
       std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = c.prepare(dir.path());
    // Taken after the preparation, so that what the case itself created is not mistaken for a
    // leftover.
    const auto before = entries(dir.path());
    try {
      writeFileAtomically(target, "{}", FileAccess::publicReadable);
      ADD_FAILURE() << "wrote " << target;
    } catch (const fs::filesystem_error& error) {
      // The error must name the file the caller asked for, not the temporary one.
      EXPECT_EQ(error.path1(), target);
      EXPECT_EQ(error.code(), c.expected);
    }
    EXPECT_EQ(entries(dir.path()), before);
  }
}

// Limits the size of files this process writes, so that a write fails after the temporary file
// exists (root writes into any folder, so a read-only folder cannot play this here).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // The signal's default action would end the whole test process, so it is ignored before the
    // limit is lowered.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    rlimit limit = previous_;
    // Only the soft limit drops. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Lifts the limit before the handler comes back, the reverse of the constructor, so the signal
  // is never armed while the low limit holds.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST(FileIOTest, FailedWriteLeavesNoTemporaryFileAndTheOldContent) {
  test::TempDir dir;
  const auto target = dir / "agent.key.pem";
  test::writeText(target, "old");
  try {
    // Declared inside the try block so that unwinding lifts the limit before the catch block runs.
    // The 4096 bytes below cannot fit in 16.
    ScopedFileSizeLimit limit(16);
    writeFileAtomically(target, std::string(4096, 'k'), FileAccess::ownerOnly);
    ADD_FAILURE() << "wrote past the file size limit";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), target);
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"agent.key.pem"});
  EXPECT_EQ(test::readText(target), "old");
}

TEST(FileIOTest, ReadWholeFile) {
  test::TempDir dir;
  // The length is explicit because the text has a NUL after six characters: 6 + 1 + 8 + 1 = 16. A
  // reader that treated the data as a C string would stop there.
  const std::string bytes("binary\0and text\n", 16);
  test::writeText(dir / "f", bytes);
  EXPECT_EQ(readWholeFile(dir / "f"), bytes);
  // Large enough to expose a reader that stops after one small buffer.
  const std::string large(100'000, 'x');
  test::writeText(dir / "large", large);
  EXPECT_EQ(readWholeFile(dir / "large"), large);
  try {
    readWholeFile(dir / "missing");
    FAIL() << "read a missing file";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), dir / "missing");
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace velkor
