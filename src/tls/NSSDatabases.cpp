#include "tls/NSSDatabases.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "core/util/AgentPaths.h"
#include "core/util/TextTrim.h"
#include "tls/ChildProcess.h"
#include "tls/LocalRootCATrust.h"
#include "tls/PrivilegedShell.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view certutilMissingDetail =
    "certutil was not found; install it (Debian/Ubuntu: sudo apt-get install libnss3-tools, "
    "Fedora: sudo dnf install nss-tools, Arch: sudo pacman -S nss) and restart the agent";

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// "~/x" for a folder under the home folder, the full path otherwise.
std::string displayPath(const fs::path& path, const fs::path& home) {
  const auto relative = path.lexically_relative(home);
  if (!relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
  return path.string();
}

// The profile folders a profiles.ini names ([Profile*] sections with Path=, relative to the
// Firefox folder unless IsRelative=0).
std::vector<fs::path> profilesListedIn(const fs::path& firefoxFolder) {
  std::ifstream in(firefoxFolder / "profiles.ini");
  std::vector<fs::path> profiles;
  bool inProfile = false;
  bool relative = true;
  std::string path;
  auto finishSection = [&] {
    if (inProfile && !path.empty()) {
      profiles.push_back(relative ? firefoxFolder / path : fs::path(path));
    }
    inProfile = false;
    relative = true;
    path.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    const std::string text(trimWhitespaceAndNewlines(line));
    if (text.starts_with('[')) {
      finishSection();
      inProfile = text.starts_with("[Profile");
    } else if (text.starts_with("Path=")) {
      path = text.substr(5);
    } else if (text.starts_with("IsRelative=")) {
      relative = text.substr(11) != "0";
    }
  }
  finishSection();
  return profiles;
}

struct FirefoxFolder {
  fs::path folder;
  std::string label;  // "Firefox", "Firefox snap", ...
};

std::string firstLine(const std::string& text) {
  const std::string trimmed(trimWhitespaceAndNewlines(text));
  const auto end = trimmed.find('\n');
  return trimmed.substr(0, end);
}

std::string addCommand(const NSSDatabase& database, std::string_view nickname,
                       const fs::path& rootFile) {
  return "certutil -d " + shellQuote(database.certutilName()) + " -A -t \"C,,\" -n " +
         shellQuote(nickname) + " -i " + shellQuote(rootFile.string());
}

// Every certificate certutil lists under `nickname`, as DER.
std::vector<std::vector<std::uint8_t>> certificatesNamed(const NSSDatabase& database,
                                                         std::string_view nickname) {
  const auto listed = runChildProcess(
      {"certutil", "-d", database.certutilName(), "-L", "-n", std::string(nickname), "-a"});
  std::vector<std::vector<std::uint8_t>> certificates;
  if (!listed.succeeded()) return certificates;
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::string_view rest = listed.output;
  for (auto at = rest.find(end); at != std::string_view::npos; at = rest.find(end)) {
    try {
      certificates.push_back(
          LocalRootCATrust::pemDecode("CERTIFICATE", rest.substr(0, at + end.size())));
    } catch (const std::exception&) {
      // Not ours to judge: the check below decides.
    }
    rest.remove_prefix(at + end.size());
  }
  return certificates;
}

ChildProcessResult verifyForTLSServers(const NSSDatabase& database, std::string_view nickname) {
  return runChildProcess(
      {"certutil", "-d", database.certutilName(), "-V", "-u", "L", "-n", std::string(nickname)});
}

}  // namespace

std::string NSSDatabase::certutilName() const {
  if (!isFile(directory / "cert9.db") && isFile(directory / "cert8.db")) {
    return "dbm:" + directory.string();
  }
  return "sql:" + directory.string();
}

bool NSSDatabase::exists() const {
  return isFile(directory / "cert9.db") || isFile(directory / "cert8.db");
}

