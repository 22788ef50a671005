#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/AsyncTask.h"
#include "core/token/PKCS11Manager.h"
#include "tls/NSSDatabases.h"
#include "tls/TrustStoreResult.h"

namespace velkor {

class AgentAppModel;

// One place the agent depends on, as the diagnostics view shows it.
struct DiagnosticsRow {
  std::string key;    // stable identifier: "trust.0", "module", "slots", "port", ...
  std::string place;  // what was checked, for the reader
  bool ok = false;
  std::string value;  // what was found
  std::string fix;    // what to run or do when not ok; may be empty
  // A certificate store that "Trust Now" fixes at once (AgentAppModel::trustStoreNow): an NSS
  // database that does not trust the root, one made after the start among them.
  std::optional<TrustStoreResult> trustNow = std::nullopt;

  bool operator==(const DiagnosticsRow&) const = default;
};

// The facts gathered from the model and the module at one moment.
struct AgentDiagnosticsFacts {
  std::vector<TrustStoreResult> trustResults;
  // The user's NSS databases as they are now (browser profiles made since the start included).
  std::vector<NSSDatabase> nssDatabases;
  std::string modulePath;
  // The provider's name and how the module was chosen; left out of the row when empty.
  std::string moduleName;
  std::string moduleRule;
  // The module's answer, or the error that stopped loading it.
  std::optional<PKCS11ModuleReport> module;
  std::string moduleError;
  std::uint16_t port = 0;
  std::string serverURL;
  std::optional<std::string> certificatePin;
  std::optional<bool> hostsEntryPresent;
  std::string hostsFile;
  std::string hostEntryLine;
};

// What the diagnostics view shows and copies. Rows in a fixed order: one per trust store, one per
// NSS database found since (a browser profile made after the start), the module, its slots, the
// token's mechanisms, the port, the certificate pin, the hosts entry.
class AgentDiagnostics {
 public:
  static std::vector<DiagnosticsRow> rowsFrom(const AgentDiagnosticsFacts& facts);

  // The rows as plain text for the clipboard, with every PIN, ticket and bearer credential
  // redacted and `homeFolder` written as "~", so the report can be pasted into a support request.
  static std::string reportText(const std::vector<DiagnosticsRow>& rows,
                                const std::filesystem::path& homeFolder);
  // The same for the user's own home folder.
  static std::string reportText(const std::vector<DiagnosticsRow>& rows);

  // Gathers the facts: the model's fields on the main thread, the module and the hosts file on
  // the model's background work (a busy token never holds the caller up). `done` runs on the
  // main thread unless `alive` says its owner went away meanwhile.
  static AsyncTask gather(AgentAppModel& model, std::function<bool()> alive,
                          std::function<void(AgentDiagnosticsFacts)> done);
};

}  // namespace velkor
