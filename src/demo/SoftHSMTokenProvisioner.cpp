#include "demo/SoftHSMTokenProvisioner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/util/OpenSSLSupport.h"
#include "p11-kit/pkcs11.h"

extern char** environ;

namespace velkor {

namespace {

using openssl::Bytes;

std::string returnValueText(CK_RV rv) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

[[noreturn]] void failCall(const char* call, CK_RV rv) {
  throw SoftHSMProvisioningError(std::string(call) + " failed with " + returnValueText(rv));
}

void check(const char* call, CK_RV rv) {
  if (rv != CKR_OK) failCall(call, rv);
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

// The module loaded and initialised for one provisioning; finalised and unloaded on every path.
class LoadedModule {
 public:
  LoadedModule(const std::filesystem::path& path, const std::filesystem::path& configuration) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* detail = dlerror();
      throw SoftHSMProvisioningError("Cannot load " + path.string() + ": " +
                                     (detail ? detail : "unknown error"));
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    CK_RV rv = getFunctionList ? getFunctionList(&functions_) : CKR_FUNCTION_NOT_SUPPORTED;
    if (rv != CKR_OK || functions_ == nullptr) {
      dlclose(handle_);
      failCall("C_GetFunctionList", rv);
    }
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    {
      ScopedConfigurationVariable configurationVariable(configuration.string());
      rv = functions_->C_Initialize(&arguments);
    }
    if (rv != CKR_OK) {
      dlclose(handle_);
      if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        throw SoftHSMProvisioningError(
            "The SoftHSM module is already initialised in this process; tokens must be "
            "provisioned before it is loaded");
      }
      failCall("C_Initialize", rv);
    }
  }
  ~LoadedModule() {
    functions_->C_Finalize(nullptr);
    dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  CK_FUNCTION_LIST* operator->() const { return functions_; }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

// A read-write session logged in as the user; logout and close run on every path and their
// failures never replace the operation's own result.
class UserSession {
 public:
  UserSession(const LoadedModule& module, CK_SLOT_ID slot, const std::string& pin)
      : module_(module) {
    check("C_OpenSession", module_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                  nullptr, nullptr, &session_));
    std::vector<CK_UTF8CHAR> pinBytes(pin.begin(), pin.end());
    CK_RV rv = module_->C_Login(session_, CKU_USER, pinBytes.data(), pinBytes.size());
    OPENSSL_cleanse(pinBytes.data(), pinBytes.size());
    if (rv != CKR_OK) {
      module_->C_CloseSession(session_);
      failCall("C_Login", rv);
    }
  }
  ~UserSession() {
    module_->C_Logout(session_);
    module_->C_CloseSession(session_);
  }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  CK_SESSION_HANDLE handle() const { return session_; }

 private:
  const LoadedModule& module_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

std::string paddedLabel(const std::string& label) {
  std::string padded = label.substr(0, 32);
  padded.resize(32, ' ');
  return padded;
}

CK_SLOT_ID slotWithTokenLabel(const LoadedModule& module, const std::string& label) {
  CK_ULONG count = 0;
  check("C_GetSlotList", module->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> slots(count);
  if (count > 0) check("C_GetSlotList", module->C_GetSlotList(CK_TRUE, slots.data(), &count));
  slots.resize(count);
  const std::string wanted = paddedLabel(label);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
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
  CK_ATTRIBUTE* data() { return attributes_.data(); }
  CK_ULONG size() const { return attributes_.size(); }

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

void createObject(const LoadedModule& module, CK_SESSION_HANDLE session, Template& attributes,
                  const char* what) {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_RV rv = module->C_CreateObject(session, attributes.data(), attributes.size(), &object);
  if (rv != CKR_OK) {
    throw SoftHSMProvisioningError(std::string("C_CreateObject(") + what + ") failed with " +
                                   returnValueText(rv));
  }
}

void importOne(const LoadedModule& module, CK_SESSION_HANDLE session,
               const SoftHSMObjectImport& object) {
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
    createObject(module, session, attributes, "private key");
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
    createObject(module, session, attributes, "public key");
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
    createObject(module, session, attributes, "certificate");
  }
}

// Runs a program without a shell, with one extra environment variable, and returns its exit
// status and combined output.
struct ChildResult {
  int status = -1;
  std::string output;
};

ChildResult runWithEnvironment(const std::vector<std::string>& arguments,
                               const std::string& variable, const std::string& value) {
  std::vector<std::string> environment;
  const std::string prefix = variable + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + value);

  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv = pointers(argumentCopies);
  std::vector<char*> envp = pointers(environment);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw SoftHSMProvisioningError(std::string("pipe failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  pid_t child = -1;
  int spawnError = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  // The argument copies hold PINs; wipe them as soon as the child has its own.
  for (auto& text : argumentCopies) OPENSSL_cleanse(text.data(), text.size());
  if (spawnError != 0) {
    close(pipeEnds[0]);
    throw SoftHSMProvisioningError("Cannot run " + arguments.front() + ": " +
                                   std::strerror(spawnError) +
                                   " (is the softhsm2 package installed?)");
  }
  ChildResult result;
  char buffer[512];
  for (;;) {
    ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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

  const fs::path temporary = configurationPath().string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "# SoftHSM configuration for the tokens in this folder\n"
        << "directories.tokendir = " << tokenDirectory().string() << "\n"
        << "objectstore.backend = file\n"
        << "log.level = ERROR\n"
        << "slots.removable = false\n";
    if (!out.flush()) {
      throw SoftHSMProvisioningError("Cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, configurationPath(), error);
  if (error) {
    throw SoftHSMProvisioningError("Cannot write " + configurationPath().string() + ": " +
                                   error.message());
  }
}

void SoftHSMTokenProvisioner::initializeToken(const std::string& label, const std::string& userPIN,
                                              const std::string& soPIN) const {
  if (label.empty() || label.size() > 32) {
    throw SoftHSMProvisioningError("A token label has 1 to 32 bytes");
  }
  ChildResult result = runWithEnvironment(
      {utility_, "--init-token", "--free", "--label", label, "--pin", userPIN, "--so-pin", soPIN},
      "SOFTHSM2_CONF", configurationPath().string());
  if (result.status != 0) {
    throw SoftHSMProvisioningError("softhsm2-util --init-token failed (exit status " +
                                   std::to_string(result.status) + "): " + trimmed(result.output));
  }
}

void SoftHSMTokenProvisioner::importObjects(const std::string& tokenLabel,
                                            const std::string& userPIN,
                                            const std::vector<SoftHSMObjectImport>& objects) const {
  LoadedModule module(modulePath_, configurationPath());
  UserSession session(module, slotWithTokenLabel(module, tokenLabel), userPIN);
  for (const auto& object : objects) importOne(module, session.handle(), object);
}

}  // namespace velkor
