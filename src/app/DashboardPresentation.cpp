/*
 * Turns the agent's state, certificates, signing results and log entries into the texts, badges
 * and enabled flags the dashboard shows. The functions keep no state between calls, and those that
 * compare against the current time take it as an argument. The lifecycle state is translated
 * separately for the header, the server badge, the uptime and the two sets of buttons, so a new
 * lifecycle case has to be considered in each of them. CertificateCardPresentation::from combines
 * the smaller date and expiry helpers into one finished card.
 */
#include "app/DashboardPresentation.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <cstdio>

#include "BuildConfig.h"
#include "app/AgentAppModel.h"
#include "app/TokenViewModel.h"
#include "core/ticket/TicketSecurityService.h"
#include "core/util/InternetDateTime.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {

using Case = AgentServerLifecycleState::Case;

StatusBadgeContent AgentDashboardHeaderStatus::from(const AgentServerLifecycleState& state,
                                                    bool tokenPresent) {
  switch (state.kind()) {
    case Case::running:
      // A running server without a token gets the warning style, since the header reports on both
      // at once; in the other states the token is not mentioned.
      return tokenPresent ? StatusBadgeContent{"Running · Token Present", StatusBadgeStyle::success}
                          : StatusBadgeContent{"Running · No Token", StatusBadgeStyle::warning};
    case Case::starting:
      return {"Starting…", StatusBadgeStyle::warning};
    case Case::stopping:
      return {"Stopping…", StatusBadgeStyle::neutral};
    case Case::stopped:
      return {"Stopped", StatusBadgeStyle::neutral};
    case Case::error:
      return {"Error", StatusBadgeStyle::error};
  }
  // Reached only for a value outside the enumeration. The switch has no default, so that a
  // compiler can warn when a new case is not handled; the other badge functions follow the same
  // pattern.
  return {"Error", StatusBadgeStyle::error};
}

StatusBadgeContent AgentDashboardHeaderStatus::from(AgentAppModel& appModel) {
  return from(appModel.serverLifecycleState(), appModel.viewModel().status().tokenPresent);
}

// Not interchangeable with the header's mapping: stopped and stopping are warnings here but
// neutral there, and the token plays no part.
StatusBadgeContent serverStatusBadge(const AgentServerLifecycleState& state) {
  switch (state.kind()) {
    case Case::running:
      return {"Running", StatusBadgeStyle::success};
    case Case::stopped:
      return {"Stopped", StatusBadgeStyle::warning};
    case Case::starting:
      return {"Starting…", StatusBadgeStyle::warning};
    case Case::stopping:
      return {"Stopping…", StatusBadgeStyle::warning};
    case Case::error:
      return {"Error", StatusBadgeStyle::error};
  }
  return {"Error", StatusBadgeStyle::error};
}

StatusBadgeContent jwksStatusBadge(JWKSClient::Status::State state) {
  using State = JWKSClient::Status::State;
  switch (state) {
    case State::available:
      return {"Available", StatusBadgeStyle::success};
    // Cached counts as a success just like available; only the text tells the two apart.
    case State::cached:
      return {"Cached", StatusBadgeStyle::success};
    case State::expired:
      return {"Expired", StatusBadgeStyle::warning};
    case State::error:
      return {"Error", StatusBadgeStyle::error};
  }
  return {"Error", StatusBadgeStyle::error};
}

std::string formatUptime(std::int64_t seconds) {
  // A negative count, as a clock set back could produce, is shown as zero: "0m 00s".
  if (seconds < 0) seconds = 0;
  char text[64];
  // Hours appear only from 3600 seconds on: 3599 gives "59m 59s" and 3600 gives "1h 00m 00s". The
  // leading unit is not padded, the ones after it have two digits, so 3725 gives "1h 02m 05s".
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%dm %02ds", static_cast<int>((seconds % 3600) / 60),
                  static_cast<int>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh %02dm %02ds", static_cast<long long>(seconds / 3600),
                  static_cast<int>((seconds % 3600) / 60), static_cast<int>(seconds % 60));
  }
  return text;
}

std::string agentVersionText() {
  return std::string(build::agentVersion) + " (" + std::to_string(build::buildNumber) + ")";
}

std::string dashboardVersionLine() {
  return "Version " + agentVersionText();
}

std::string textOrNoValue(std::string_view text) {
  return std::string(text.empty() ? noValueText : text);
}

std::string formatCertificateDate(CertificateTime time) {
  return internetDateTime(time);
}

std::string formatEventLogTime(Clock::TimePoint time) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // The time is shown in the machine's own time zone and without a date, so entries from different
  // days can carry the same text.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::systemTimeZone());
  return local.toString(QStringLiteral("HH:mm:ss")).toStdString();
}

bool isCertificateExpired(const TokenCertificate& certificate, Clock::TimePoint now) {
  // Only the end of the validity period is compared; validFrom has no influence on the result.
  return isAfter(now, certificate.validUntil);
}

std::string ticketVerificationText(const std::optional<VerificationOutcome>& outcome,
                                   const std::string& previous) {
  // Without an outcome the text already on display stays, so the caller has to pass in what it
  // showed last. A rejection is shown by its numeric code alone.
  if (!outcome) return previous;
  if (outcome->isVerified()) return "Verified";
  return "Rejected (" + std::to_string(outcome->error()->code()) + ")";
}

