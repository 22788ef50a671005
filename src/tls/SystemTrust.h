#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Clock.h"
#include "tls/PrivilegedShell.h"
#include "tls/TrustStoreResult.h"

namespace velkor {

// Where a distribution takes extra trust anchors from, and the command that rebuilds its bundle.
struct SystemTrustLayout {
  std::string distribution;                // "Debian/Ubuntu", "Fedora", "Arch"
  std::filesystem::path anchorDirectory;   // e.g. /usr/local/share/ca-certificates
  std::vector<std::string> updateCommand;  // program (absolute) and arguments

  std::filesystem::path anchorFile() const;  // the root's copy in anchorDirectory
};

// The layout of this machine, by the update tool and anchor folder it has; nothing when none of
// the known ones is present.
std::optional<SystemTrustLayout> detectSystemTrustLayout();

// The shell command that copies `rootCertificate` into the anchor folder and runs the update
// command, each path and argument single-quoted.
std::string systemTrustInstallCommand(const std::filesystem::path& rootCertificate,
                                      const SystemTrustLayout& layout);

// The bundle file OpenSSL trusts by default (SSL_CERT_FILE when set).
std::filesystem::path defaultTrustBundle();

// How the privileged system-wide step is done: on this machine, or in a test's sandbox.
struct SystemTrustInstall {
  std::optional<SystemTrustLayout> layout;
  Elevation elevation = Elevation::refused;

  static SystemTrustInstall forThisMachine();
};

// The result for the system store, with the command to run when it does not trust the root.
TrustStoreResult systemTrustStoreResult(const std::filesystem::path& rootCertificate,
                                        const SystemTrustInstall& install);

namespace LocalRootCATrust {

// Copies the root into the system store with administrator rights and checks the store again;
// fails, saying why, when the store still does not trust the root.
PrivilegedRun installSystemTrustWithPrivileges(const std::filesystem::path& rootCertURL,
                                               const SystemTrustInstall& install);

std::vector<TrustStoreResult> ensureInstalled(const TrustEventLog& eventLog, const Clock& clock,
                                              const SystemTrustInstall& install);

}  // namespace LocalRootCATrust

}  // namespace velkor
