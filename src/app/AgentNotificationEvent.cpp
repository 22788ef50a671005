#include "app/AgentNotificationEvent.h"

#include <utility>

namespace velkor {

namespace {

using Kind = AgentNotificationEvent::Kind;

}  // namespace

AgentNotificationEvent AgentNotificationEvent::agentStarted(bool tokenPresent) {
  return {Kind::agentStarted, tokenPresent};
}
AgentNotificationEvent AgentNotificationEvent::serverStarted(std::string url) {
  return {Kind::serverStarted, std::move(url)};
}
AgentNotificationEvent AgentNotificationEvent::serverRestartFailed(std::string reason) {
  return {Kind::serverRestartFailed, std::move(reason)};
}
AgentNotificationEvent AgentNotificationEvent::tokenDetected(std::string label) {
  return {Kind::tokenDetected, std::move(label)};
}
AgentNotificationEvent AgentNotificationEvent::certificatesLoaded(std::int64_t count) {
  return {Kind::certificatesLoaded, count};
}
AgentNotificationEvent AgentNotificationEvent::pinTestFailed(std::string reason) {
  return {Kind::pinTestFailed, std::move(reason)};
}
AgentNotificationEvent AgentNotificationEvent::signingSuccess(std::int64_t durationMs) {
  return {Kind::signingSuccess, durationMs};
}
AgentNotificationEvent AgentNotificationEvent::signingFailed(std::string reason) {
  return {Kind::signingFailed, std::move(reason)};
}
AgentNotificationEvent AgentNotificationEvent::agentStopped() {
  return {Kind::agentStopped, std::monostate{}};
}
AgentNotificationEvent AgentNotificationEvent::serverStopped() {
  return {Kind::serverStopped, std::monostate{}};
}
AgentNotificationEvent AgentNotificationEvent::tokenRemoved() {
  return {Kind::tokenRemoved, std::monostate{}};
}
AgentNotificationEvent AgentNotificationEvent::pinTestSuccess() {
  return {Kind::pinTestSuccess, std::monostate{}};
}
AgentNotificationEvent AgentNotificationEvent::signingStarted() {
  return {Kind::signingStarted, std::monostate{}};
}

std::string AgentNotificationEvent::notificationBody() const {
  switch (kind_) {
    case Kind::agentStarted:
      return std::get<bool>(payload_) ? "Velkor Agent çalışıyor. USB token hazır."
                                      : "Velkor Agent çalışıyor. USB token bekleniyor.";
    case Kind::serverStarted:
      return "HTTPS sunucusu başlatıldı.";
    case Kind::serverRestartFailed:
      return "HTTPS sunucusu yeniden başlatılamadı: " + std::get<std::string>(payload_);
    case Kind::tokenDetected:
      return "USB token algılandı: " + std::get<std::string>(payload_);
    case Kind::certificatesLoaded:
      return "Sertifikalar yüklendi: " + std::to_string(std::get<std::int64_t>(payload_));
    case Kind::pinTestFailed:
      return "PIN testi başarısız: " + std::get<std::string>(payload_);
    case Kind::signingSuccess:
      return "İmzalama başarılı (" + std::to_string(std::get<std::int64_t>(payload_)) + " ms).";
    case Kind::signingFailed:
      return "İmzalama başarısız: " + std::get<std::string>(payload_);
    case Kind::agentStopped:
      return "Velkor Agent durduruldu.";
    case Kind::serverStopped:
      return "HTTPS sunucusu durduruldu.";
    case Kind::tokenRemoved:
      return "USB token kaldırıldı.";
    case Kind::pinTestSuccess:
      return "PIN testi başarılı.";
    case Kind::signingStarted:
      return "İmzalama işlemi başladı.";
  }
  return {};
}

std::string AgentNotificationEvent::logMessage() const {
  switch (kind_) {
    case Kind::agentStarted:
      return std::get<bool>(payload_) ? "Agent started — token present"
                                      : "Agent started — waiting for token";
    case Kind::serverStarted:
      return "HTTPS server started on " + std::get<std::string>(payload_);
    case Kind::serverRestartFailed:
      return "HTTPS server restart failed: " + std::get<std::string>(payload_);
    case Kind::tokenDetected:
      return "Token detected: " + std::get<std::string>(payload_);
    case Kind::certificatesLoaded:
      return "Certificates loaded: " + std::to_string(std::get<std::int64_t>(payload_));
    // The reason stays out of the log line; it is shown only in the notification.
    case Kind::pinTestFailed:
      return "PIN test failed";
    case Kind::signingSuccess:
      return "Challenge signed successfully";
    case Kind::signingFailed:
      return "Signing failed";
    case Kind::agentStopped:
      return "Agent stopped";
    case Kind::serverStopped:
      return "HTTPS server stopped";
    case Kind::tokenRemoved:
      return "Token removed";
    case Kind::pinTestSuccess:
      return "PIN test succeeded";
    case Kind::signingStarted:
      return "Signing started";
  }
  return {};
}

AgentLogLevel AgentNotificationEvent::logLevel() const {
  switch (kind_) {
    case Kind::serverRestartFailed:
    case Kind::pinTestFailed:
    case Kind::signingFailed:
      return AgentLogLevel::error;
    case Kind::agentStopped:
    case Kind::serverStopped:
    case Kind::signingStarted:
      return AgentLogLevel::info;
    case Kind::tokenRemoved:
      return AgentLogLevel::warning;
    case Kind::agentStarted:
    case Kind::serverStarted:
    case Kind::tokenDetected:
    case Kind::certificatesLoaded:
    case Kind::signingSuccess:
    case Kind::pinTestSuccess:
      return AgentLogLevel::success;
  }
  return AgentLogLevel::info;
}

bool AgentNotificationEvent::isFailure() const {
  return kind_ == Kind::serverRestartFailed || kind_ == Kind::pinTestFailed ||
         kind_ == Kind::signingFailed;
}

NotificationCategory AgentNotificationEvent::category() const {
  switch (kind_) {
    case Kind::agentStarted:
    case Kind::agentStopped:
      return NotificationCategory::always;
    case Kind::serverStarted:
    case Kind::serverRestartFailed:
    case Kind::serverStopped:
      return NotificationCategory::serverEvents;
    case Kind::tokenDetected:
    case Kind::certificatesLoaded:
    case Kind::pinTestFailed:
    case Kind::tokenRemoved:
    case Kind::pinTestSuccess:
      return NotificationCategory::tokenEvents;
    case Kind::signingSuccess:
    case Kind::signingFailed:
    case Kind::signingStarted:
      return NotificationCategory::signingEvents;
  }
  return NotificationCategory::always;
}

}  // namespace velkor
