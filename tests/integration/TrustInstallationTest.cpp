// The trust step against real NSS databases (certutil) in a sandboxed home folder, and the
// system-wide step with a sandboxed anchor folder and a recording update command.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/TrustSandbox.h"
#include "fixtures/X509TestSupport.h"
#include "tls/ChildProcess.h"
#include "tls/LocalRootCATrust.h"
#include "tls/SystemTrust.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::TrustSandbox;
using ::testing::HasSubstr;

// The step stores the root under this nickname in each NSS database, and the tests hand it to
// certutil to find the root again. It has to match the step's own text exactly, or every lookup by
// name fails.
const std::string nickname = "Velkor Agent Local Root CA";
const std::string systemFailurePrefix =
    "Could not install system-wide root trust automatically — run scripts/verify_agent_tls.sh or "
    "trust the root CA manually";
// The tests' own machine layout is none, so that nothing system-wide runs.
const std::string systemFailureText =
    systemFailurePrefix +
    " (no system trust store this agent can update: none of update-ca-certificates, "
    "update-ca-trust or trust is here)";

// Nothing system-wide may run in these tests unless a case installs its own layout.
const SystemTrustInstall noSystemInstall{std::nullopt, Elevation::refused};

// What one run of the step reported. The results follow the order of the step's own list, with the
// system store at the end, so tests use front() for Chromium and back() for the system store.
struct TrustRun {
  std::vector<TrustStoreResult> results;
  std::vector<std::string> log;
  std::vector<AgentLogLevel> levels;  // of each line of `log`
};

// Runs the step with the sandbox's clock and keeps what it returns and logs. With the default
// install there is neither a layout nor elevation, so the system store fails and adds one warning
// text as the last log line; a test that wants it to succeed passes its own install.
TrustRun ensureInstalled(TrustSandbox& sandbox,
                         const SystemTrustInstall& install = noSystemInstall) {
  TrustRun run;
  run.results = LocalRootCATrust::ensureInstalled(
      [&run](AgentLogLevel level, const std::string& text) {
        // Text and level are pushed in the same call, so both vectors keep the same length and
        // index i means the same line in each.
        run.log.push_back(text);
        run.levels.push_back(level);
      },
      sandbox.clock, install);
  return run;
}

// Looks a store up by its folder rather than its position, for tests where the order of the
// databases does not matter. The pointer points into run.results, so it is valid only while that
// run lives; it is null when no store has this location, which callers assert before using it.
const TrustStoreResult* findResult(const TrustRun& run, const fs::path& location) {
  for (const auto& result : run.results) {
    if (result.location == location) return &result;
  }
  return nullptr;
}

// The key is the full path, because files in different folders share names such as cert9.db and
// would otherwise overwrite one another in the map. Comparing two maps fails on a missing or extra
// file as well as on a changed value.
std::map<std::string, std::pair<std::uintmax_t, std::string>> snapshotAll(
    const std::vector<fs::path>& folders) {
  std::map<std::string, std::pair<std::uintmax_t, std::string>> all;
  for (const auto& folder : folders) {
    for (auto& [name, identity] : test::snapshot(folder)) {
      all[(folder / name).string()] = identity;
    }
  }
  return all;
}

std::string readAll(const fs::path& path) {
  return test::readText(path);
}

// --- every database of the user ------------------------------------------------------------------

struct ExpectedStore {
  // The name exactly as the step reports it; the expected log lines are built from it too.
  std::string name;
  fs::path folder;
};

