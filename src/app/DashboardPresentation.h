#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AgentServerLifecycleState.h"
#include "core/log/AgentLogLevel.h"
#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"
#include "core/ticket/JWKSClient.h"
#include "core/util/Clock.h"

namespace velkor {

class AgentAppModel;
class TokenViewModel;
class VerificationOutcome;

// The texts, badge choices and enabling rules the dashboard's sections show, kept apart from the
// widgets so that they can be checked without a display.

enum class StatusBadgeStyle { success, warning, error, neutral };

struct StatusBadgeContent {
  std::string text;
  StatusBadgeStyle style = StatusBadgeStyle::neutral;

  bool operator==(const StatusBadgeContent&) const = default;
};

// The badge in the dashboard's header.
struct AgentDashboardHeaderStatus {
  static StatusBadgeContent from(const AgentServerLifecycleState& state, bool tokenPresent);
  // From the model's server state and its token view model's status.
  static StatusBadgeContent from(AgentAppModel& appModel);
};

// The Server Status section's badge.
StatusBadgeContent serverStatusBadge(const AgentServerLifecycleState& state);

// The JWKS block's badge: the state's name capitalised ("Available", "Cached", "Expired", "Error").
StatusBadgeContent jwksStatusBadge(JWKSClient::Status::State state);

// "0m 59s" below an hour, "1h 02m 05s" from an hour on; a negative value counts as 0.
std::string formatUptime(std::int64_t seconds);

// "1.0.3 (4)": the version with its build number.
std::string agentVersionText();
// "Version 1.0.3 (4)", the header's version line.
std::string dashboardVersionLine();

// The placeholder for a missing value.
inline constexpr std::string_view noValueText = "\u2014";
// `text`, or the placeholder when it is empty.
std::string textOrNoValue(std::string_view text);

// A certificate's dates as the Certificates section shows them: "2026-01-15T08:00:00Z" (UTC).
std::string formatCertificateDate(CertificateTime time);
// An event-log entry's time: "HH:mm:ss", 24-hour clock, in the user's time zone.
std::string formatEventLogTime(Clock::TimePoint time);
// Expired when `validUntil` lies before `now`.
bool isCertificateExpired(const TokenCertificate& certificate, Clock::TimePoint now);

// The "Last verification" line after a refresh: unchanged when nothing was verified yet,
// "Verified", or "Rejected (" + the error's code + ")".
std::string ticketVerificationText(const std::optional<VerificationOutcome>& outcome,
                                   const std::string& previous);

// Which of the Service Control buttons are enabled (the tray menu's rules), and whether the
// progress indicator shows.
struct ServiceControlEnabling {
  bool start = false;
  bool stop = false;
  bool restart = false;
  bool inProgress = false;

  static ServiceControlEnabling from(const AgentServerLifecycleState& state);

  bool operator==(const ServiceControlEnabling&) const = default;
};

// The Token Status section's two buttons.
struct TokenActionEnabling {
  bool refreshToken = false;
  bool reloadCertificates = false;

  static TokenActionEnabling from(const TokenViewModel& token,
                                  const AgentServerLifecycleState& state);

  bool operator==(const TokenActionEnabling&) const = default;
};

// The Server Status section's values that come from the model.
// "Uptime": the running server's uptime, "—" in every other state.
std::string uptimeText(const AgentServerLifecycleState& state, std::int64_t seconds);
// "TLS SPKI SHA-256": the TLS identity's SPKI hash, "—" before one exists (what the copy button
// copies too).
std::string spkiText(const AgentAppModel& appModel);
// "Root CA PEM": the local root CA's file, "—" when there is none or it cannot be located.
std::string rootCAPathText();

// One certificate card of the Certificates section.
struct CertificateCardPresentation {
  bool selected = false;
  bool expired = false;
  // "Expired" (error) or "Valid" (success).
  StatusBadgeContent validity;
  // "Selected" (neutral) on the selected card only.
  std::optional<StatusBadgeContent> selection;
  // "Select for Signing", or "Selected for Signing" (disabled) on the selected card.
  std::string buttonText;
  bool buttonEnabled = true;
  // (label, value) in display order: Issuer, Serial, Valid From, Valid Until, SHA-256, Public
  // Key, Key Usage.
  std::vector<std::pair<std::string, std::string>> details;

  // Selected when `selectedID` is present and equal to the certificate's id; expired by `now`.
  static CertificateCardPresentation from(const TokenCertificate& certificate,
                                          const std::optional<std::string>& selectedID,
                                          Clock::TimePoint now);

  bool operator==(const CertificateCardPresentation&) const = default;
};

// The Signing Test section's result box: (label, value) rows — "DTBS Hash", "Signature Base64
// Length", "Signature Algorithm", "Duration" — and one "operation: 0x…" line per trace entry.
std::vector<std::pair<std::string, std::string>> signResultRows(const SignResult& result);
std::vector<std::string> signTraceLines(const SignResult& result);

// The Event Log section's level column: the symbol's name and its colour (success green, warning
// orange, error red, neutral secondary).
struct LogLevelAppearance {
  std::string symbol;
  StatusBadgeStyle colour = StatusBadgeStyle::neutral;

  static LogLevelAppearance from(AgentLogLevel level);

  bool operator==(const LogLevelAppearance&) const = default;
};

// The Notification Settings section's five switches in display order: label and whether it can be
// changed under the master switch's current value (a disabled switch still shows its value).
struct NotificationSwitchRow {
  enum class Field { enabled, serverEvents, tokenEvents, signingEvents, errorsOnly };

  Field field;
  std::string label;
  bool enabled = true;

  static std::vector<NotificationSwitchRow> rows(bool masterSwitchOn);

  bool operator==(const NotificationSwitchRow&) const = default;
};

// The line the Notification Settings section shows while desktop notifications cannot be shown
// (no notification service on the session bus).
inline constexpr std::string_view notificationsUnavailableText =
    "Bu çalışma biçiminde masaüstü bildirimleri kapalıdır. Olaylar Event Log'a yazılır.";

}  // namespace velkor
