#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tls/TrustStoreResult.h"

namespace velkor {

// One NSS certificate database of the user (a browser profile or the shared Chromium one).
struct NSSDatabase {
  std::string name;  // for the user: "Chromium (~/.pki/nssdb)", "Firefox profile abc.default"
  std::filesystem::path directory;
  bool createWhenMissing = false;  // made empty, as a browser would, when it has no files yet

  // "sql:<folder>" for cert9.db (and for a new database), "dbm:<folder>" for a lone cert8.db.
  std::string certutilName() const;
  bool exists() const;
};

// Every NSS database of the user: the shared Chromium one (~/.pki/nssdb, always, created when
// missing), Snap Chromium's when Snap Chromium is installed, and each Firefox profile holding a
// database in the classic, XDG, Snap and Flatpak folders, including profiles that only their
// profiles.ini names. Each folder once, in that order.
std::vector<NSSDatabase> findUserNSSDatabases(const std::filesystem::path& home,
                                              const std::filesystem::path& configHome);

// The same for this user: HOME (or the passwd entry) and XDG_CONFIG_HOME (default ~/.config).
std::vector<NSSDatabase> findUserNSSDatabases();

struct NSSTrustOutcome {
  TrustStoreResult result;
  bool added = false;  // the database was changed (false when the root was already trusted)
};

// Makes `database` hold the certificate `der` under `nickname` with trust "C,," and then asks
// certutil whether it accepts the certificate as a TLS server CA (-V -u L). A root already there
// and accepted is left untouched. Failures end up in the result, with what to run in `detail`;
// `rootFile` is the certificate file named in those commands.
NSSTrustOutcome trustRootInNSSDatabase(const NSSDatabase& database,
                                       const std::vector<std::uint8_t>& der,
                                       std::string_view nickname,
                                       const std::filesystem::path& rootFile);

}  // namespace velkor