class UserDatabasesTest : public ::testing::Test {
 protected:
  // One database in each place a browser keeps one; the Chromium ones are left for the step to
  // create. Returns them in the order the step reports them.
  std::vector<ExpectedStore> makeBrowserDatabases() {
    const fs::path home = sandbox.home();
    // Only the snap's folder is made, not the .pki/nssdb below it. The step has to create that
    // database itself, and it lists the snap only when this folder exists: the test without
    // certutil leaves it out and gets three results.
    fs::create_directories(home / "snap" / "chromium" / "current");
    const fs::path classic = home / ".mozilla" / "firefox";
    const fs::path xdg = sandbox.configHome() / "mozilla" / "firefox";
    const fs::path snap = home / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
    const fs::path flatpak = home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
    test::makeNSSDatabase(classic / "abc.default-release");
    test::makeNSSDatabase(xdg / "xdg1.default");
    test::makeNSSDatabase(snap / "snp.default");
    // The only database in the old format, so it has no cert9.db. It must stay last in the
    // returned list, because a test checks through expected.back() that the step did not convert
    // it.
    test::makeNSSDatabase(flatpak / "flt.default", /*legacy=*/true);
    // Found only through profiles.ini: one nested, one outside the Firefox folder.
    test::makeNSSDatabase(classic / "Profiles" / "nested.work");
    // The space in the folder name checks that neither reading profiles.ini nor calling certutil
    // splits the path.
    const fs::path elsewhere = sandbox.path() / "elsewhere profile";
    test::makeNSSDatabase(elsewhere);
    // The sections cover the forms a reader has to handle: CRLF line ends in Profile1, a relative
    // path and an absolute one, and sections without a Path. Profile0 names a folder that already
    // holds a database directly under the Firefox folder, yet it may appear only once in the
    // results.
    test::writeText(classic / "profiles.ini",
                    "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n\n"
                    "[Profile1]\r\nName=work\r\nIsRelative=1\r\nPath=Profiles/nested.work\r\n\n"
                    "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default-release\n\n"
                    "[Profile2]\nName=other\nIsRelative=0\nPath=" +
                        elsewhere.string() + "\n\n[General]\nStartWithLastProfile=1\n");
    // A profile Firefox never started has no database: nothing to do there.
    fs::create_directories(classic / "fresh.default");
    // The tests compare by index, so this order is part of what is checked: Chromium first, then
    // the classic Firefox folder with its profiles.ini entries, then the XDG, snap and flatpak
    // ones. fresh.default is left out on purpose, since it must not be reported.
    return {
        {"Chromium (~/.pki/nssdb)", home / ".pki" / "nssdb"},
        {"Chromium snap (~/snap/chromium/current/.pki/nssdb)",
         home / "snap" / "chromium" / "current" / ".pki" / "nssdb"},
        {"Firefox profile abc.default-release", classic / "abc.default-release"},
        {"Firefox profile nested.work", classic / "Profiles" / "nested.work"},
        {"Firefox profile elsewhere profile", elsewhere},
        {"Firefox profile xdg1.default", xdg / "xdg1.default"},
        {"Firefox snap profile snp.default", snap / "snp.default"},
        {"Firefox flatpak profile flt.default", flatpak / "flt.default"},
    };
  }

  TrustSandbox sandbox;
};

