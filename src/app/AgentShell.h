#pragma once

#include <filesystem>
#include <string>

namespace velkor {

class AgentEventLog;

// What the application model needs from the desktop: the dashboard window, the clipboard and the
// file manager. The tray application supplies the real one; headless runs use HeadlessAgentShell.
class AgentShell {
 public:
  virtual ~AgentShell() = default;

  // Shows the dashboard window (creating it when needed) and brings the agent to the front.
  virtual void openDashboard() = 0;
  // Replaces the clipboard's content with one plain-text item.
  virtual void copyToClipboard(const std::string& text) = 0;
  // Shows `path` selected in the file manager.
  virtual void revealFile(const std::filesystem::path& path) = 0;
};

// Without a desktop: no window; clipboard and file-manager requests become event-log lines, so the
// value is still at hand in the terminal.
class HeadlessAgentShell final : public AgentShell {
 public:
  explicit HeadlessAgentShell(AgentEventLog& log) : log_(log) {}

  void openDashboard() override;
  void copyToClipboard(const std::string& text) override;
  void revealFile(const std::filesystem::path& path) override;

 private:
  AgentEventLog& log_;
};

}  // namespace velkor
