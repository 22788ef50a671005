#include "app/NotificationSettingsStore.h"

#include <QVariant>

#include "app/AgentSettings.h"

namespace velkor {

namespace {

// Booleans only: a real bool, or the "true"/"false" text a settings file holds. Anything else
// (a number, "yes", an empty value) is not a boolean and reads as the default.
bool readBool(const QSettings& settings, const char* key, bool fallback) {
  const QVariant value = settings.value(QLatin1String(key));
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return fallback;
}

}  // namespace

NotificationSettingsStore::NotificationSettingsStore(QObject* parent)
    : NotificationSettingsStore(agentSettings(), parent) {}

NotificationSettingsStore::NotificationSettingsStore(std::unique_ptr<QSettings> settings,
                                                     QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  enabled_ = readBool(*settings_, enabledKey, true);
  serverEvents_ = readBool(*settings_, serverEventsKey, true);
  tokenEvents_ = readBool(*settings_, tokenEventsKey, true);
  signingEvents_ = readBool(*settings_, signingEventsKey, true);
  errorsOnly_ = readBool(*settings_, errorsOnlyKey, false);
}

NotificationSettingsStore::~NotificationSettingsStore() = default;

void NotificationSettingsStore::setEnabled(bool value) {
  store(enabledKey, enabled_, value, &NotificationSettingsStore::enabledChanged);
}
void NotificationSettingsStore::setServerEvents(bool value) {
  store(serverEventsKey, serverEvents_, value, &NotificationSettingsStore::serverEventsChanged);
}
void NotificationSettingsStore::setTokenEvents(bool value) {
  store(tokenEventsKey, tokenEvents_, value, &NotificationSettingsStore::tokenEventsChanged);
}
void NotificationSettingsStore::setSigningEvents(bool value) {
  store(signingEventsKey, signingEvents_, value, &NotificationSettingsStore::signingEventsChanged);
}
void NotificationSettingsStore::setErrorsOnly(bool value) {
  store(errorsOnlyKey, errorsOnly_, value, &NotificationSettingsStore::errorsOnlyChanged);
}

void NotificationSettingsStore::store(const char* key, bool& field, bool value,
                                      void (NotificationSettingsStore::*changed)(bool)) {
  // Written even when unchanged, so a value that was missing or damaged on disk is repaired.
  settings_->setValue(QLatin1String(key), value);
  settings_->sync();
  if (field == value) return;
  field = value;
  emit(this->*changed)(value);
  emit settingsChanged();
}

}  // namespace velkor
