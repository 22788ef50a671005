#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/Clock.h"
#include "tls/CertificateStoreError.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {

// The TLS identity of the local API: a P-256 server certificate for the agent's host names, issued
// by the local root CA, with its key, both as PEM, plus the SHA-256 pin of its public key.
struct CertificateStore {
  using CertificateStoreError = velkor::CertificateStoreError;

  static constexpr std::string_view certificateFileName = "agent.crt.pem";
  static constexpr std::string_view privateKeyFileName = "agent.key.pem";
  static constexpr std::string_view metadataFileName = "metadata.json";

  std::filesystem::path certificateURL;
  std::filesystem::path privateKeyURL;
  std::string certificatePEM;
  std::string privateKeyPEM;
  std::string spkiSHA256Hex;  // 64 lower-case hex digits
  Clock::TimePoint notAfter;

  // Checks the root first (LocalRootCATrust::loadSigningMaterial: created when missing, a key
  // that does not match its certificate stops here). Reuses the stored certificate while it is
  // intact, issued by the current root with the current profile, recorded in "metadata.json" as
  // "local-ca" and valid for more than 30 more days; its pin and expiry are then computed from the
  // certificate (a metadata file that disagrees is rewritten). Otherwise issues a new one (new
  // key, new pin) and rewrites the metadata. `installRoot` receives the root when one is created
  // or reissued on the way.
  static CertificateStore loadOrCreate(
      const Clock& clock = SystemClock::shared(),
      const LocalRootCATrust::RootCertificateInstaller& installRoot = nullptr);

  // Issues a certificate signed by the root and writes both PEM files (not the metadata).
  static CertificateStore generateCASignedLeafCertificate(
      const std::filesystem::path& certificateURL, const std::filesystem::path& privateKeyURL,
      const Clock& clock = SystemClock::shared(),
      const LocalRootCATrust::RootCertificateInstaller& installRoot = nullptr);

  static std::filesystem::path tlsDirectory() { return LocalRootCATrust::tlsDirectory(); }
};

}  // namespace velkor
