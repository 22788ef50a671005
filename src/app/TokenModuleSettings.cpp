/*
 * Keeps the chosen token module's path in the settings and feeds it into the module sources used
 * at startup. Reading sorts the stored value into absent, unusable or a path; only an unusable one
 * yields a problem text.
 */
#include "app/TokenModuleSettings.h"

#include "app/AgentSettings.h"

namespace velkor {

TokenModuleSettings::TokenModuleSettings() : TokenModuleSettings(agentSettings()) {}

TokenModuleSettings::TokenModuleSettings(std::unique_ptr<QSettings> settings)
    : settings_(std::move(settings)) {}

PKCS11ModuleSources TokenModuleSettings::startupSources(
    const std::optional<std::string>& commandLinePath) {
  PKCS11ModuleSources sources = PKCS11ModuleSources::system();
  sources.commandLinePath = commandLinePath;
  // Reads through a fresh default-constructed store, so the agent's own settings apply whatever
  // settings another instance was given.
  const Remembered remembered = TokenModuleSettings().remembered();
  sources.rememberedPath = remembered.path;
  sources.rememberedProblem = remembered.problem;
  return sources;
}

TokenModuleSettings::Remembered TokenModuleSettings::remembered() const {
  // Picks up what another process has written since the last read.
  settings_->sync();
  const QVariant value = settings_->value(QLatin1String(modulePathKey));
  // A key that was never set is normal, so neither path nor problem is returned.
  if (!value.isValid()) return {};
  const std::string where =
      std::string(" (") + modulePathKey + " in " + settings_->fileName().toStdString() + ")";
  if (value.typeId() != QMetaType::QString) {
    return {std::nullopt,
            "The remembered token module setting is not a path" + where + "; it is ignored"};
  }
  // Trimmed first, so a value of only spaces counts as empty below.
  const std::string path = value.toString().trimmed().toStdString();
  if (path.empty()) {
    return {std::nullopt,
            "The remembered token module setting is empty" + where + "; it is ignored"};
  }
  return {path, std::nullopt};
}

void TokenModuleSettings::remember(const std::string& path) {
  settings_->setValue(QLatin1String(modulePathKey), QString::fromStdString(path));
  settings_->sync();
}

}  // namespace velkor
