#include "app/AgentNotificationEvent.h"

#include <utility>

namespace velkor {

namespace {

using Kind = AgentNotificationEvent::Kind;

}  // namespace

AgentNotificationEvent AgentNotificationEvent::agentStarted(bool tokenPresent) {
  AgentNotificationEvent event(Kind::agentStarted);
  event.flag_ = tokenPresent;
  return event;
}
AgentNotificationEvent AgentNotificationEvent::serverStarted(std::string url) {
  AgentNotificationEvent event(Kind::serverStarted);
  event.text_ = std::move(url);
  return event;
}
AgentNotificationEvent AgentNotificationEvent::serverRestartFailed(std::string reason) {
  AgentNotificationEvent event(Kind::serverRestartFailed);
  event.text_ = std::move(reason);
  return event;
}
AgentNotificationEvent AgentNotificationEvent::tokenDetected(std::string label) {
  AgentNotificationEvent event(Kind::tokenDetected);
  event.text_ = std::move(label);
  return event;
}
AgentNotificationEvent AgentNotificationEvent::certificatesLoaded(std::int64_t count) {
  AgentNotificationEvent event(Kind::certificatesLoaded);
  event.number_ = count;
  return event;
}
AgentNotificationEvent AgentNotificationEvent::pinTestFailed(std::string reason) {
  AgentNotificationEvent event(Kind::pinTestFailed);
  event.text_ = std::move(reason);
  return event;
}
AgentNotificationEvent AgentNotificationEvent::signingSuccess(std::int64_t durationMs) {
  AgentNotificationEvent event(Kind::signingSuccess);
  event.number_ = durationMs;
  return event;
}
AgentNotificationEvent AgentNotificationEvent::signingFailed(std::string reason) {
  AgentNotificationEvent event(Kind::signingFailed);
  event.text_ = std::move(reason);
  return event;
}
AgentNotificationEvent AgentNotificationEvent::agentStopped() {
  return AgentNotificationEvent(Kind::agentStopped);
}
AgentNotificationEvent AgentNotificationEvent::serverStopped() {
  return AgentNotificationEvent(Kind::serverStopped);
}
AgentNotificationEvent AgentNotificationEvent::tokenRemoved() {
  return AgentNotificationEvent(Kind::tokenRemoved);
}
AgentNotificationEvent AgentNotificationEvent::pinTestSuccess() {
  return AgentNotificationEvent(Kind::pinTestSuccess);
}
AgentNotificationEvent AgentNotificationEvent::signingStarted() {
  return AgentNotificationEvent(Kind::signingStarted);
}

std::string AgentNotificationEvent::notificationBody() const {
  switch (kind_) {
    case Kind::agentStarted:
      return flag_ ? "Velkor Agent çalışıyor. USB token hazır."
                   : "Velkor Agent çalışıyor. USB token bekleniyor.";
    case Kind::serverStarted:
      return "HTTPS sunucusu başlatıldı.";
    case Kind::serverRestartFailed:
      return "HTTPS sunucusu yeniden başlatılamadı: " + text_;
    case Kind::tokenDetected:
      return "USB token algılandı: " + text_;
    case Kind::certificatesLoaded:
      return "Sertifikalar yüklendi: " + std::to_string(number_);
    case Kind::pinTestFailed:
      return "PIN testi başarısız: " + text_;
    case Kind::signingSuccess:
      return "İmzalama başarılı (" + std::to_string(number_) + " ms).";
    case Kind::signingFailed:
      return "İmzalama başarısız: " + text_;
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
      return flag_ ? "Agent started — token present" : "Agent started — waiting for token";
    case Kind::serverStarted:
      return "HTTPS server started on " + text_;
    case Kind::serverRestartFailed:
      return "HTTPS server restart failed: " + text_;
    case Kind::tokenDetected:
      return "Token detected: " + text_;
    case Kind::certificatesLoaded:
      return "Certificates loaded: " + std::to_string(number_);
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
