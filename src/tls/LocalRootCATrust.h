#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/OpenSSLSupport.h"
#include "tls/CertificateStoreError.h"
#include "tls/PrivilegedShell.h"
#include "tls/TrustStoreResult.h"

// The agent's own certificate authority: a self-signed P-256 root kept as two PEM files in the TLS
// directory, which signs the server certificate. No state beyond those files.
namespace velkor::LocalRootCATrust {

inline constexpr std::string_view rootCertificateFileName = "root-ca.crt.pem";
inline constexpr std::string_view rootPrivateKeyFileName = "root-ca.key.pem";
inline constexpr std::string_view rootCommonName = "Velkor Agent Local Root CA";
inline constexpr std::string_view organizationName = "Velkor";

// Adds a freshly generated root (its certificate DER) to the user's trust stores; throws on
// failure. Called only when the root is created. Without one, the root is created and not
// installed anywhere.
using RootCertificateInstaller = std::function<void(const std::vector<std::uint8_t>& der)>;

struct SigningMaterial {
  openssl::EVPPKeyPtr privateKey;
  openssl::X509Ptr certificate;
};

// $XDG_DATA_HOME/VelkorAgent/tls, created with any missing parents on every call.
std::filesystem::path tlsDirectory();

// "root-ca.crt.pem" in the TLS directory if that file exists.
std::optional<std::filesystem::path> rootCertificateURL();

// The text of "root-ca.crt.pem" when it exists; a read or UTF-8 failure of an existing file is
// thrown as std::filesystem::filesystem_error.
std::optional<std::string> rootCertificatePEM();

// The root's key and certificate. Creates the root first (and hands it to `installRoot`) when
// "root-ca.crt.pem" is missing; otherwise never makes a new key: a missing or broken key file, or
// a key that does not belong to the certificate, is an error. A root from an earlier version that
// lacks the subject key identifier, the name constraint or a serial of at most 20 octets is
// reissued once with the same key, subject and validity, and handed to `installRoot`.
SigningMaterial loadSigningMaterial(const Clock& clock = SystemClock::shared(),
                                    const RootCertificateInstaller& installRoot = nullptr);

// Creates a new root and writes the key PEM (owner-only), then the certificate PEM.
void generateRootCA(const std::filesystem::path& certificateURL,
                    const std::filesystem::path& privateKeyURL,
                    const Clock& clock = SystemClock::shared());

// DER bytes of the first PEM block with `label`. Line feeds and carriage returns in the body are
// ignored; any other character outside standard base64 is an error.
std::vector<std::uint8_t> pemDecode(std::string_view label, std::string_view pem);

// "-----BEGIN label-----", base64 in lines of 64 characters, "-----END label-----", each line
// ending in a line feed.
std::string pemEncode(std::string_view label, const std::vector<std::uint8_t>& der);

// Start-up step: creates the root when missing, adds it with trust "C,," to every NSS database of
// the user (one result per database; a failing database never stops the others), then, when the
// system store does not trust it for TLS servers, asks for administrator rights to add it there
// (the last result). Throws only when the root cannot be obtained (TLS directory, generation,
// reading or decoding its files, a key that is not the root's), as loadSigningMaterial does.
std::vector<TrustStoreResult> ensureInstalled(const TrustEventLog& eventLog,
                                              const Clock& clock = SystemClock::shared());

// Whether the system trust store (OpenSSL's default verify paths, so SSL_CERT_FILE/SSL_CERT_DIR
// steer it) trusts the certificate at `rootCertURL` as a root for TLS server authentication.
bool isCertificateTrustedForSSL(const std::filesystem::path& rootCertURL);

// Copies the root into the distribution's anchor folder and runs its update command through the
// administrator prompt (directly when already root); the result is a fresh trust check. Fails,
// saying why, without running anything when VELKOR_NO_ADMIN=1 or no known layout is found.
PrivilegedRun installSystemTrustWithPrivileges(const std::filesystem::path& rootCertURL);

// Adds the root (DER) to every NSS database of the user and trusts it there ("already present"
// passes). Throws generationFailed when the bytes are not a certificate; a failing database is
// reported in its result only.
std::vector<TrustStoreResult> installRootCertificateToCertificateStores(
    const std::vector<std::uint8_t>& der);

// The root from the TLS directory in the one NSS database at `directory` (a browser profile
// made after the start-up's trust step), added and checked as that step does; an empty folder
// gets a new database first. Failures, a missing root among them, end up in the result.
TrustStoreResult trustRootInDatabase(const std::string& name,
                                     const std::filesystem::path& directory);

}  // namespace velkor::LocalRootCATrust
