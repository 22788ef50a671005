#include "tls/HostsFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "BuildConfig.h"
#include "tls/PrivilegedShell.h"
#include "tls/TLSFiles.h"

namespace velkor::HostsFileManager {

namespace {

namespace fs = std::filesystem;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A regular file this process may write without administrator rights.
bool isWritableFile(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), W_OK) == 0;
}

// The append without a prompt: same rule as the privileged command. A last line without its line
// feed gets one first, so the entry never joins the line before it.
bool appendDirectly(const fs::path& path, const std::string& line) {
  std::string content;
  try {
    content = readUTF8File(path);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  if (content.find(build::agentHostName) != std::string::npos) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = (content.empty() || content.back() == '\n' ? "" : "\n") + line + "\n";
  const bool written = writeAll(fd, text);
  return ::close(fd) == 0 && written;
}

}  // namespace

std::string hostEntryLine() {
  return std::string("127.0.0.1 ") + build::agentHostName + " # velkor-agent";
}

fs::path hostsFilePath() {
  const char* file = std::getenv("VELKOR_HOSTS_FILE");
  return file != nullptr && *file != '\0' ? fs::path(file) : fs::path("/etc/hosts");
}

std::string hostsAppendCommand(const std::string& line, const fs::path& hostsFile) {
  const std::string file = shellQuote(hostsFile.string());
  // printf rather than echo: dash's echo would expand backslashes in the line.
  return "grep -q -- " + shellQuote(build::agentHostName) + " " + file + " || { [ ! -s " + file +
         " ] || [ -z \"$(tail -c 1 -- " + file + ")\" ] || echo >> " + file + "; printf '%s\\n' " +
         shellQuote(line) + " >> " + file + "; }";
}

PrivilegedRun appendLineWithPrivileges(const std::string& line) {
  const fs::path file = hostsFilePath();
  if (isWritableFile(file)) {
    return appendDirectly(file, line)
               ? PrivilegedRun::success()
               : PrivilegedRun::failed(file.string() + " could not be written");
  }
  return runShellCommandWithPrivileges(hostsAppendCommand(line, file), elevationForThisProcess());
}

std::optional<bool> hasHostEntry() {
  try {
    return readUTF8File(hostsFilePath()).find(build::agentHostName) != std::string::npos;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

void performStartupStep(const TrustEventLog& eventLog) {
  auto report = [&eventLog](AgentLogLevel level, const std::string& text) {
    if (eventLog) eventLog(level, text);
  };
  const std::string hostName = build::agentHostName;
  const std::optional<bool> present = hasHostEntry();
  if (!present) {
    report(AgentLogLevel::warning,
           "Hosts file is not readable — " + hostName + " may require manual setup");
    return;
  }
  if (*present) return;
  const std::string line = hostEntryLine();
  if (const PrivilegedRun appended = appendLineWithPrivileges(line)) {
    report(AgentLogLevel::info, "Added hosts entry for " + hostName);
  } else {
    // The reason goes after the line's own comment mark, so the line still copies as it is.
    report(AgentLogLevel::warning,
           "Could not update hosts file — add manually: " + line + " (" + appended.failure + ")");
  }
}

}  // namespace velkor::HostsFileManager