std::vector<NSSDatabase> findUserNSSDatabases(const fs::path& home, const fs::path& configHome) {
  std::vector<NSSDatabase> databases;
  std::set<fs::path> seen;
  auto add = [&](std::string name, const fs::path& directory, bool create) {
    std::error_code error;
    fs::path key = fs::weakly_canonical(directory, error);
    if (error) key = directory.lexically_normal();
    if (!seen.insert(key).second) return;
    databases.push_back(NSSDatabase{std::move(name), directory, create});
  };

  const fs::path chromium = home / ".pki" / "nssdb";
  add("Chromium (" + displayPath(chromium, home) + ")", chromium, true);
  if (isFolder(home / "snap" / "chromium" / "current")) {
    const fs::path snap = home / "snap" / "chromium" / "current" / ".pki" / "nssdb";
    add("Chromium snap (" + displayPath(snap, home) + ")", snap, true);
  }

  const std::vector<FirefoxFolder> firefoxFolders = {
      {home / ".mozilla" / "firefox", "Firefox"},
      {configHome / "mozilla" / "firefox", "Firefox"},
      {home / "snap" / "firefox" / "common" / ".mozilla" / "firefox", "Firefox snap"},
      {home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox", "Firefox flatpak"},
  };
  for (const auto& [folder, label] : firefoxFolders) {
    if (!isFolder(folder)) continue;
    std::vector<fs::path> profiles;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_directory(error)) profiles.push_back(entry.path());
    }
    std::sort(profiles.begin(), profiles.end());
    for (const auto& listed : profilesListedIn(folder)) profiles.push_back(listed);
    for (const auto& profile : profiles) {
      NSSDatabase candidate{label + " profile " + profile.filename().string(), profile, false};
      if (candidate.exists()) add(candidate.name, profile, false);
    }
  }
  return databases;
}

std::vector<NSSDatabase> findUserNSSDatabases() {
  const fs::path home = homeDirectory();
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  return findUserNSSDatabases(
      home, configHome != nullptr && *configHome == '/' ? fs::path(configHome) : home / ".config");
}

NSSTrustOutcome trustRootInNSSDatabase(const NSSDatabase& database,
                                       const std::vector<std::uint8_t>& der,
                                       std::string_view nickname, const fs::path& rootFile) {
  NSSTrustOutcome outcome;
  TrustStoreResult& result = outcome.result;
  result.name = database.name;
  result.location = database.directory;
  const std::string fix = addCommand(database, nickname, rootFile);

  if (!database.exists() && database.createWhenMissing) {
    try {
      ensurePrivateDirectory(database.directory);
    } catch (const fs::filesystem_error& error) {
      result.detail = std::string(error.what()) + "; create the folder and run: certutil -d " +
                      shellQuote(database.certutilName()) + " -N --empty-password";
      return outcome;
    }
    const auto created =
        runChildProcess({"certutil", "-d", database.certutilName(), "-N", "--empty-password"});
    if (!created.started) {
      result.detail = certutilMissingDetail;
      return outcome;
    }
    if (!created.succeeded()) {
      result.detail = "certutil could not create the database: " + firstLine(created.output) +
                      "; run: certutil -d " + shellQuote(database.certutilName()) +
                      " -N --empty-password";
      return outcome;
    }
  }

  // Already there and accepted: nothing is written, so a browser using it sees no change.
  auto verified = verifyForTLSServers(database, nickname);
  if (!verified.started) {
    result.detail = certutilMissingDetail;
    return outcome;
  }
  if (verified.succeeded()) {
    for (const auto& present : certificatesNamed(database, nickname)) {
      if (present == der) {
        result.trusted = true;
        return outcome;
      }
    }
  }

  const auto added = runChildProcess(
      {"certutil", "-d", database.certutilName(), "-A", "-t", "C,,", "-n", std::string(nickname)},
      std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  if (!added.succeeded()) {
    result.detail = "certutil could not add the root CA: " + firstLine(added.output) +
                    "; close the browser and run: " + fix;
    return outcome;
  }
  outcome.added = true;
  verified = verifyForTLSServers(database, nickname);
  if (!verified.succeeded()) {
    result.detail =
        "certutil does not accept the root CA for TLS servers: " + firstLine(verified.output) +
        "; run: " + fix;
    return outcome;
  }
  result.trusted = true;
  return outcome;
}

}  // namespace velkor
