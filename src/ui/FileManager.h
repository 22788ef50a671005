#pragma once

#include <QDBusConnection>
#include <filesystem>

namespace velkor {

// The desktop's file manager, reached through org.freedesktop.FileManager1; the containing
// folder is opened instead when no file manager answers there.
class FileManager {
 public:
  explicit FileManager(QDBusConnection bus = QDBusConnection::sessionBus());

  // Shows `path` selected in a file manager window. Returns at once; the main loop goes on while
  // the bus starts one.
  void showFile(const std::filesystem::path& path);

  static constexpr const char* service = "org.freedesktop.FileManager1";
  static constexpr const char* objectPath = "/org/freedesktop/FileManager1";

 private:
  QDBusConnection bus_;
};

}  // namespace velkor
