#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/PKCS11ModuleLoading.h"
#include "core/token/PKCS11Provider.h"

namespace velkor {

// Which rule chose the module the agent uses.
enum class PKCS11ModuleRule {
  commandLine,      // --module PATH, for this run
  environment,      // VELKOR_PKCS11_MODULE
  remembered,       // the choice kept in the agent's settings
  vendorDefault,    // the vendor's module at its default path
  automaticToken,   // the first module p11-kit registers that has a token present
  automaticOpenSC,  // OpenSC's registered module, waiting for a card
  dashboard,        // chosen in the dashboard during this run
  demoToken,        // the SoftHSM demo token, when asked for
  none,             // nothing found: the vendor's path, which reports the missing module
};

// How the rule reads in the log ("chosen by: …"), the dashboard and diagnostics: "remembered
// choice".
std::string_view describe(PKCS11ModuleRule rule);

// The module in use and how it was chosen.
struct PKCS11ModuleChoice {
  PKCS11Provider provider;
  PKCS11ModuleRule rule = PKCS11ModuleRule::none;
  // Things the user should know about the choice (a remembered value that could not be used).
  std::vector<std::string> warnings;

  // The log line that says which rule chose which module.
  std::string logLine() const;

  bool operator==(const PKCS11ModuleChoice&) const = default;
};

// What the start-order rule reads. Every source is given, so the order can be tested without
// touching the machine.
struct PKCS11ModuleSources {
  std::optional<std::string> commandLinePath;
  // VELKOR_PKCS11_MODULE and VELKOR_PKCS11_PROVIDER, each absent when unset or empty.
  std::optional<std::string> environmentPath;
  std::optional<std::string> environmentProviderName;
  // The remembered path; `rememberedProblem` says why a stored value cannot be used.
  std::optional<std::string> rememberedPath;
  std::optional<std::string> rememberedProblem;
  PKCS11Provider vendorDefault = AKISProvider::provider();
  std::function<bool(const std::string&)> fileExists;
  // p11-kit's registered modules without the trust-policy ones (tokenPKCS11Modules).
  std::function<std::vector<RegisteredPKCS11Module>()> registeredModules;
  std::function<PKCS11ModuleProbe(const std::string&)> probe;
  // The demo token when it was asked for (--demo-token): its provider, or nothing when it cannot
  // be made. Empty when not asked for.
  std::function<std::optional<PKCS11Provider>()> demoToken;

  // The process's own: the environment, the files, p11-kit and probePKCS11Module. The remembered
  // value and the command line are left to the caller.
  static PKCS11ModuleSources system();
};

// The start order: the command line, VELKOR_PKCS11_MODULE, the remembered choice (when its file
// exists), the vendor's module (when its file exists), the demo token when asked for, then among
// p11-kit's registered modules the first with a token present, else OpenSC's, else `none` with
// the vendor's path (loading it then reports the missing module). Registered modules are probed
// only when every earlier rule found nothing.
PKCS11ModuleChoice choosePKCS11Module(const PKCS11ModuleSources& sources);

// A module the user can choose in the dashboard.
struct PKCS11ModuleOption {
  std::string name;
  std::string path;
  bool vendorDefault = false;

  bool operator==(const PKCS11ModuleOption&) const = default;
};

// What the dashboard offers: the registered modules (trust-policy ones left out), then the
// vendor's module when it is installed and not registered already.
std::vector<PKCS11ModuleOption> offeredPKCS11Modules(
    const std::vector<RegisteredPKCS11Module>& registered, const PKCS11Provider& vendorDefault,
    bool vendorDefaultInstalled);

// What `velkor-agent --list-modules` prints: the registered modules, the vendor's default and the
// remembered choice, each probed (loads? token present?), then the module the start order picks.
std::string pkcs11ModuleListing(const PKCS11ModuleSources& sources);

// The name shown for a module file: p11-kit's name when the file is registered, else the file's
// name without its extension (the vendor's name for the vendor's path).
std::string providerNameForModule(const std::string& path,
                                  const std::vector<RegisteredPKCS11Module>& registered,
                                  const PKCS11Provider& vendorDefault = AKISProvider::provider());

}  // namespace velkor
