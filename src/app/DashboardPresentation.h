#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/AgentServerLifecycleState.h"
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
std::string formatCertificateDate(Clock::TimePoint time);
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

}  // namespace velkor