TEST_F(UserDatabasesTest, EveryDatabaseHoldsTheRootTrustedForTLSServers) {
  const auto expected = makeBrowserDatabases();
  const TrustRun run = ensureInstalled(sandbox);

  // One more than the databases, for the system store. This is an ASSERT because the loop below
  // indexes run.results by the expected positions.
  ASSERT_EQ(run.results.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& result = run.results[i];
    EXPECT_EQ(result.name, expected[i].name);
    EXPECT_EQ(result.location, expected[i].folder);
    EXPECT_TRUE(result.trusted) << result.detail;
    EXPECT_EQ(result.detail, "");
    // NSS trust flags have three fields: TLS, e-mail and object signing. C in the first makes the
    // root a trusted issuer of server certificates, and the two empty fields give it no trust for
    // the other uses.
    EXPECT_EQ(test::nssTrustFlags(expected[i].folder, nickname), "C,,");
    EXPECT_TRUE(test::nssAcceptsForTLSServers(expected[i].folder, nickname));
  }
  // The legacy database stays legacy; the created ones are current.
  EXPECT_FALSE(fs::exists(expected.back().folder / "cert9.db"));
  EXPECT_TRUE(fs::exists(expected[0].folder / "cert9.db"));
  EXPECT_TRUE(fs::exists(expected[1].folder / "cert9.db"));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".mozilla" / "firefox" / "fresh.default" / "cert9.db"));

  // The system store could not be updated here, so its detail has to name the root's file for the
  // user to install it by hand.
  const auto& system = run.results.back();
  EXPECT_EQ(system.name, "System trust store");
  EXPECT_FALSE(system.trusted);
  EXPECT_THAT(system.detail, HasSubstr(sandbox.rootCertificate().string()));

  // The whole log is compared, so an extra, missing or reordered line fails: the root is generated
  // first, then there is one line per database in the order of the results, and the system store
  // comes last.
  std::vector<std::string> expectedLog = {"Generated Velkor Agent Local Root CA"};
  for (const auto& store : expected)
    expectedLog.push_back("Local Root CA trusted in " + store.name);
  expectedLog.push_back(systemFailureText);
  EXPECT_EQ(run.log, expectedLog);
}

TEST_F(UserDatabasesTest, SecondRunChangesNothingAndReportsOnlyTheSystemStore) {
  const auto expected = makeBrowserDatabases();
  const TrustRun first = ensureInstalled(sandbox);
  std::vector<fs::path> folders;
  for (const auto& store : expected) folders.push_back(store.folder);
  // The root's own folder is watched as well, so a second run that writes a new root or key is
  // noticed even if the databases stay the same.
  folders.push_back(sandbox.rootCertificate().parent_path());
  const auto before = snapshotAll(folders);

  const TrustRun second = ensureInstalled(sandbox);
  EXPECT_EQ(snapshotAll(folders), before);
  EXPECT_EQ(second.results, first.results);
  EXPECT_EQ(second.log, std::vector<std::string>{systemFailureText});
}

TEST_F(UserDatabasesTest, RootPresentWithoutTrustIsTrustedAgain) {
  const TrustRun first = ensureInstalled(sandbox);
  const fs::path chromium = sandbox.home() / ".pki" / "nssdb";
  // certutil -M changes only the flags: the root stays in the database but loses its trust. This
  // separates a step that checks trust from one that merely looks for the certificate. The
  // assertion after it proves that the starting point really is untrusted.
  ASSERT_TRUE(runChildProcess(
                  {"certutil", "-M", "-d", "sql:" + chromium.string(), "-n", nickname, "-t", ",,"})
                  .succeeded());
  ASSERT_FALSE(test::nssAcceptsForTLSServers(chromium, nickname));

  const TrustRun second = ensureInstalled(sandbox);
  EXPECT_EQ(test::nssTrustFlags(chromium, nickname), "C,,");
  EXPECT_TRUE(second.results.front().trusted);
  // As the first line of the log, this also shows that no new root was generated: the existing one
  // was trusted again.
  EXPECT_EQ(second.log.front(), "Local Root CA trusted in Chromium (~/.pki/nssdb)");
}

TEST_F(UserDatabasesTest, NewRootAfterTheOldOneWasDeletedIsTrustedToo) {
  ensureInstalled(sandbox);
  const std::string oldRoot = readAll(sandbox.rootCertificate());
  fs::remove(sandbox.rootCertificate());
  sandbox.clock.advance(std::chrono::hours(1));

  const TrustRun run = ensureInstalled(sandbox);
  // Without a really new root the rest of the test would prove nothing, so stop here if the file
  // is unchanged.
  ASSERT_NE(readAll(sandbox.rootCertificate()), oldRoot);
  EXPECT_EQ(run.log.front(), "Generated Velkor Agent Local Root CA");
  EXPECT_TRUE(run.results.front().trusted) << run.results.front().detail;
  // Both roots share the nickname; the database holds the new one as well.
  auto listed =
      runChildProcess({"certutil", "-L", "-d",
                       "sql:" + (sandbox.home() / ".pki" / "nssdb").string(), "-n", nickname, "-a"})
          .output;
  // certutil ends its PEM lines with CRLF while the root's file is compared as it stands, so the
  // carriage returns have to go before the search for a substring can match.
  std::erase(listed, '\r');
  EXPECT_THAT(listed, HasSubstr(readAll(sandbox.rootCertificate())));
  EXPECT_THAT(listed, HasSubstr(oldRoot));
}

