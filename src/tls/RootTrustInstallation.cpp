/*
 * Puts the agent's root certificate into the user's NSS databases and, when OpenSSL's default
 * store does not trust it yet, into the system store with administrator rights. Store failures
 * become entries in the returned list instead of ending the pass. The full pass loads or creates
 * the root first, reads the certificate file back, works through the user databases and ends with
 * the system store. The single-database path starts from the stored PEM and reports a missing root
 * as a result.
 */
#include <exception>
#include <optional>
#include <system_error>

#include "tls/LocalRootCATrust.h"
#include "tls/NSSDatabases.h"
#include "tls/SystemTrust.h"
#include "tls/TLSFiles.h"

namespace velkor::LocalRootCATrust {

namespace fs = std::filesystem;

namespace {

// The root in every NSS database of the user; a database that fails is reported on its own and
// never stops the others.
std::vector<NSSTrustOutcome> trustRootInUserDatabases(const std::vector<std::uint8_t>& der,
                                                      const fs::path& rootFile) {
  // Checked once before any database is touched, so bytes that are no certificate throw here
  // instead of giving one failure per database.
  if (!openssl::parseCertificateDER(der)) {
    throw CertificateStoreError::generationFailed("Could not create X509 certificate for root CA");
  }
  std::vector<NSSDatabase> databases;
  try {
    databases = findUserNSSDatabases();
  } catch (const fs::filesystem_error& error) {
    // A failed search still yields one untrusted entry, so the caller has something to report; a
    // search that finds no database yields an empty list.
    NSSTrustOutcome outcome;
    outcome.result.name = "User certificate stores";
    outcome.result.detail = std::string(error.what()) + "; set HOME and restart the agent";
    return {outcome};
  }
  std::vector<NSSTrustOutcome> outcomes;
  for (const auto& database : databases) {
    outcomes.push_back(trustRootInNSSDatabase(database, der, rootCommonName, rootFile));
  }
  return outcomes;
}

}  // namespace

// Covers only the user's NSS databases and logs nothing. The path handed on is that of the root
// file in tlsDirectory(), whatever `der` holds.
std::vector<TrustStoreResult> installRootCertificateToCertificateStores(
    const std::vector<std::uint8_t>& der) {
  std::vector<TrustStoreResult> results;
  for (auto& outcome : trustRootInUserDatabases(der, tlsDirectory() / rootCertificateFileName)) {
    results.push_back(std::move(outcome.result));
  }
  return results;
}

std::vector<TrustStoreResult> ensureInstalled(const TrustEventLog& eventLog, const Clock& clock,
                                              const SystemTrustInstall& install) {
  auto report = [&eventLog](AgentLogLevel level, const std::string& text) {
    // Calling an empty std::function throws, so this test lets a caller pass no log.
    if (eventLog) eventLog(level, text);
  };
  const fs::path directory = tlsDirectory();
  const fs::path certificateURL = directory / rootCertificateFileName;
  // Loading the root creates a missing one, brings one of an earlier profile up to date and
  // refuses a key that is not the root's, so only the root the server will chain to is trusted.
  const bool existed = fs::exists(certificateURL);
  // `existed` has to be taken before this call, which may write the file; taken afterwards, a new
  // root would never be logged as generated.
  loadSigningMaterial(clock);
  if (!existed) report(AgentLogLevel::info, "Generated " + std::string(rootCommonName));
  const auto der = pemDecode("CERTIFICATE", readUTF8File(certificateURL));

  std::vector<TrustStoreResult> results;
  for (auto& outcome : trustRootInUserDatabases(der, certificateURL)) {
    // A database that trusted the root already gets no log line, but its result still goes into
    // the list.
    if (!outcome.result.trusted) {
      report(AgentLogLevel::warning, "Could not trust the Local Root CA in " + outcome.result.name +
                                         ": " + outcome.result.detail);
    } else if (outcome.added) {
      report(AgentLogLevel::info, "Local Root CA trusted in " + outcome.result.name);
    }
    results.push_back(std::move(outcome.result));
  }

  // Asked first, so that a root the system already trusts raises no administrator prompt.
  if (!isCertificateTrustedForSSL(certificateURL)) {
    if (const PrivilegedRun installed = installSystemTrustWithPrivileges(certificateURL, install)) {
      report(AgentLogLevel::info, "Local Root CA trusted system-wide for SSL");
    } else {
      report(AgentLogLevel::warning,
             "Could not install system-wide root trust automatically — run "
             "scripts/verify_agent_tls.sh or trust the root CA manually (" +
                 installed.failure + ")");
    }
  }
  // Worked out afresh after the attempt, so the entry shows the store's present state.
  results.push_back(systemTrustStoreResult(certificateURL, install));
  return results;
}

std::vector<TrustStoreResult> ensureInstalled(const TrustEventLog& eventLog, const Clock& clock) {
  return ensureInstalled(eventLog, clock, SystemTrustInstall::forThisMachine());
}

// A filesystem error while reading the PEM, and any standard exception while decoding it, come
// back as an untrusted result with the reason in its detail.
TrustStoreResult trustRootInDatabase(const std::string& name, const fs::path& directory) {
  // Made when missing, as the start-up makes Chromium's shared database.
  const NSSDatabase database{name, directory, true};
  std::optional<std::string> pem;
  try {
    pem = rootCertificatePEM();
  } catch (const fs::filesystem_error& error) {
    return {name, directory, false, std::string(error.what()) + "; restart the agent"};
  }
  if (!pem) {
    return {name, directory, false, "The agent has no root CA yet; restart the agent"};
  }
  std::vector<std::uint8_t> der;
  try {
    der = pemDecode("CERTIFICATE", *pem);
  } catch (const std::exception& error) {
    return {name, directory, false, std::string(error.what()) + "; restart the agent"};
  }
  return trustRootInNSSDatabase(database, der, rootCommonName,
                                tlsDirectory() / rootCertificateFileName)
      .result;
}

}  // namespace velkor::LocalRootCATrust
