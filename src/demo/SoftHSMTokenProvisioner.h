#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor {

// Failure to create or fill a SoftHSM token. Messages never contain a PIN.
class SoftHSMProvisioningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Objects to create on a token under one CKA_ID and label. Empty parts are left out, so a case
// can have a certificate without a key or a key without a certificate.
struct SoftHSMObjectImport {
  std::vector<std::uint8_t> id;              // CKA_ID; empty gives objects without an identifier
  std::string label;                         // CKA_LABEL of every object created
  std::vector<std::uint8_t> privateKeyDER;   // RSA private key, PKCS#8 DER; empty: no key
  std::vector<std::uint8_t> certificateDER;  // X.509 DER; empty: no certificate
  bool publicKey = false;  // also create the RSA public key (from the key, else the certificate)
};

// Builds SoftHSM tokens inside one folder: the folder's own softhsm2.conf, its token store, a
// token initialised by softhsm2-util, and keys and certificates created through the module's
// PKCS#11 interface.
class SoftHSMTokenProvisioner {
 public:
  static constexpr const char* defaultModulePath = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr const char* defaultUtility = "softhsm2-util";
  static constexpr const char* configurationFileName = "softhsm2.conf";
  static constexpr const char* tokenDirectoryName = "tokens";

  explicit SoftHSMTokenProvisioner(std::filesystem::path folder,
                                   std::filesystem::path modulePath = defaultModulePath,
                                   std::string utility = defaultUtility);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& modulePath() const { return modulePath_; }
  std::filesystem::path configurationPath() const { return folder_ / configurationFileName; }
  std::filesystem::path tokenDirectory() const { return folder_ / tokenDirectoryName; }

  // Creates the folder and token store (owner-only) and writes softhsm2.conf pointing at them.
  void writeConfiguration() const;

  // Initialises the first free slot as a token with this label and PINs: runs
  // `softhsm2-util --init-token --free --label L --pin P --so-pin S` without a shell, with
  // SOFTHSM2_CONF set for that child process only.
  void initializeToken(const std::string& label, const std::string& userPIN,
                       const std::string& soPIN) const;

  // Logs into the token with this label and creates the objects. The module reads SOFTHSM2_CONF
  // only while it initialises, so the variable is pointed at this folder's configuration for
  // that call and restored right after: call this where nothing else changes or reads the
  // environment at the same moment (start-up, tests), and while no other part of the process
  // has the SoftHSM module initialised.
  void importObjects(const std::string& tokenLabel, const std::string& userPIN,
                     const std::vector<SoftHSMObjectImport>& objects) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path modulePath_;
  std::string utility_;
};

}  // namespace velkor
