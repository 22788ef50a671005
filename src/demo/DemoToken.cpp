#include "demo/DemoToken.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/util/FileIO.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/CertificateMinting.h"

namespace velkor {

namespace {

namespace fs = std::filesystem;

std::string randomHex(std::size_t count) {
  std::vector<std::uint8_t> random = openssl::randomBytes(count);
  std::string text = openssl::hexLower(random);
  OPENSSL_cleanse(random.data(), random.size());
  return text;
}

std::string pinHintText() {
  return std::string("The PIN is the value of ") + DemoToken::pinVariable +
         " when the demo token was created, or \"" + DemoToken::defaultPIN + "\" if it was unset.";
}

DemoToken describe(const SoftHSMTokenProvisioner& provisioner, bool created) {
  DemoToken token;
  token.modulePath = provisioner.modulePath().string();
  token.configurationPath = provisioner.configurationPath().string();
  token.label = DemoToken::tokenLabel;
  token.pinHint = pinHintText();
  token.created = created;
  return token;
}

bool alreadyCreated(const SoftHSMTokenProvisioner& provisioner) {
  std::error_code error;
  if (!fs::is_regular_file(provisioner.folder() / DemoToken::markerFileName, error)) return false;
  if (!fs::is_regular_file(provisioner.configurationPath(), error)) return false;
  return !fs::is_empty(provisioner.tokenDirectory(), error) && !error;
}

void writeMarker(const fs::path& path, const std::string& certificateSHA256) {
  nlohmann::ordered_json marker = {
      {"tokenLabel", DemoToken::tokenLabel},
      {"keyLabel", DemoToken::keyLabel},
      {"certificateSHA256", certificateSHA256},
      {"createdAt", std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()},
  };
  writeFileAtomically(path, marker.dump(2) + "\n", FileAccess::publicReadable);
}

}  // namespace

std::string DemoToken::notice() const {
  return std::string("Using the demo token \"") + label +
         "\": a software token (SoftHSM) created by the agent for trying it out, not a real "
         "smart card, and its signatures prove nothing about anyone. " +
         pinHint +
         " To use a real token, install its PKCS#11 module and set VELKOR_PKCS11_MODULE to the "
         "module's path (and VELKOR_PKCS11_PROVIDER to its name).";
}

std::string demoTokenPIN() {
  const char* value = std::getenv(DemoToken::pinVariable);
  return value != nullptr && *value != '\0' ? std::string(value) : DemoToken::defaultPIN;
}

DemoToken ensureDemoToken(const fs::path& dataDirectory, const DemoTokenOptions& options) {
  SoftHSMTokenProvisioner provisioner(dataDirectory / DemoToken::folderName, options.modulePath,
                                      options.utility);
  std::error_code missing;
  if (!fs::exists(options.modulePath, missing)) {
    throw SoftHSMProvisioningError("SoftHSM is not installed: " + options.modulePath.string() +
                                   " not found (install the softhsm2 package)");
  }
  if (alreadyCreated(provisioner)) return describe(provisioner, false);

  // A token store without the marker is a creation that stopped half way: start it afresh.
  std::error_code ignored;
  fs::remove(provisioner.folder() / DemoToken::markerFileName, ignored);
  fs::remove_all(provisioner.tokenDirectory(), ignored);
  provisioner.writeConfiguration();

  std::string pin = options.pin;
  std::string soPIN = randomHex(16);
  provisioner.initializeToken(DemoToken::tokenLabel, pin, soPIN);
  OPENSSL_cleanse(soPIN.data(), soPIN.size());

  using namespace std::chrono;
  const auto now = system_clock::now();
  CertificateMinting::Bytes key = CertificateMinting::generateRSAPrivateKey(2048);
  CertificateMinting::CertificateProfile profile;
  profile.subject = {{"CN", "Velkor Demo Signer"}, {"O", "Velkor Agent Demo"}};
  // Random, positive and of fixed length: a first byte of 0x40 needs no sign padding.
  profile.serial = openssl::randomBytes(16);
  profile.serial.front() = 0x40;
  profile.notBefore = now - minutes(5);
  profile.notAfter = now + hours(24 * 365);
  profile.keyUsage = "critical,digitalSignature,nonRepudiation";
  profile.extraExtensions = {{"basicConstraints", "critical,CA:FALSE"},
                             {"subjectKeyIdentifier", "hash"}};
  CertificateMinting::Bytes certificate = CertificateMinting::mintCertificate(profile, key);

  SoftHSMObjectImport object;
  const auto keyID = openssl::sha1(certificate);
  object.id.assign(keyID.begin(), keyID.end());
  object.label = DemoToken::keyLabel;
  object.privateKeyDER = key;
  object.certificateDER = certificate;
  object.publicKey = true;
  provisioner.importObjects(DemoToken::tokenLabel, pin, {object});
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(object.privateKeyDER.data(), object.privateKeyDER.size());
  OPENSSL_cleanse(pin.data(), pin.size());

  writeMarker(provisioner.folder() / DemoToken::markerFileName,
              openssl::hexLower(openssl::sha256(certificate)));
  return describe(provisioner, true);
}

}  // namespace velkor
