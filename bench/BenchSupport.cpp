#include "BenchSupport.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/ticket/Base64URL.h"
#include "core/token/CertificateParser.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/DigestInfoBuilder.h"
#include "demo/CertificateMinting.h"
#include "demo/SoftHSMTokenProvisioner.h"

namespace velkor::bench {

void check(const char* call, CK_RV rv) {
  if (rv != CKR_OK) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed with 0x%08lX", call,
                  static_cast<unsigned long>(rv));
    throw std::runtime_error(text);
  }
}

double microseconds(Stopwatch::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

double median(std::vector<double> values) {
  if (values.empty()) throw std::runtime_error("median of nothing");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TemporaryFolder::TemporaryFolder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

BenchToken::BenchToken(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  SoftHSMTokenProvisioner provisioner(folder);
  provisioner.writeConfiguration();
  provisioner.initializeToken(kTokenLabel, kPIN, "13579135");
  const Bytes key = CertificateMinting::generateRSAPrivateKey(2048);
  CertificateMinting::CertificateProfile profile;
  profile.subject = {{"CN", "Bench Signer"}};
  profile.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  profile.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  profile.keyUsage = "critical,digitalSignature,nonRepudiation";
  certificateDER = CertificateMinting::mintCertificate(profile, key);
  thumbprint = openssl::hexLower(openssl::sha256(certificateDER));
  SoftHSMObjectImport object;
  object.id = kKeyID;
  object.label = "Bench Key";
  object.privateKeyDER = key;
  object.certificateDER = certificateDER;
  provisioner.importObjects(kTokenLabel, kPIN, {object});
  setenv("SOFTHSM2_CONF", provisioner.configurationPath().c_str(), 1);
}

BareSigner::BareSigner(const std::string& modulePath) {
  handle_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("dlopen failed");
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  check("C_GetFunctionList", getFunctionList(&f_));
  // The agent's manager has initialised the module already; the bare side shares it.
  const CK_RV rv = f_->C_Initialize(nullptr);
  if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) check("C_Initialize", rv);
  CK_ULONG count = 0;
  check("C_GetSlotList", f_->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> slots(count);
  check("C_GetSlotList", f_->C_GetSlotList(CK_TRUE, slots.data(), &count));
  if (count == 0) throw std::runtime_error("no slot");
  slot_ = slots.front();
}

BareSigner::~BareSigner() {
  dlclose(handle_);
}

Bytes BareSigner::sign(const Bytes& digestInfo, std::map<std::string, double>* phases) {
  auto mark = Stopwatch::now();
  auto lap = [&](const char* name) {
    if (phases == nullptr) return;
    const auto now = Stopwatch::now();
    (*phases)[name] += microseconds(now - mark);
    mark = now;
  };
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  check("C_OpenSession",
        f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  lap("C_OpenSession");
  Bytes pin(kPIN, kPIN + std::char_traits<char>::length(kPIN));
  check("C_Login", f_->C_Login(session, CKU_USER, pin.data(), pin.size()));
  lap("C_Login");
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  Bytes id = kKeyID;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
  check("C_FindObjectsInit", f_->C_FindObjectsInit(session, query, 2));
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  check("C_FindObjects", f_->C_FindObjects(session, &key, 1, &found));
  f_->C_FindObjectsFinal(session);
  if (found != 1) throw std::runtime_error("key not found");
  lap("find key");
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  check("C_SignInit", f_->C_SignInit(session, &mechanism, key));
  Bytes data = digestInfo;
  Bytes signature(256);
  CK_ULONG length = signature.size();
  check("C_Sign", f_->C_Sign(session, data.data(), data.size(), signature.data(), &length));
  signature.resize(length);
  lap("C_SignInit+C_Sign");
  f_->C_Logout(session);
  f_->C_CloseSession(session);
  lap("C_Logout+C_CloseSession");
  return signature;
}

void BareSigner::agentExtras(const Bytes& certificateDER, std::map<std::string, double>& phases) {
  auto mark = Stopwatch::now();
  auto lap = [&](const char* name) {
    const auto now = Stopwatch::now();
    phases[name] += microseconds(now - mark);
    mark = now;
  };
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots(8);
  f_->C_GetSlotList(CK_TRUE, nullptr, &count);
  count = slots.size();
  f_->C_GetSlotList(CK_TRUE, slots.data(), &count);
  lap("1 C_GetSlotList x2");
  std::vector<CK_MECHANISM_TYPE> mechanisms(128);
  count = 0;
  f_->C_GetMechanismList(slot_, nullptr, &count);
  mechanisms.resize(count);
  f_->C_GetMechanismList(slot_, mechanisms.data(), &count);
  CK_MECHANISM_INFO info;
  f_->C_GetMechanismInfo(slot_, CKM_RSA_PKCS, &info);
  lap("2 mechanism check");
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  check("C_OpenSession",
        f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  Bytes pin(kPIN, kPIN + std::char_traits<char>::length(kPIN));
  check("C_Login", f_->C_Login(session, CKU_USER, pin.data(), pin.size()));
  mark = Stopwatch::now();
  const CK_OBJECT_HANDLE certificate = findOne(session, CKO_CERTIFICATE);
  lap("3 certificate search");
  for (int pass = 0; pass < 2; ++pass) {
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE, CKA_ID})
      readAttribute(session, certificate, type);
  }
  lap("4 certificate reads x2 (12 calls)");
  // As the agent does: one parse for the listing's record, its fitness check and the signature
  // buffer's key size.
  const auto x509 = openssl::parseCertificateDER(certificateDER);
  const TokenCertificate parsed = CertificateParser::parse(*x509, certificateDER, "Bench Key");
  const bool valid = CertificateParser::isValidForSigning(*x509, std::chrono::system_clock::now());
  const int bits = CertificateParser::publicKeyBits(*x509).value_or(0);
  if (!valid || bits != 2048 || parsed.subject.empty()) throw std::runtime_error("parse");
  lap("5 certificate parsing (no token)");
  const CK_OBJECT_HANDLE key = findOne(session, CKO_PRIVATE_KEY);
  lap("6 private key search");
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  f_->C_FindObjectsInit(session, query, 1);
  CK_OBJECT_HANDLE found[64];
  f_->C_FindObjects(session, found, 64, &count);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  f_->C_SignInit(session, &mechanism, key);  // refused while the search is open
  f_->C_FindObjectsFinal(session);
  lap("7 sign start during search");
  for (CK_ATTRIBUTE_TYPE type : {CKA_ID, CKA_LABEL, CKA_KEY_TYPE, CKA_SIGN, CKA_ALLOWED_MECHANISMS,
                                 CKA_MODULUS_BITS, CKA_MODULUS}) {
    readAttribute(session, key, type);
  }
  lap("8 key diagnostics (7 reads)");
  f_->C_Logout(session);
  f_->C_CloseSession(session);
}

CK_OBJECT_HANDLE BareSigner::findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
  check("C_FindObjectsInit", f_->C_FindObjectsInit(session, query, 1));
  CK_OBJECT_HANDLE found[64];
  CK_ULONG count = 0;
  f_->C_FindObjects(session, found, 64, &count);
  f_->C_FindObjectsFinal(session);
  if (count == 0) throw std::runtime_error("object not found");
  return found[0];
}

void BareSigner::readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  if (f_->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return;
  Bytes value(attribute.ulValueLen);
  attribute.pValue = value.data();
  f_->C_GetAttributeValue(session, object, &attribute, 1);
}

SignRequest makeSignRequest(const std::string& thumbprint, int counter) {
  char nonce[40];
  std::snprintf(nonce, sizeof nonce, "%032x", counter);
  return SignRequest{kTicketChallengeID,   nonce,      kTicketPurpose,
                     std::string(64, 'c'), thumbprint, kPIN};
}

Bytes digestInfoFor(const SignRequest& request) {
  const Bytes dtbs = DTBSBuilder::build(
      DTBSInput{request.challengeID, request.nonce, request.payloadHash, request.purpose, 1});
  return DigestInfoBuilder::build(openssl::sha256(dtbs));
}

Bytes signEd25519(EVP_PKEY* key, std::string_view message) {
  openssl::EVPMDCtxPtr context(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

TicketIssuer::TicketIssuer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
}

Bytes TicketIssuer::publicKey() const {
  Bytes raw(32);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1) {
    throw std::runtime_error("no raw public key");
  }
  return raw;
}

std::string TicketIssuer::jwksDocument() const {
  const nlohmann::json jwk = {{"kty", "OKP"},      {"crv", "Ed25519"},
                              {"use", "sig"},      {"alg", "EdDSA"},
                              {"kid", kTicketKid}, {"x", Base64URL::encode(publicKey())}};
  return nlohmann::json{{"keys", {jwk}}}.dump();
}

std::string TicketIssuer::mint(std::int64_t now) const {
  const nlohmann::json header = {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kTicketKid}};
  const nlohmann::json claims = {{"iss", "velkor"},
                                 {"aud", "velkor-agent"},
                                 {"typ", "agent_ticket"},
                                 {"jti", Base64URL::encode(openssl::randomBytes(16))},
                                 {"challenge_id", kTicketChallengeID},
                                 {"customer_uuid", "0b8e6a3c-1d2f-4e5a-8b9c-7d6e5f4a3b2c"},
                                 {"origin", kTicketOrigin},
                                 {"purpose", kTicketPurpose},
                                 {"actions", {"certificates", "sign"}},
                                 {"iat", now},
                                 {"nbf", now},
                                 {"exp", now + 300}};
  const std::string signingInput =
      Base64URL::encode(header.dump()) + "." + Base64URL::encode(claims.dump());
  return signingInput + "." + Base64URL::encode(signEd25519(key_.get(), signingInput));
}

JWKSHTTPResponse InMemoryJWKSSession::get(const JWKSHTTPRequest&) {
  ++fetches;
  JWKSHTTPResponse response;
  response.statusCode = 200;
  response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=3600"}};
  response.body = body_;
  return response;
}

}  // namespace velkor::bench
