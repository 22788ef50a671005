/*
 * Works out how this machine takes extra trust anchors, builds the shell command that copies the
 * root there and rebuilds the bundle, runs it with administrator rights and asks OpenSSL whether
 * the root is now trusted. The detected layout feeds the command, and the same command text is
 * used for the privileged run and for the hint shown to the user. The verdict comes from a freshly
 * loaded store, not from the command's exit status.
 */
#include "tls/SystemTrust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <system_error>

#include "core/util/OpenSSLSupport.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// The name is fixed, so a newer root overwrites the copy of an older one. update-ca-certificates
// picks up only files ending in .crt.
constexpr std::string_view anchorFileName = "velkor-agent-local-root-ca.crt";

using X509StorePtr = std::unique_ptr<X509_STORE, openssl::OpenSSLDeleter<X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, openssl::OpenSSLDeleter<X509_STORE_CTX_free>>;

// PATH is not consulted, and the first folder that has the program wins: one present in both
// /usr/sbin and /usr/bin is taken from /usr/sbin. The error_code overload makes a folder that
// cannot be examined count as a miss instead of throwing.
std::optional<fs::path> findProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path candidate = fs::path(folder) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Null when the file cannot be opened or holds no PEM certificate; of several certificates only
// the first is read. OpenSSL's errors stay queued for the caller to clear.
openssl::X509Ptr readPEMCertificate(const fs::path& path) {
  openssl::BIOPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) return nullptr;
  return openssl::X509Ptr(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
}

}  // namespace

fs::path SystemTrustLayout::anchorFile() const {
  return anchorDirectory / anchorFileName;
}

std::optional<SystemTrustLayout> detectSystemTrustLayout() {
  // Debian and Ubuntu ship p11-kit's trust tool as well, so their own tool is looked for first.
  if (auto tool = findProgram("update-ca-certificates")) {
    return SystemTrustLayout{"Debian/Ubuntu", "/usr/local/share/ca-certificates", {*tool}};
  }
  if (auto tool = findProgram("update-ca-trust")) {
    return SystemTrustLayout{"Fedora", "/etc/pki/ca-trust/source/anchors", {*tool, "extract"}};
  }
  // The tool alone does not settle the layout, since other distributions ship it too, so the
  // folder is required as well.
  if (auto tool = findProgram("trust"); tool && isFolder("/etc/ca-certificates/trust-source")) {
    return SystemTrustLayout{
        "Arch", "/etc/ca-certificates/trust-source/anchors", {*tool, "extract-compat"}};
  }
  return std::nullopt;
}

// For a root at /tmp/r.crt on Debian the chain is mkdir, then cp -- '/tmp/r.crt' to the quoted
// anchor file, chmod 644, and the update tool. Each && stops at the first failure and passes on
// its status, "--" keeps a path from being read as an option, and the chmod lets every user read
// the anchor whatever the mode of the source.
std::string systemTrustInstallCommand(const fs::path& rootCertificate,
                                      const SystemTrustLayout& layout) {
  const std::string anchorFolder = shellQuote(layout.anchorDirectory.string());
  const std::string anchor = shellQuote(layout.anchorFile().string());
  std::string command = "mkdir -p -- " + anchorFolder + " && cp -- " +
                        shellQuote(rootCertificate.string()) + " " + anchor + " && chmod 644 -- " +
                        anchor + " &&";
  for (const auto& argument : layout.updateCommand) command += " " + shellQuote(argument);
  return command;
}

fs::path defaultTrustBundle() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // An empty variable counts as unset and gives the path built into OpenSSL.
  return file != nullptr && *file != '\0' ? fs::path(file) : fs::path(X509_get_default_cert_file());
}

SystemTrustInstall SystemTrustInstall::forThisMachine() {
  return SystemTrustInstall{detectSystemTrustLayout(), elevationForThisProcess()};
}