ServiceControlEnabling ServiceControlEnabling::from(const AgentServerLifecycleState& state) {
  const bool transitioning = state.kind() == Case::starting || state.kind() == Case::stopping;
  ServiceControlEnabling result;
  // Start is also offered after an error, so the user can try again from there.
  result.start = state.kind() == Case::stopped || state.kind() == Case::error;
  result.stop = state.kind() == Case::running;
  // Restart is allowed in every settled state, including stopped and error, where it stands beside
  // start. While starting or stopping, all three buttons are off and inProgress is set.
  result.restart = !transitioning;
  result.inProgress = transitioning;
  return result;
}

TokenActionEnabling TokenActionEnabling::from(const TokenViewModel& token,
                                              const AgentServerLifecycleState& state) {
  const bool transitioning = state.kind() == Case::starting || state.kind() == Case::stopping;
  // The values are matched to the members by position, so their order must follow the declaration.
  // Each action is blocked by its own running work, and both are blocked while the server changes
  // state.
  return {!token.isInitializing() && !transitioning,
          !token.isReadingCertificates() && !transitioning};
}

std::string uptimeText(const AgentServerLifecycleState& state, std::int64_t seconds) {
  // The seconds are ignored unless the server runs, so a count left from an earlier run is not
  // shown.
  if (state.kind() != Case::running) return std::string(noValueText);
  return formatUptime(seconds);
}

std::string spkiText(const AgentAppModel& appModel) {
  return appModel.spkiSHA256Text();
}

std::string rootCAPathText() {
  try {
    // No path and a failed lookup end in the same placeholder below; the caller cannot tell them
    // apart.
    if (const auto path = LocalRootCATrust::rootCertificateURL()) return path->string();
  } catch (const std::exception&) {
    // An unreadable folder counts as no file.
  }
  return std::string(noValueText);
}

CertificateCardPresentation CertificateCardPresentation::from(
    const TokenCertificate& certificate, const std::optional<std::string>& selectedID,
    Clock::TimePoint now) {
  CertificateCardPresentation card;
  // The check for a value comes first because dereferencing an empty optional is undefined; with
  // no selection, no card is selected.
  card.selected = selectedID.has_value() && *selectedID == certificate.id;
  card.expired = isCertificateExpired(certificate, now);
  card.validity = card.expired ? StatusBadgeContent{"Expired", StatusBadgeStyle::error}
                               : StatusBadgeContent{"Valid", StatusBadgeStyle::success};
  // Left at its default for a card that is not selected. The button is the reverse: it can be
  // pressed only while the card is not yet the chosen one.
  if (card.selected) card.selection = StatusBadgeContent{"Selected", StatusBadgeStyle::neutral};
  card.buttonText = card.selected ? "Selected for Signing" : "Select for Signing";
  card.buttonEnabled = !card.selected;
  card.details = {
      {"Issuer", certificate.issuer},
      {"Serial", certificate.serialNumber},
      {"Valid From", formatCertificateDate(certificate.validFrom)},
      {"Valid Until", formatCertificateDate(certificate.validUntil)},
      {"SHA-256", certificate.sha256Thumbprint},
      {"Public Key", certificate.publicKeyAlgorithm},
      {"Key Usage", certificate.keyUsage},
  };
  return card;
}

std::vector<std::pair<std::string, std::string>> signResultRows(const SignResult& result) {
  // The length counts Base64 characters, not signature bytes: a 256-byte signature encoded without
  // line breaks shows 344. The algorithm is a fixed text and is not read from the result.
  return {
      {"DTBS Hash", result.dtbsHashHex},
      {"Signature Base64 Length", std::to_string(result.signatureBase64.size())},
      {"Signature Algorithm", "SHA256withRSA"},
      {"Duration", std::to_string(result.executionTimeMs) + " ms"},
  };
}

std::vector<std::string> signTraceLines(const SignResult& result) {
  std::vector<std::string> lines;
  lines.reserve(result.pkcs11Traces.size());
  // One line for each trace, in the order the result holds them; no traces give an empty list.
  for (const PKCS11OperationTrace& trace : result.pkcs11Traces) {
    lines.push_back(trace.operation + ": " + trace.formattedCode());
  }
  return lines;
}

LogLevelAppearance LogLevelAppearance::from(AgentLogLevel level) {
  switch (level) {
    case AgentLogLevel::info:
      return {"info.circle", StatusBadgeStyle::neutral};
    case AgentLogLevel::success:
      return {"checkmark.circle", StatusBadgeStyle::success};
    case AgentLogLevel::warning:
      return {"exclamationmark.triangle", StatusBadgeStyle::warning};
    case AgentLogLevel::error:
      return {"xmark.octagon", StatusBadgeStyle::error};
  }
  // An unknown level falls back to the plain info look, unlike the status badges, which fall back
  // to error.
  return {"info.circle", StatusBadgeStyle::neutral};
}

std::vector<NotificationSwitchRow> NotificationSwitchRow::rows(bool masterSwitchOn) {
  using Field = NotificationSwitchRow::Field;
  // The master switch stays operable whatever its own value, otherwise it could not be turned on
  // again. The other four follow it.
  return {
      {Field::enabled, "Enable notifications", true},
      {Field::serverEvents, "Notify on server events", masterSwitchOn},
      {Field::tokenEvents, "Notify on token events", masterSwitchOn},
      {Field::signingEvents, "Notify on signing events", masterSwitchOn},
      {Field::errorsOnly, "Notify on errors only", masterSwitchOn},
  };
}

}  // namespace velkor
