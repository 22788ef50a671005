#pragma once

#include <QSettings>
#include <memory>
#include <optional>
#include <string>

#include "core/token/PKCS11ModuleChoice.h"

namespace velkor {

// The token module the user chose, kept in the agent's settings (agentSettings()) under
// "velkor.token.modulePath": the module file's path as text. Written only after the module has
// loaded; a value that is not text or is empty is reported and ignored, never rewritten.
class TokenModuleSettings {
 public:
  static constexpr const char* modulePathKey = "velkor.token.modulePath";

  struct Remembered {
    std::optional<std::string> path;
    // Why a stored value cannot be used.
    std::optional<std::string> problem;
  };

  // The agent's own settings.
  TokenModuleSettings();
  explicit TokenModuleSettings(std::unique_ptr<QSettings> settings);

  // What the start order reads on this computer: the command line's path, the environment, the
  // remembered choice, the vendor's file and p11-kit's registered modules.
  static PKCS11ModuleSources startupSources(const std::optional<std::string>& commandLinePath);

  Remembered remembered() const;
  void remember(const std::string& path);

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace velkor