TrustStoreResult systemTrustStoreResult(const fs::path& rootCertificate,
                                        const SystemTrustInstall& install) {
  TrustStoreResult result;
  result.name = "System trust store";
  result.location = install.layout ? install.layout->anchorFile() : defaultTrustBundle();
  result.trusted = LocalRootCATrust::isCertificateTrustedForSSL(rootCertificate);
  if (!result.trusted) {
    // The command already contains single quotes, so it is quoted a second time to travel as one
    // argument of sh -c: cp '/a' becomes 'cp '\''/a'\'''.
    result.detail =
        install.layout
            ? "the system does not trust the root CA for TLS servers; run: sudo sh -c " +
                  shellQuote(systemTrustInstallCommand(rootCertificate, *install.layout))
            : "no known system trust layout (update-ca-certificates, update-ca-trust or trust "
              "extract-compat) was found; add " +
                  rootCertificate.string() + " to the system trust store by hand";
  }
  return result;
}

namespace LocalRootCATrust {

// True only when the default store holds this exact certificate and it verifies for TLS servers.
// An unreadable file or a failed OpenSSL call also gives false, so the answer alone does not tell
// why.
bool isCertificateTrustedForSSL(const fs::path& rootCertURL) {
  openssl::X509Ptr root = readPEMCertificate(rootCertURL);
  X509StorePtr systemStore(X509_STORE_new());
  X509StoreCtxPtr lookup(X509_STORE_CTX_new());
  // The default paths read SSL_CERT_FILE and SSL_CERT_DIR afresh each time.
  if (!root || !systemStore || !lookup || X509_STORE_set_default_paths(systemStore.get()) != 1 ||
      X509_STORE_CTX_init(lookup.get(), systemStore.get(), nullptr, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // Verifying the root as it is would stop at the first namesake in the store (an older root of
  // the agent, say), so the exact certificate is looked for among all of that name, and the copy
  // found, with any trust settings the store gives it, is verified alone.
  STACK_OF(X509)* namesakes =
      X509_STORE_CTX_get1_certs(lookup.get(), X509_get_subject_name(root.get()));
  openssl::X509Ptr stored;
  for (int i = 0; namesakes != nullptr && i < sk_X509_num(namesakes) && !stored; ++i) {
    X509* candidate = sk_X509_value(namesakes, i);
    // The stack drops its own references below, so the match needs one more to outlive it.
    if (X509_cmp(candidate, root.get()) == 0 && X509_up_ref(candidate) == 1)
      stored.reset(candidate);
  }
  sk_X509_pop_free(namesakes, X509_free);
  X509StorePtr anchorOnly(X509_STORE_new());
  // Declared after the store it borrows, so it is destroyed first.
  X509StoreCtxPtr context(X509_STORE_CTX_new());
  // The store holds nothing but the copy found, so no other certificate can sway the outcome. An
  // expired root fails here, as does a copy whose trust settings reject TLS servers.
  const bool trusted =
      stored && anchorOnly && context && X509_STORE_add_cert(anchorOnly.get(), stored.get()) == 1 &&
      X509_STORE_CTX_init(context.get(), anchorOnly.get(), root.get(), nullptr) == 1 &&
      X509_STORE_CTX_set_trust(context.get(), X509_TRUST_SSL_SERVER) == 1 &&
      X509_verify_cert(context.get()) == 1;
  // A failed verification can leave errors queued, which a later OpenSSL failure would otherwise
  // report as its own.
  ERR_clear_error();
  return trusted;
}

PrivilegedRun installSystemTrustWithPrivileges(const fs::path& rootCertURL,
                                               const SystemTrustInstall& install) {
  if (!install.layout) {
    return PrivilegedRun::failed(
        "no system trust store this agent can update: none of update-ca-certificates, "
        "update-ca-trust or trust is here");
  }
  // The re-check decides: a command that failed after placing the root still counts.
  const PrivilegedRun run = runShellCommandWithPrivileges(
      systemTrustInstallCommand(rootCertURL, *install.layout), install.elevation);
  if (isCertificateTrustedForSSL(rootCertURL)) return PrivilegedRun::success();
  // A failed command gives its own reason. The last line is reached only when the command
  // succeeded and the check still fails, for example when SSL_CERT_FILE names a bundle the update
  // tool does not rebuild.
  if (!run) return run;
  return PrivilegedRun::failed("the store was updated but still does not trust the root");
}

PrivilegedRun installSystemTrustWithPrivileges(const fs::path& rootCertURL) {
  return installSystemTrustWithPrivileges(rootCertURL, SystemTrustInstall::forThisMachine());
}

}  // namespace LocalRootCATrust

}  // namespace velkor
