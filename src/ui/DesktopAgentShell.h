#pragma once

#include <QDBusConnection>
#include <QPointer>
#include <filesystem>
#include <string>

#include "app/AgentShell.h"
#include "ui/DashboardWindowController.h"

namespace velkor {

// The desktop behind the application model: the dashboard window, the clipboard, and the file
// manager reached through org.freedesktop.FileManager1 (the containing folder is opened instead
// when no file manager answers there).
class DesktopAgentShell final : public AgentShell {
 public:
  explicit DesktopAgentShell(DashboardWindowController& dashboard,
                             QDBusConnection bus = QDBusConnection::sessionBus());

  void openDashboard() override;
  void copyToClipboard(const std::string& text) override;
  void revealFile(const std::filesystem::path& path) override;

  static constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
  static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";

 private:
  // The window goes before the model (and so before this shell) at the end of the process.
  QPointer<DashboardWindowController> dashboard_;
  QDBusConnection bus_;
};

}  // namespace velkor
