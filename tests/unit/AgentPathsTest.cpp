#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/util/AgentPaths.h"
#include "fixtures/TempDir.h"
#include "fixtures/X509TestSupport.h"
#include "tls/TLSDirectory.h"

namespace velkor {
namespace {

class AgentPathsTest : public testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path data() const { return dir.path() / "share"; }
  std::filesystem::path agent() const { return data() / "VelkorAgent"; }
  test::ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "share").c_str()};
};

// The filesystem_error of a call, or a failure when the call succeeds.
template <class Body>
std::filesystem::filesystem_error errorOf(Body body) {
  try {
    body();
  } catch (const std::filesystem::filesystem_error& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return std::filesystem::filesystem_error("none", std::error_code());
}

TEST_F(AgentPathsTest, MissingFoldersArePrivateWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  EXPECT_EQ(agentDataDirectory(), agent());
  EXPECT_EQ(tlsDirectory(), agent() / "tls");
  ::umask(previous);
  for (const auto& folder : {data(), agent(), agent() / "tls"}) {
    EXPECT_EQ(test::permissionBits(folder), 0700u) << folder;
  }
}

TEST_F(AgentPathsTest, ExistingFoldersOfOursAreMadePrivate) {
  for (const unsigned mode : {0777u, 0755u, 0500u}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directories(agent() / "tls");
    for (const auto& folder : {agent(), agent() / "tls"}) {
      std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(mode));
    }
    tlsDirectory();
    EXPECT_EQ(test::permissionBits(agent()), 0700u);
    EXPECT_EQ(test::permissionBits(agent() / "tls"), 0700u);
  }
  // The user's own data folder above ours is left as it is.
  std::filesystem::permissions(data(), static_cast<std::filesystem::perms>(0755));
  agentDataDirectory();
  EXPECT_EQ(test::permissionBits(data()), 0755u);
}

TEST_F(AgentPathsTest, DanglingSymbolicLinkIsNamedAsSuch) {
  std::filesystem::create_directories(agent());
  std::filesystem::create_directory_symlink(dir.path() / "gone", agent() / "tls");
  const auto error = errorOf([] { tlsDirectory(); });
  EXPECT_EQ(error.path1(), agent() / "tls");
  EXPECT_NE(std::string(error.what()).find("symbolic link whose target does not exist"),
            std::string::npos)
      << error.what();
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
}

TEST_F(AgentPathsTest, SymbolicLinkToAFolderIsFollowed) {
  std::filesystem::create_directories(agent());
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::permissions(dir.path() / "elsewhere", static_cast<std::filesystem::perms>(0777));
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", agent() / "tls");
  EXPECT_EQ(tlsDirectory(), agent() / "tls");
  EXPECT_EQ(test::permissionBits(dir.path() / "elsewhere"), 0700u);
}

TEST_F(AgentPathsTest, AFileWhereTheFolderBelongsIsRefused) {
  std::filesystem::create_directories(agent());
  test::writeText(agent() / "tls", "not a folder");
  const auto error = errorOf([] { tlsDirectory(); });
  EXPECT_EQ(error.path1(), agent() / "tls");
  EXPECT_EQ(error.code(), std::errc::not_a_directory);
}

// Another user's folder in our place could hold a root CA or a JWKS cache they planted.
TEST_F(AgentPathsTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  std::filesystem::create_directories(agent());
  ASSERT_EQ(::chown(agent().c_str(), 65534, 65534), 0);
  const auto error = errorOf([] { agentDataDirectory(); });
  EXPECT_EQ(error.path1(), agent());
  EXPECT_EQ(error.code(), std::errc::permission_denied);
  EXPECT_NE(std::string(error.what()).find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace velkor
