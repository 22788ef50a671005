#pragma once

#include <cstdint>
#include <string>

#include "core/log/AgentLogLevel.h"

namespace velkor {

// Which settings switch decides whether an event is shown; `always` events ignore the category
// switches (but not the master switch or errors-only).
enum class NotificationCategory { always, serverEvents, tokenEvents, signingEvents };

// One notable event of the agent: its notification body (Turkish), its event-log line (English)
// and the rules of its delivery.
class AgentNotificationEvent {
 public:
  enum class Kind {
    agentStarted,
    serverStarted,
    serverRestartFailed,
    tokenDetected,
    certificatesLoaded,
    pinTestFailed,
    signingSuccess,
    signingFailed,
    agentStopped,
    serverStopped,
    tokenRemoved,
    pinTestSuccess,
    signingStarted,
  };

  static AgentNotificationEvent agentStarted(bool tokenPresent);
  static AgentNotificationEvent serverStarted(std::string url);
  static AgentNotificationEvent serverRestartFailed(std::string reason);
  static AgentNotificationEvent tokenDetected(std::string label);
  static AgentNotificationEvent certificatesLoaded(std::int64_t count);
  static AgentNotificationEvent pinTestFailed(std::string reason);
  static AgentNotificationEvent signingSuccess(std::int64_t durationMs);
  static AgentNotificationEvent signingFailed(std::string reason);
  static AgentNotificationEvent agentStopped();
  static AgentNotificationEvent serverStopped();
  static AgentNotificationEvent tokenRemoved();
  static AgentNotificationEvent pinTestSuccess();
  static AgentNotificationEvent signingStarted();

  Kind kind() const { return kind_; }
  // The text shown to the user (UTF-8).
  std::string notificationBody() const;
  // The English line written to the event log.
  std::string logMessage() const;
  AgentLogLevel logLevel() const;
  // serverRestartFailed, pinTestFailed and signingFailed: the events errors-only lets through.
  bool isFailure() const;
  NotificationCategory category() const;

  bool operator==(const AgentNotificationEvent&) const = default;

 private:
  // The kind says which of the three details it carries; the others keep their initial values, so
  // that equality compares only what was given.
  explicit AgentNotificationEvent(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool flag_ = false;
  std::int64_t number_ = 0;
  std::string text_;
};

}  // namespace velkor
