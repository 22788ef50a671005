#include "demo/SoftHSMTokenProvisioner.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <system_error>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/util/FileIO.h"
#include "core/util/OpenSSLSupport.h"
#include "tls/ChildProcess.h"

namespace velkor {

namespace {

// The one place where a binding failure becomes a provisioning error. A module that answered
// with a failure is named as the trace recorded the call ("C_Login failed with 0x000000A0");
// `stepTrace` holds only the entries of the failing step.
SoftHSMProvisioningError provisioningError(const AgentError& error,
                                           std::span<const PKCS11OperationTrace> stepTrace) {
  if (!stepTrace.empty() && stepTrace.back().returnCode != CKR_OK) {
    const PKCS11OperationTrace& failed = stepTrace.back();
    if (failed.operation == "C_Initialize" &&
        failed.returnCode == static_cast<std::int64_t>(CKR_CRYPTOKI_ALREADY_INITIALIZED)) {
      return SoftHSMProvisioningError(
          "The SoftHSM module is already initialised in this process; tokens must be "
          "provisioned before it is loaded");
    }
    return SoftHSMProvisioningError(failed.operation + " failed with " + failed.formattedCode());
  }
  switch (error.kind()) {
    case AgentError::Case::libraryNotFound:
      return SoftHSMProvisioningError("Cannot load " + error.path() + ": no such file");
    case AgentError::Case::libraryLoadFailed:
      return SoftHSMProvisioningError("Cannot load " + error.path() + ": " + error.detail());
    default:
      return SoftHSMProvisioningError(error.errorDescription());
  }
}

// Runs one step through the binding; a failure of the step is reported by provisioningError.
// A step makes its calls and throws before anything it set up unwinds, so its last trace entry
// is the failing call.
template <typename Step>
decltype(auto) throughBinding(PKCS11Trace& trace, Step&& step) {
  const std::size_t before = trace.size();
  try {
    return step();
  } catch (const AgentError& error) {
    throw provisioningError(error, std::span<const PKCS11OperationTrace>(trace).subspan(before));
  }
}

// Points SOFTHSM2_CONF at one file for a scope and restores what was there before.
class ScopedConfigurationVariable {
 public:
  explicit ScopedConfigurationVariable(const std::string& value) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedConfigurationVariable() {
    if (previous_) {
      setenv(name, previous_->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedConfigurationVariable(const ScopedConfigurationVariable&) = delete;
  ScopedConfigurationVariable& operator=(const ScopedConfigurationVariable&) = delete;

 private:
  static constexpr const char* name = "SOFTHSM2_CONF";
  std::optional<std::string> previous_;
};

std::string paddedLabel(const std::string& label) {
  std::string padded = label.substr(0, 32);
  padded.resize(32, ' ');
  return padded;
}

CK_SLOT_ID slotWithTokenLabel(PKCS11Library& module, const std::string& label, PKCS11Trace& trace) {
  const auto slots = module.getSlotList(true, trace);
  const std::string wanted = paddedLabel(label);
  for (CK_SLOT_ID slot : slots) {
    // A slot whose token cannot describe itself is not the one asked for.
    PKCS11Trace skipped;
    CK_TOKEN_INFO info{};
    try {
      info = module.getTokenInfo(slot, skipped);
    } catch (const AgentError&) {
      continue;
    }
    if (std::memcmp(info.label, wanted.data(), sizeof info.label) == 0) return slot;
  }
  throw SoftHSMProvisioningError("No initialised token labelled '" + label + "'");
}

// Holds attribute values alive while a template points at them.
class Template {
 public:
  void add(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    storage_.push_back(std::make_unique<Bytes>(value));
    attributes_.push_back({type, storage_.back()->data(), storage_.back()->size()});
  }
  void add(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    add(type, Bytes(value.begin(), value.end()));
  }
  void addULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    add(type, bytes);
  }
  void addBool(CK_ATTRIBUTE_TYPE type, bool value) {
    add(type, Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
  }
  ~Template() {
    for (auto& value : storage_) OPENSSL_cleanse(value->data(), value->size());
  }
  std::span<const CK_ATTRIBUTE> attributes() const { return attributes_; }

 private:
  std::vector<std::unique_ptr<Bytes>> storage_;
  std::vector<CK_ATTRIBUTE> attributes_;
};

Bytes bigNumberParameter(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    throw SoftHSMProvisioningError(std::string("RSA key lacks ") + name);
  }
  openssl::BIGNUMPtr number(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), out.data());
  BN_clear(number.get());
  return out;
}

Bytes derOf(const X509_NAME* name) {
  unsigned char* buffer = nullptr;
  int length = i2d_X509_NAME(name, &buffer);
  if (length <= 0) throw SoftHSMProvisioningError("Cannot encode certificate name");
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

// Creates the objects of one entry; the caller turns a failing C_CreateObject into its error.
void importOne(PKCS11Library& module, CK_SESSION_HANDLE session, const SoftHSMObjectImport& object,
               PKCS11Trace& trace) {
  openssl::EVPPKeyPtr privateKey;
  if (!object.privateKeyDER.empty()) {
    try {
      privateKey = openssl::privateKeyFromPKCS8DER(object.privateKeyDER);
    } catch (const std::runtime_error& error) {
      throw SoftHSMProvisioningError(error.what());
    }
    if (EVP_PKEY_get_base_id(privateKey.get()) != EVP_PKEY_RSA) {
      throw SoftHSMProvisioningError("Only RSA private keys can be imported");
    }
  }
  openssl::X509Ptr certificate;
  if (!object.certificateDER.empty()) {
    certificate = openssl::parseCertificateDER(object.certificateDER);
    if (!certificate) throw SoftHSMProvisioningError("Certificate to import is not DER X.509");
  }

  const auto create = [&](const Template& attributes, const std::string& kind) {
    throughBinding(trace,
                   [&] { module.createObject(session, attributes.attributes(), kind, trace); });
  };
  auto common = [&](Template& attributes, CK_OBJECT_CLASS objectClass) {
    attributes.addULong(CKA_CLASS, objectClass);
    attributes.addBool(CKA_TOKEN, true);
    if (!object.id.empty()) attributes.add(CKA_ID, object.id);
    attributes.add(CKA_LABEL, object.label);
    if (certificate) attributes.add(CKA_SUBJECT, derOf(X509_get_subject_name(certificate.get())));
  };

  if (privateKey) {
    Template attributes;
    common(attributes, CKO_PRIVATE_KEY);
    attributes.addULong(CKA_KEY_TYPE, CKK_RSA);
    attributes.addBool(CKA_PRIVATE, true);
    attributes.addBool(CKA_SENSITIVE, true);
    attributes.addBool(CKA_SIGN, true);
    attributes.add(CKA_MODULUS, bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_N));
    attributes.add(CKA_PUBLIC_EXPONENT,
                   bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_E));
    attributes.add(CKA_PRIVATE_EXPONENT,
                   bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_D));
    attributes.add(CKA_PRIME_1, bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
    attributes.add(CKA_PRIME_2, bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
    attributes.add(CKA_EXPONENT_1,
                   bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
    attributes.add(CKA_EXPONENT_2,
                   bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
    attributes.add(CKA_COEFFICIENT,
                   bigNumberParameter(privateKey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    create(attributes, "private key");
  }

  if (object.publicKey) {
    const EVP_PKEY* source = privateKey    ? privateKey.get()
                             : certificate ? X509_get0_pubkey(certificate.get())
                                           : nullptr;
    if (source == nullptr || EVP_PKEY_get_base_id(source) != EVP_PKEY_RSA) {
      throw SoftHSMProvisioningError("A public key object needs an RSA key or certificate");
    }
    Template attributes;
    common(attributes, CKO_PUBLIC_KEY);
    attributes.addULong(CKA_KEY_TYPE, CKK_RSA);
    attributes.addBool(CKA_PRIVATE, false);
    attributes.addBool(CKA_VERIFY, true);
    attributes.add(CKA_MODULUS, bigNumberParameter(source, OSSL_PKEY_PARAM_RSA_N));
    attributes.add(CKA_PUBLIC_EXPONENT, bigNumberParameter(source, OSSL_PKEY_PARAM_RSA_E));
    create(attributes, "public key");
  }

  if (certificate) {
    Template attributes;
    common(attributes, CKO_CERTIFICATE);
    attributes.addULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // Public, so the certificates can be listed without logging in.
    attributes.addBool(CKA_PRIVATE, false);
    attributes.add(CKA_VALUE, object.certificateDER);
    attributes.add(CKA_ISSUER, derOf(X509_get_issuer_name(certificate.get())));
    unsigned char* serial = nullptr;
    int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate.get()), &serial);
    if (serialLength > 0) {
      attributes.add(CKA_SERIAL_NUMBER, Bytes(serial, serial + serialLength));
      OPENSSL_free(serial);
    }
    create(attributes, "certificate");
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

SoftHSMTokenProvisioner::SoftHSMTokenProvisioner(std::filesystem::path folder,
                                                 std::filesystem::path modulePath,
                                                 std::string utility)
    : folder_(std::move(folder)),
      modulePath_(std::move(modulePath)),
      utility_(std::move(utility)) {}

void SoftHSMTokenProvisioner::writeConfiguration() const {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(tokenDirectory(), error);
  if (error) {
    throw SoftHSMProvisioningError("Cannot create " + tokenDirectory().string() + ": " +
                                   error.message());
  }
  // Token files hold the keys; only the owner may reach them.
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, error);
  fs::permissions(tokenDirectory(), fs::perms::owner_all, fs::perm_options::replace, error);

  const std::string configuration =
      "# SoftHSM configuration for the tokens in this folder\n"
      "directories.tokendir = " +
      tokenDirectory().string() +
      "\n"
      "objectstore.backend = file\n"
      "log.level = ERROR\n"
      "slots.removable = false\n";
  try {
    writeFileAtomically(configurationPath(), configuration, FileAccess::ownerOnly);
  } catch (const fs::filesystem_error& failure) {
    throw SoftHSMProvisioningError("Cannot write " + configurationPath().string() + ": " +
                                   failure.code().message());
  }
}

void SoftHSMTokenProvisioner::initializeToken(const std::string& label, const std::string& userPIN,
                                              const std::string& soPIN) const {
  if (label.empty() || label.size() > 32) {
    throw SoftHSMProvisioningError("A token label has 1 to 32 bytes");
  }
  std::vector<std::string> arguments{utility_, "--init-token", "--free",   "--label", label,
                                     "--pin",  userPIN,        "--so-pin", soPIN};
  const ChildProcessResult result =
      runChildProcess(arguments, {}, {{"SOFTHSM2_CONF", configurationPath().string()}});
  // The arguments hold PINs; wipe them as soon as the child is done with them.
  for (auto& argument : arguments) OPENSSL_cleanse(argument.data(), argument.size());
  if (!result.started) {
    throw SoftHSMProvisioningError("Cannot run " + result.output +
                                   " (is the softhsm2 package installed?)");
  }
  if (result.exitStatus != 0) {
    throw SoftHSMProvisioningError("softhsm2-util --init-token failed (exit status " +
                                   std::to_string(result.exitStatus) +
                                   "): " + trimmed(result.output));
  }
}

void SoftHSMTokenProvisioner::importObjects(const std::string& tokenLabel,
                                            const std::string& userPIN,
                                            const std::vector<SoftHSMObjectImport>& objects) const {
  PKCS11Trace trace;
  PKCS11Library module(modulePath_.string());
  throughBinding(trace, [&] { module.load(); });
  // Declared in the order the steps happen, so they unwind as logout, close, finalize, unload.
  std::optional<InitializationGuard> initialized;
  std::optional<SessionGuard> session;
  std::optional<LoginGuard> login;
  {
    ScopedConfigurationVariable configurationVariable(configurationPath().string());
    throughBinding(trace, [&] { initialized.emplace(module, trace); });
  }
  const CK_SLOT_ID slot =
      throughBinding(trace, [&] { return slotWithTokenLabel(module, tokenLabel, trace); });
  throughBinding(trace, [&] {
    session.emplace(module, slot, trace);
    login.emplace(module, session->handle(), userPIN, trace);
  });
  for (const auto& object : objects) importOne(module, session->handle(), object, trace);
}

}  // namespace velkor
