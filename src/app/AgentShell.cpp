/*
 * Turns each desktop request into one info line in the event log and returns; the caller is not
 * told that no window, clipboard or file manager was reached.
 */
#include "app/AgentShell.h"

#include "core/log/AgentEventLog.h"

namespace velkor {

void HeadlessAgentShell::openDashboard() {
  log_.log(AgentLogLevel::info, "No dashboard in headless mode");
}

void HeadlessAgentShell::copyToClipboard(const std::string& text) {
  log_.log(AgentLogLevel::info, "No clipboard in headless mode; the value: " + text);
}

void HeadlessAgentShell::revealFile(const std::filesystem::path& path) {
  log_.log(AgentLogLevel::info, "No file manager in headless mode; the file: " + path.string());
}

}  // namespace velkor
