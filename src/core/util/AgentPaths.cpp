#include "core/util/AgentPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace velkor {

namespace {

constexpr mode_t privateMode = 0700;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// mkdir with an exact mode: the umask only ever removes bits, so the mode is set again after.
void makeDirectory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), privateMode) == 0) {
    if (::chmod(directory.c_str(), privateMode) != 0) {
      throw std::filesystem::filesystem_error("Could not set the mode of folder", directory,
                                              lastError());
    }
    return;
  }
  if (errno == EEXIST) return;
  throw std::filesystem::filesystem_error("Could not create folder", directory, lastError());
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir == '/') {
    return entry->pw_dir;
  }
  throw std::filesystem::filesystem_error(
      "No home folder for the agent's data: HOME is not set and this user has no passwd entry "
      "(set HOME or XDG_DATA_HOME to a folder of your own)",
      std::make_error_code(std::errc::no_such_file_or_directory));
}

void ensurePrivateDirectory(const std::filesystem::path& directory) {
  struct stat link {};
  if (::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    struct stat target {};
    if (::stat(directory.c_str(), &target) != 0) {
      // mkdir would only say "File exists" here.
      throw std::filesystem::filesystem_error(
          "Folder is a symbolic link whose target does not exist", directory, lastError());
    }
  }
  // Missing parents get the same mode: XDG base directories are to be 0700.
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (partial == directory) break;
    if (partial.has_relative_path() && !std::filesystem::exists(partial)) makeDirectory(partial);
  }
  makeDirectory(directory);

  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("Could not inspect folder", directory, lastError());
  }
  if (!S_ISDIR(info.st_mode)) {
    throw std::filesystem::filesystem_error("Not a folder", directory,
                                            std::make_error_code(std::errc::not_a_directory));
  }
  if (info.st_uid != ::geteuid()) {
    throw std::filesystem::filesystem_error("Folder belongs to another user", directory,
                                            std::make_error_code(std::errc::permission_denied));
  }
  if ((info.st_mode & 07777) != privateMode && ::chmod(directory.c_str(), privateMode) != 0) {
    throw std::filesystem::filesystem_error("Could not make folder private", directory,
                                            lastError());
  }
}

std::filesystem::path agentDataDirectory() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    base = homeDirectory() / ".local" / "share";
  }
  auto directory = base / "VelkorAgent";
  ensurePrivateDirectory(directory);
  return directory;
}

}  // namespace velkor
