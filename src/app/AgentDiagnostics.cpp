#include "app/AgentDiagnostics.h"

#include <QPointer>
#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "BuildConfig.h"
#include "app/AgentAppModel.h"
#include "core/log/AgentEventLog.h"
#include "core/token/PKCS11Provider.h"
#include "core/util/AgentPaths.h"
#include "tls/HostsFileManager.h"

namespace velkor {

namespace {

constexpr const char* kNone = "\u2014";

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string slotList(const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> parts;
  for (const auto id : ids) parts.push_back(std::to_string(id));
  return joined(parts, ", ");
}

// The event log's redaction (PINs, tickets, bearer credentials, key handles) plus compact
// JWS-shaped tokens, which a ticket is even when no field name announces it.
// Debug mode keeps long lines (a token's list of mechanisms) whole.
const AgentEventLog& reportRedactor() {
  static const std::unique_ptr<AgentEventLog> redactor = [] {
    auto patterns = AgentEventLog::defaultSensitivePatterns();
    patterns.push_back(R"re(eyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)re");
    auto log = std::make_unique<AgentEventLog>(SystemClock::shared(), std::move(patterns));
    log->setDebugMode(true);
    return log;
  }();
  return *redactor;
}

// Writes the home folder as "~" wherever it stands as a whole path component ("/home/al/x" and
// "/home/al", not "/home/alice").
std::string withoutHomeFolder(const std::string& text, const std::string& home) {
  if (home.size() <= 1) return text;
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const char next = end < text.size() ? text[end] : '\0';
    if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '-' ||
        next == '.') {
      continue;
    }
    result.append(text, from, at - from);
    result += "~";
    from = end;
    at = end - 1;
  }
  result.append(text, from, std::string::npos);
  return result;
}

}  // namespace

std::vector<DiagnosticsRow> AgentDiagnostics::rowsFrom(const AgentDiagnosticsFacts& facts) {
  std::vector<DiagnosticsRow> rows;

  if (facts.trustResults.empty()) {
    rows.push_back({"trust", "Root CA trust", false, "Not checked yet",
                    "The trust step runs when the agent starts; restart the agent"});
  }
  auto isNSSDatabase = [&](const std::filesystem::path& location) {
    return std::any_of(facts.nssDatabases.begin(), facts.nssDatabases.end(),
                       [&](const auto& database) { return database.directory == location; });
  };
  for (std::size_t i = 0; i < facts.trustResults.size(); ++i) {
    const auto& result = facts.trustResults[i];
    DiagnosticsRow row{"trust." + std::to_string(i), "Root CA trust: " + result.name,
                       result.trusted,
                       std::string(result.trusted ? "Trusted" : "Not trusted") + " (" +
                           result.location.string() + ")",
                       result.trusted ? "" : result.detail};
    if (!result.trusted && isNSSDatabase(result.location)) {
      row.trustNow = TrustStoreResult{result.name, result.location, false, ""};
    }
    rows.push_back(std::move(row));
  }
  std::size_t found = 0;
  for (const auto& database : facts.nssDatabases) {
    const bool known =
        std::any_of(facts.trustResults.begin(), facts.trustResults.end(),
                    [&](const auto& result) { return result.location == database.directory; });
    if (known || !database.exists() || facts.trustResults.empty()) continue;
    DiagnosticsRow row{"trust.new." + std::to_string(found++), "Root CA trust: " + database.name,
                       false, "Not trusted (" + database.directory.string() + ")",
                       "Found after the agent started; Trust Now adds the root, or restart the "
                       "agent"};
    row.trustNow = TrustStoreResult{database.name, database.directory, false, ""};
    rows.push_back(std::move(row));
  }

  std::string chosen;
  if (!facts.moduleName.empty() || !facts.moduleRule.empty()) {
    chosen = " (" + facts.moduleName +
             (facts.moduleName.empty() || facts.moduleRule.empty() ? "" : "; ") + facts.moduleRule +
             ")";
  }
  if (facts.module) {
    rows.push_back(
        {"module", "PKCS#11 module", true, facts.modulePath + " \u2014 loaded" + chosen, ""});
    const auto& module = *facts.module;
    const bool hasToken = !module.tokenSlots.empty();
    std::string slotText =
        module.slotIDs.empty() ? "No slots" : "Slots " + slotList(module.slotIDs);
    slotText += hasToken ? "; token in slot " + slotList(module.tokenSlots) : "; no token";
    rows.push_back({"slots", "PKCS#11 slots", hasToken, slotText,
                    hasToken ? "" : "Insert the token (or connect its reader)"});
    const bool rsa = std::find(module.tokenMechanisms.begin(), module.tokenMechanisms.end(),
                               "CKM_RSA_PKCS") != module.tokenMechanisms.end();
    rows.push_back({"mechanisms", "Token mechanisms", rsa,
                    module.tokenMechanisms.empty() ? kNone : joined(module.tokenMechanisms, ", "),
                    rsa ? ""
                        : (hasToken ? "The token does not offer CKM_RSA_PKCS, which signing needs"
                                    : "Insert the token")});
  } else {
    rows.push_back({"module", "PKCS#11 module", false,
                    facts.modulePath + chosen + " \u2014 " + facts.moduleError,
                    "Choose a module under Token Status \u2192 Change\u2026, install the token's "
                    "module there, or point " +
                        std::string(PKCS11Provider::moduleVariable) + " at it"});
    rows.push_back({"slots", "PKCS#11 slots", false, kNone, "The module must load first"});
    rows.push_back({"mechanisms", "Token mechanisms", false, kNone, "The module must load first"});
  }

  const bool running = !facts.serverURL.empty();
  rows.push_back({"port", "HTTPS port", running,
                  std::to_string(facts.port) + (running ? " (" + facts.serverURL + ")" : ""),
                  running ? "" : "The server is not running; start it under Service Control"});
  rows.push_back({"pin", "Certificate pin (TLS SPKI SHA-256)", facts.certificatePin.has_value(),
                  facts.certificatePin.value_or(kNone),
                  facts.certificatePin ? "" : "No TLS identity yet; restart the server"});

  if (!facts.hostsEntryPresent) {
    rows.push_back(
        {"hosts", "Hosts entry", false, facts.hostsFile + " is not readable",
         "Make " + facts.hostsFile + " readable, or add this line: " + facts.hostEntryLine});
  } else if (*facts.hostsEntryPresent) {
    rows.push_back({"hosts", "Hosts entry", true,
                    std::string(build::agentHostName) + " in " + facts.hostsFile, ""});
  } else {
    rows.push_back({"hosts", "Hosts entry", false,
                    std::string(build::agentHostName) + " missing from " + facts.hostsFile,
                    "Run as administrator: " + HostsFileManager::hostsAppendCommand(
                                                   facts.hostEntryLine, facts.hostsFile)});
  }
  return rows;
}