// A broken database is reported for itself; the others still get the root and nothing throws.
TEST_F(UserDatabasesTest, LockedAndCorruptDatabasesAreReportedAlone) {
  const fs::path firefox = sandbox.home() / ".mozilla" / "firefox";
  test::makeNSSDatabase(firefox / "a-corrupt");
  test::makeNSSDatabase(firefox / "b-locked");
  test::makeNSSDatabase(firefox / "c-fine");
  // SQLite needs its own header at the start of the file, and these 4096 equal bytes do not have
  // one, so the database cannot be opened although the file exists.
  test::writeText(firefox / "a-corrupt" / "cert9.db", std::string(4096, '\x5a'));
  // SQLite's locks are POSIX record locks: a write lock on the whole file keeps certutil out.
  const int lockedFile = ::open((firefox / "b-locked" / "cert9.db").c_str(), O_RDWR);
  ASSERT_GE(lockedFile, 0);
  // Zeroed start and length mean from the first byte to the end of the file, however long it
  // grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock belongs to this process, so certutil meets it as a child process of its own. Closing
  // any descriptor of this file here would drop it, so the test must not open cert9.db again
  // before the run is over. F_SETLK fails at once instead of waiting.
  ASSERT_EQ(::fcntl(lockedFile, F_SETLK, &lock), 0);

  const TrustRun run = ensureInstalled(sandbox);
  ::close(lockedFile);

  for (const char* broken : {"a-corrupt", "b-locked"}) {
    SCOPED_TRACE(broken);
    const auto* result = findResult(run, firefox / broken);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->trusted);
    EXPECT_THAT(result->detail, HasSubstr("certutil"));
    // The detail must carry the certutil command with its flags and folder, so the user can repeat
    // the step by hand once the database is usable.
    EXPECT_THAT(result->detail, HasSubstr("-A -t \"C,,\""));
    EXPECT_THAT(result->detail, HasSubstr((firefox / broken).string()));
    EXPECT_NE(std::find(run.log.begin(), run.log.end(),
                        "Could not trust the Local Root CA in Firefox profile " +
                            std::string(broken) + ": " + result->detail),
              run.log.end());
  }
  const auto* fine = findResult(run, firefox / "c-fine");
  ASSERT_NE(fine, nullptr);
  EXPECT_TRUE(fine->trusted) << fine->detail;
  EXPECT_TRUE(test::nssAcceptsForTLSServers(firefox / "c-fine", nickname));
  EXPECT_TRUE(run.results.front().trusted);  // Chromium
}

TEST_F(UserDatabasesTest, MissingCertutilFailsEachStoreWithWhatToInstall) {
  test::makeNSSDatabase(sandbox.home() / ".mozilla" / "firefox" / "p.default");
  fs::create_directories(sandbox.path() / "empty-bin");
  test::ScopedEnv path("PATH", (sandbox.path() / "empty-bin").c_str());

  const TrustRun run = ensureInstalled(sandbox);
  // Chromium, the one Firefox profile and the system store. The loop checks the first two only, as
  // the system store does not fail for want of certutil.
  ASSERT_EQ(run.results.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(run.results[i].trusted);
    EXPECT_THAT(run.results[i].detail, HasSubstr("certutil was not found"));
    EXPECT_THAT(run.results[i].detail, HasSubstr("libnss3-tools"));
  }
  EXPECT_EQ(run.log.size(), 4u);  // generated, two stores, system
}

