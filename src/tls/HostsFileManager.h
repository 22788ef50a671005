#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tls/PrivilegedShell.h"
#include "tls/TrustStoreResult.h"

// The line that makes the agent's host name resolve to the loopback address.
namespace velkor::HostsFileManager {

// "127.0.0.1 {agentHostName} # velkor-agent".
std::string hostEntryLine();

// The hosts file: VELKOR_HOSTS_FILE when set, else /etc/hosts.
std::filesystem::path hostsFilePath();

// Whether the hosts file names the agent's host (the rule the start-up step applies); absent when
// the file cannot be read.
std::optional<bool> hasHostEntry();

// The shell command the administrator prompt runs: appends `line` to `hostsFile` unless a line
// there matches the host name (grep's basic regular expression), after a line feed when the file
// does not end with one. Every word is single-quoted.
std::string hostsAppendCommand(const std::string& line, const std::filesystem::path& hostsFile);

// Appends `line` unless the file already has a line matching the host name. A file this user may
// write is appended to directly; otherwise through the administrator prompt. Fails, saying why,
// when the append was refused or failed, or when VELKOR_NO_ADMIN=1 forbids the prompt.
PrivilegedRun appendLineWithPrivileges(const std::string& line);

// The start-up hosts step: reads the hosts file, and when it lacks the host name appends the host
// entry, reporting each outcome through `eventLog`.
void performStartupStep(const TrustEventLog& eventLog);

}  // namespace velkor::HostsFileManager