std::string AgentDiagnostics::reportText(const std::vector<DiagnosticsRow>& rows,
                                         const std::filesystem::path& homeFolder) {
  std::string text = std::string("Velkor Agent diagnostics\nVersion ") + build::agentVersion +
                     " (" + std::to_string(build::buildNumber) + ")\n";
  for (const auto& row : rows) {
    text += std::string(row.ok ? "[OK]   " : "[FAIL] ") + row.place + ": " + row.value + "\n";
    if (!row.fix.empty()) text += "       Fix: " + row.fix + "\n";
  }
  // Line by line, so that one line's redaction cannot reach into the next.
  std::string redacted;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    redacted += reportRedactor().sanitize(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  std::string home = homeFolder.string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return withoutHomeFolder(redacted, home);
}

std::string AgentDiagnostics::reportText(const std::vector<DiagnosticsRow>& rows) {
  std::filesystem::path home;
  try {
    home = homeDirectory();
  } catch (const std::filesystem::filesystem_error&) {
    home.clear();  // nothing to hide
  }
  return reportText(rows, home);
}

AsyncTask AgentDiagnostics::gather(AgentAppModel& model, std::function<bool()> alive,
                                   std::function<void(AgentDiagnosticsFacts)> done) {
  QPointer<AgentAppModel> guard(&model);
  AgentDiagnosticsFacts facts;
  facts.trustResults = model.trustResults();
  facts.port = model.configuration().port;
  if (model.isServerRunning()) facts.serverURL = model.serverBaseURL();
  if (model.certificateStore()) facts.certificatePin = model.certificateStore()->spkiSHA256Hex;
  facts.hostEntryLine = HostsFileManager::hostEntryLine();

  PKCS11Manager& manager = model.token();
  struct Background {
    std::vector<NSSDatabase> nssDatabases;
    std::optional<PKCS11ModuleReport> module;
    std::string moduleError;
    std::string modulePath;
    std::optional<bool> hostsEntryPresent;
    std::string hostsFile;
  };
  Background found = co_await model.backgroundWork().run([&manager] {
    Background result;
    try {
      result.nssDatabases = findUserNSSDatabases();
    } catch (const std::filesystem::filesystem_error&) {
      // No home folder: the trust rows already say what the start-up found.
    }
    result.modulePath = manager.provider().libraryPath;
    try {
      result.module = manager.moduleReport();
    } catch (const std::exception& error) {
      result.moduleError = error.what();
    }
    result.hostsFile = HostsFileManager::hostsFilePath().string();
    result.hostsEntryPresent = HostsFileManager::hasHostEntry();
    return result;
  });
  if (!guard || !alive()) co_return;
  facts.nssDatabases = std::move(found.nssDatabases);
  facts.module = std::move(found.module);
  facts.moduleError = std::move(found.moduleError);
  facts.modulePath = std::move(found.modulePath);
  facts.moduleName = model.tokenModule().provider.name;
  facts.moduleRule = std::string(describe(model.tokenModule().rule));
  facts.hostsEntryPresent = found.hostsEntryPresent;
  facts.hostsFile = std::move(found.hostsFile);
  done(std::move(facts));
}

}  // namespace velkor
