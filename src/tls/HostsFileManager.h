#pragma once

#include <filesystem>
#include <string>

#include "tls/TrustStoreResult.h"

// The line that makes the agent's host name resolve to the loopback address.
namespace velkor::HostsFileManager {

// "127.0.0.1 {agentHostName} # velkor-agent".
std::string hostEntryLine();

// The hosts file: VELKOR_HOSTS_FILE when set, else /etc/hosts.
std::filesystem::path hostsFilePath();

// Appends `line` unless the file already has a line matching the host name. A file this user may
// write is appended to directly; otherwise through the administrator prompt. False when the append
// was refused or failed, or when VELKOR_NO_ADMIN=1 forbids the prompt.
bool appendLineWithPrivileges(const std::string& line);

// The start-up hosts step: reads the hosts file, and when it lacks the host name appends the host
// entry, reporting each outcome through `eventLog`.
void performStartupStep(const TrustEventLog& eventLog);

}  // namespace velkor::HostsFileManager