// A root that cannot be used is never trusted anywhere: the failure is thrown before any store
// is touched.
TEST(TrustInstallationErrors, UnusableRootIsThrownAndNothingIsTouched) {
  TrustSandbox sandbox;
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  const fs::path tls = sandbox.rootCertificate().parent_path();
  const std::string goodRoot = readAll(sandbox.rootCertificate());
  test::TempDir other;
  // A valid root and key of its own; only its key is used, to put a key beside a certificate it
  // does not belong to.
  LocalRootCATrust::generateRootCA(other / "r.pem", other / "k.pem", sandbox.clock);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;  // of generationFailed; empty for a file-system failure
  };
  const std::vector<Case> cases = {
      {"certificate not base64",
       [&] {
         test::writeText(sandbox.rootCertificate(),
                         "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
       },
       "Invalid PEM base64 for CERTIFICATE"},
      {"key missing", [&] { fs::remove(tls / "root-ca.key.pem"); }, ""},
      {"key of another root",
       [&] {
         // copy_file throws when the target exists, so the good key has to be removed first.
         fs::remove(tls / "root-ca.key.pem");
         fs::copy_file(other / "k.pem", tls / "root-ca.key.pem");
       },
       "The root CA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the case spoils anything, because two of the cases remove the key and it has to
    // be put back for the next one.
    const std::string key =
        fs::exists(tls / "root-ca.key.pem") ? readAll(tls / "root-ca.key.pem") : "";
    c.spoil();
    try {
      LocalRootCATrust::ensureInstalled(nullptr, sandbox.clock, noSystemInstall);
      ADD_FAILURE() << "did not throw";
    } catch (const CertificateStoreError& error) {
      // StartsWith accepts any text for an empty message. The second check is therefore needed to
      // fail a case that expected a file-system error but got this type.
      EXPECT_THAT(error.message(), ::testing::StartsWith(c.message));
      EXPECT_FALSE(c.message.empty()) << error.what();
    } catch (const fs::filesystem_error& error) {
      EXPECT_TRUE(c.message.empty()) << error.what();
    }
    // A successful run creates the Chromium database under .pki even in an empty home, so its
    // absence shows that the step stopped before the stores.
    EXPECT_FALSE(fs::exists(sandbox.home() / ".pki"));
    test::writeText(sandbox.rootCertificate(), goodRoot);
    if (!key.empty()) {
      fs::remove(tls / "root-ca.key.pem");
      test::writeText(tls / "root-ca.key.pem", key);
    }
  }
  // Five bytes cannot hold a certificate, so the direct entry point has to reject them with the
  // same error type instead of passing them on to the stores.
  EXPECT_THROW(
      LocalRootCATrust::installRootCertificateToCertificateStores({0x30, 0x03, 0x02, 0x01, 0x01}),
      CertificateStoreError);
}

// --- the system store ----------------------------------------------------------------------------

// The certificate as a "TRUSTED CERTIFICATE" PEM (as trust-store extracts write them) that trusts
// or rejects it for one purpose.
std::string certificatePEMWithTrust(const std::string& pem, const char* purposeName, bool trust) {
  openssl::X509Ptr certificate = test::parseCertificatePEM(pem);
  ASN1_OBJECT* purpose = OBJ_txt2obj(purposeName, 0);
  if (trust) {
    // The add1 functions store a copy of the purpose, so the object made here still has to be
    // freed below.
    X509_add1_trust_object(certificate.get(), purpose);
  } else {
    X509_add1_reject_object(certificate.get(), purpose);
  }
  ASN1_OBJECT_free(purpose);
  openssl::BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_AUX(out.get(), certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // The memory belongs to the BIO and goes with it at the end of the function, so the text is
  // copied out first.
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(SystemTrustCheck, JudgesTheDefaultVerifyPathsForTLSServers) {
  TrustSandbox sandbox;
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  const fs::path root = sandbox.rootCertificate();
  const std::string rootPEM = readAll(root);

  // Another root with the same subject and profile, from another key.
  test::TempDir other;
  // A lookup by subject name finds this root too, so only a check that compares more than the name
  // can tell the two apart.
  LocalRootCATrust::generateRootCA(other / "r.pem", other / "k.pem", sandbox.clock);
  const std::string otherPEM = readAll(other / "r.pem");

  const fs::path hashedFolder = sandbox.path() / "hashed";
  fs::create_directories(hashedFolder);
  char hashName[16];
  // OpenSSL finds certificates in a folder by file name: the subject's hash as eight hex digits, a
  // dot and a counter that starts at 0. That makes ten characters and the terminator, which fit
  // the buffer of 16.
  std::snprintf(hashName, sizeof hashName, "%08lx.0",
                X509_subject_name_hash(test::parseCertificatePEM(rootPEM).get()));
  test::writeText(hashedFolder / hashName, rootPEM);

  struct Case {
    const char* name;
    std::string bundle;
    std::optional<fs::path> certDir;
    bool trusted;
  };
  // In the second case the namesake comes first in the bundle, so the check has to look past the
  // first match by subject. The last three show that explicit trust settings count: trust for
  // e-mail alone does not make the root good for TLS servers.
  const std::vector<Case> cases = {
      {"empty bundle", "", std::nullopt, false},
      {"root in the bundle", otherPEM + rootPEM, std::nullopt, true},
      {"only a namesake root", otherPEM, std::nullopt, false},
      {"root in a hashed folder", "", hashedFolder, true},
      {"root trusted for TLS servers", certificatePEMWithTrust(rootPEM, "serverAuth", true),
       std::nullopt, true},
      {"root rejected for TLS servers", certificatePEMWithTrust(rootPEM, "serverAuth", false),
       std::nullopt, false},
      {"root trusted for e-mail only", certificatePEMWithTrust(rootPEM, "emailProtection", true),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeText(sandbox.bundle(), c.bundle);
    // A case without a folder points the variable at a path that was never created, so the
    // machine's own certificate folder cannot influence the verdict.
    test::ScopedEnv certDir("SSL_CERT_DIR",
                            (c.certDir ? *c.certDir : sandbox.path() / "none").c_str());
    EXPECT_EQ(LocalRootCATrust::isCertificateTrustedForSSL(root), c.trusted);
  }
  // A root file that is not there means not trusted, not an exception.
  EXPECT_FALSE(LocalRootCATrust::isCertificateTrustedForSSL(sandbox.path() / "missing.pem"));
}

// A data folder whose name holds a single quote, a double quote and a backslash, so the root's
// path needs every bit of the quoting; the anchor folder likewise.
class SystemInstallTest : public ::testing::Test {
 protected:
  SystemInstallTest() : sandbox("da'ta \"x\\y") {
    anchors = sandbox.path() / "anchors 'a' \"b\" \\c";
    recorder = sandbox.path() / "update-trust";
    record = sandbox.path() / "update-record";
    // Records its arguments, then builds the bundle from the anchors as update-ca-certificates
    // would.
    test::writeText(recorder,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RECORD\"; done\n"
                    "echo --- >> \"$RECORD\"\n"
                    "cat \"$ANCHORS\"/*.crt > \"$SSL_CERT_FILE\"\n"
                    "exit \"${UPDATE_STATUS:-0}\"\n");
    // The script must be executable, as the step runs it as a command. It exits with UPDATE_STATUS
    // only after writing the bundle, so a test can combine a failing status with a bundle that
    // already holds the root.
    fs::permissions(recorder, fs::perms::owner_all);
  }

  // The extra argument holds both kinds of quotes, a space and a trailing backslash. It reaches
  // the script as one unchanged word only if the step quotes the whole command correctly.
  SystemTrustInstall install(Elevation elevation = Elevation::direct) const {
    return SystemTrustInstall{
        SystemTrustLayout{"Test", anchors, {recorder.string(), "it's \"one\" arg\\"}}, elevation};
  }

  // Empty means the update command never ran. Each run adds one line per argument and then a line
  // of three dashes, so a second run would show up as a second block.
  std::string recorded() const { return fs::exists(record) ? readAll(record) : ""; }

  TrustSandbox sandbox;
  fs::path anchors, recorder, record;
  test::ScopedEnv recordEnv{"RECORD", nullptr}, anchorsEnv{"ANCHORS", nullptr};

  void SetUp() override {
    // The paths are filled in by the constructor's body, after the members are initialised, so the
    // variables can get their values only here.
    setenv("RECORD", record.c_str(), 1);
    setenv("ANCHORS", anchors.c_str(), 1);
  }
};

TEST_F(SystemInstallTest, CopiesTheRootToTheAnchorsAndRunsTheUpdateCommandOnce) {
  const TrustRun first = ensureInstalled(sandbox, install());
  // Guards the test itself: without a quote in the path, the copy below would prove nothing about
  // quoting.
  ASSERT_THAT(sandbox.rootCertificate().string(), HasSubstr("'"));
  EXPECT_EQ(readAll(anchors / "velkor-agent-local-root-ca.crt"),
            readAll(sandbox.rootCertificate()));
  EXPECT_EQ(recorded(), "it's \"one\" arg\\\n---\n");
  EXPECT_EQ(first.log.back(), "Local Root CA trusted system-wide for SSL");
  EXPECT_TRUE(first.results.back().trusted);
  EXPECT_EQ(first.results.back().location, anchors / "velkor-agent-local-root-ca.crt");
  EXPECT_TRUE(LocalRootCATrust::isCertificateTrustedForSSL(sandbox.rootCertificate()));

  // Trusted now: no prompt, no text.
  const TrustRun second = ensureInstalled(sandbox, install());
  EXPECT_EQ(recorded(), "it's \"one\" arg\\\n---\n");
  EXPECT_TRUE(second.log.empty()) << second.log.front();
  EXPECT_TRUE(second.results.back().trusted);
}

TEST_F(SystemInstallTest, FailuresLeaveTheRecheckToDecide) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  const fs::path root = sandbox.rootCertificate();

  // Refused (VELKOR_NO_ADMIN=1): nothing runs.
  EXPECT_FALSE(
      LocalRootCATrust::installSystemTrustWithPrivileges(root, install(Elevation::refused)));
  EXPECT_FALSE(LocalRootCATrust::installSystemTrustWithPrivileges(root));
  // The refusal comes before the copy as well as before the command: nothing was recorded and the
  // anchor folder was not even created.
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(fs::exists(anchors));

  // The update command fails but the bundle holds the root: the re-check says trusted.
  {
    // The script writes the bundle and then exits with 3. The function returns what the re-check
    // finds, not the command's status, so the answer is still true.
    test::ScopedEnv status("UPDATE_STATUS", "3");
    EXPECT_TRUE(LocalRootCATrust::installSystemTrustWithPrivileges(root, install()));
  }
  // The command succeeds but the bundle the system reads is elsewhere: not trusted.
  test::writeText(sandbox.bundle(), "");
  // Both variables have to change. The script writes to whatever SSL_CERT_FILE names, so with only
  // that moved it would put the root into the new bundle and the re-check would pass. With ANCHORS
  // pointing at a folder without .crt files, the bundle stays empty while the command still exits
  // with 0.
  test::ScopedEnv elsewhere("SSL_CERT_FILE", (sandbox.path() / "other-bundle.pem").c_str());
  test::ScopedEnv anchorsElsewhere("ANCHORS", sandbox.path().c_str());
  const TrustRun run = ensureInstalled(sandbox, install());
  EXPECT_EQ(run.log.back(),
            systemFailurePrefix + " (the store was updated but still does not trust the root)");
  EXPECT_FALSE(run.results.back().trusted);
  EXPECT_THAT(run.results.back().detail, HasSubstr("sudo sh -c"));
}

// The failure line says why the step could not be done, as a warning.
TEST_F(SystemInstallTest, TheFailureSaysWhyAtWarningLevel) {
  const fs::path bin = sandbox.path() / "bin";
  fs::create_directories(bin);
  // A stand-in for pkexec that ends as the case says.
  auto fakePkexec = [&](const std::string& body) {
    test::writeText(bin / "pkexec", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
  };
  struct Case {
    const char* name;
    Elevation elevation;
    std::optional<std::string> pkexec;  // the stand-in's script; none: no pkexec at all
    const char* updateStatus;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"administrator steps off", Elevation::refused, std::nullopt, "0",
       "administrator steps are turned off by VELKOR_NO_ADMIN=1"},
      {"no pkexec", Elevation::pkexec, std::nullopt, "0",
       "no pkexec on this computer: install the package pkexec"},
      {"prompt dismissed", Elevation::pkexec, "exit 126", "0",
       "the administrator prompt was dismissed"},
      {"not authorized", Elevation::pkexec,
       "echo 'Error executing command as another user: Not authorized' >&2; exit 127", "0",
       "the administrator prompt refused the rights: not authorized"},
      {"no authentication agent", Elevation::pkexec,
       "echo 'Error executing command as another user: No authentication agent found.' >&2; "
       "exit 127",
       "0", "pkexec found no polkit authentication agent in this session to ask for the password"},
      {"command failed through pkexec", Elevation::pkexec, "exec \"$@\"", "3",
       "the command failed with status 3"},
      {"command failed as root", Elevation::direct, std::nullopt, "4",
       "the command failed with status 4"},
  };
  // The update command finds no anchors to bundle: the root is never trusted.
  test::ScopedEnv anchorsElsewhere("ANCHORS", sandbox.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin / "pkexec");
    if (c.pkexec) fakePkexec(*c.pkexec);
    // Without a stand-in, no pkexec of this machine may be found either.
    const bool noPkexec = c.elevation == Elevation::pkexec && !c.pkexec;
    test::ScopedEnv path("PATH",
                         noPkexec ? bin.c_str() : (bin.string() + ":/usr/bin:/bin").c_str());
    test::ScopedEnv status("UPDATE_STATUS", c.updateStatus);
    const TrustRun run = ensureInstalled(sandbox, install(c.elevation));
    ASSERT_FALSE(run.log.empty());
    // Only the last line is compared, because the first case also logs the new root and the
    // databases while the later ones find them in place.
    EXPECT_EQ(run.log.back(), systemFailurePrefix + " (" + c.why + ")");
    EXPECT_EQ(run.levels.back(), AgentLogLevel::warning);
    EXPECT_FALSE(run.results.back().trusted);
  }
}

TEST(SystemTrustCommand, QuotesEveryWordForTheShell) {
  const SystemTrustLayout layout{
      "Debian/Ubuntu", "/usr/local/share/ca-certificates", {"/usr/sbin/update-ca-certificates"}};
  // Inside single quotes the shell treats everything literally except the single quote, so o'neil
  // becomes o'\''neil: close the quotes, add an escaped quote, open them again. The && chain keeps
  // the update from running after a failed copy, and -- keeps a path from being read as an option.
  EXPECT_EQ(systemTrustInstallCommand("/home/o'neil/tls/root-ca.crt.pem", layout),
            "mkdir -p -- '/usr/local/share/ca-certificates' && cp -- "
            "'/home/o'\\''neil/tls/root-ca.crt.pem' "
            "'/usr/local/share/ca-certificates/velkor-agent-local-root-ca.crt' && chmod 644 -- "
            "'/usr/local/share/ca-certificates/velkor-agent-local-root-ca.crt' && "
            "'/usr/sbin/update-ca-certificates'");
}

}  // namespace
}  // namespace velkor
