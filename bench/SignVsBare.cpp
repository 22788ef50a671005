// PKCS11Manager::sign against the bare PKCS#11 signing sequence on one SoftHSM token, in one
// process, alternating for several rounds. The bare sequence is what any client has to do at
// the least: open a session, log in, find the key by CKA_ID, C_SignInit(CKM_RSA_PKCS) and
// C_Sign over a DigestInfo, log out, close. Both sides share the one initialised module.
//
// Usage: velkor_bench_sign_vs_bare [rounds] [signatures-per-side-per-round]
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/demo/CertificateMinting.h"
#include "core/demo/SoftHSMTokenProvisioner.h"
#include "core/model/AgentError.h"
#include "core/token/CertificateParser.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/DigestInfoBuilder.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/RSASignatureBuffer.h"
#include "core/util/OpenSSLSupport.h"

namespace {

using namespace velkor;
using Stopwatch = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLabel = "Velkor Bench Token";
constexpr const char* kPIN = "246810";
const Bytes kKeyID = {0x42};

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
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A temporary SoftHSM token with one RSA-2048 signing key and its certificate.
struct BenchToken {
  std::filesystem::path folder;
  Bytes certificateDER;

  BenchToken() {
    char pattern[] = "/tmp/velkor-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    SoftHSMTokenProvisioner provisioner(folder);
    provisioner.writeConfiguration();
    provisioner.initializeToken(kLabel, kPIN, "13579135");
    const Bytes key = CertificateMinting::generateRSAPrivateKey(2048);
    CertificateMinting::CertificateProfile profile;
    profile.subject = {{"CN", "Bench Signer"}};
    profile.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
    profile.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
    profile.keyUsage = "critical,digitalSignature,nonRepudiation";
    certificateDER = CertificateMinting::mintCertificate(profile, key);
    SoftHSMObjectImport object;
    object.id = kKeyID;
    object.label = "Bench Key";
    object.privateKeyDER = key;
    object.certificateDER = certificateDER;
    provisioner.importObjects(kLabel, kPIN, {object});
    setenv("SOFTHSM2_CONF", provisioner.configurationPath().c_str(), 1);
  }
  ~BenchToken() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The bare sequence, written directly against the module's function list.
class BareSigner {
 public:
  explicit BareSigner(const std::string& modulePath) {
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
  ~BareSigner() { dlclose(handle_); }

  Bytes sign(const Bytes& digestInfo, std::map<std::string, double>* phases = nullptr) {
    auto mark = Stopwatch::now();
    auto lap = [&](const char* name) {
      if (phases == nullptr) return;
      const auto now = Stopwatch::now();
      (*phases)[name] += microseconds(now - mark);
      mark = now;
    };
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    check("C_OpenSession", f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session));
    lap("C_OpenSession");
    Bytes pin(kPIN, kPIN + std::char_traits<char>::length(kPIN));
    check("C_Login", f_->C_Login(session, CKU_USER, pin.data(), pin.size()));
    lap("C_Login");
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    Bytes id = kKeyID;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_ID, id.data(), id.size()}};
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

  // The calls the agent's sequence makes beyond the bare one, replayed group by group on a
  // logged-in session with the same module, each group timed; plus the agent's own parsing.
  void agentExtras(const Bytes& certificateDER, std::map<std::string, double>& phases) {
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
    check("C_OpenSession", f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session));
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
    // As the agent does: one parse for the listing's record and fitness check, one for the
    // signature buffer's key size.
    const auto x509 = openssl::parseCertificateDER(certificateDER);
    const TokenCertificate parsed = CertificateParser::parse(*x509, certificateDER, "Bench Key");
    const bool valid =
        CertificateParser::isValidForSigning(*x509, std::chrono::system_clock::now());
    const int bits = RSASignatureBuffer::keySizeBits(certificateDER);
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
    for (CK_ATTRIBUTE_TYPE type : {CKA_ID, CKA_LABEL, CKA_KEY_TYPE, CKA_SIGN,
                                   CKA_ALLOWED_MECHANISMS, CKA_MODULUS_BITS, CKA_MODULUS}) {
      readAttribute(session, key, type);
    }
    lap("8 key diagnostics (7 reads)");
    f_->C_Logout(session);
    f_->C_CloseSession(session);
  }

 private:
  CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    check("C_FindObjectsInit", f_->C_FindObjectsInit(session, query, 1));
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    f_->C_FindObjects(session, found, 64, &count);
    f_->C_FindObjectsFinal(session);
    if (count == 0) throw std::runtime_error("object not found");
    return found[0];
  }

  void readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (f_->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return;
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    f_->C_GetAttributeValue(session, object, &attribute, 1);
  }

  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
};

SignRequest makeRequest(const std::string& thumbprint, int counter) {
  char nonce[40];
  std::snprintf(nonce, sizeof nonce, "%032x", counter);
  return SignRequest{"0f8fad5b-d9cb-469f-a165-70867728950e",
                     nonce,
                     "api_signing",
                     std::string(64, 'c'),
                     thumbprint,
                     kPIN};
}

Bytes digestInfoFor(const SignRequest& request) {
  const Bytes dtbs = DTBSBuilder::build(
      DTBSInput{request.challengeID, request.nonce, request.payloadHash, request.purpose, 1});
  return DigestInfoBuilder::build(openssl::sha256(dtbs));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  try {
    BenchToken token;
    const std::string thumbprint = openssl::hexLower(openssl::sha256(token.certificateDER));
    PKCS11Manager manager(std::make_shared<SigningService>(
        PKCS11Provider{"SoftHSM", SoftHSMTokenProvisioner::defaultModulePath}));
    manager.loadLibrary();
    BareSigner bare(SoftHSMTokenProvisioner::defaultModulePath);

    int counter = 0;
    // Warm-up: caches, first-use allocations in the module.
    for (int i = 0; i < 3; ++i) {
      manager.sign(makeRequest(thumbprint, ++counter));
      bare.sign(digestInfoFor(makeRequest(thumbprint, ++counter)));
    }

    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> oursRoundMedians;
    std::vector<double> peerRoundMedians;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> oursRound;
      std::vector<double> peerRound;
      // Interleaved one by one, with the order swapped every round, so drift hits both alike.
      for (int i = 0; i < perRound; ++i) {
        auto runOurs = [&] {
          const SignRequest request = makeRequest(thumbprint, ++counter);
          const auto start = Stopwatch::now();
          manager.sign(request);
          oursRound.push_back(microseconds(Stopwatch::now() - start));
        };
        auto runPeer = [&] {
          const SignRequest request = makeRequest(thumbprint, ++counter);
          const auto start = Stopwatch::now();
          bare.sign(digestInfoFor(request));
          peerRound.push_back(microseconds(Stopwatch::now() - start));
        };
        if ((round + i) % 2 == 0) {
          runOurs();
          runPeer();
        } else {
          runPeer();
          runOurs();
        }
      }
      oursRoundMedians.push_back(median(oursRound));
      peerRoundMedians.push_back(median(peerRound));
      std::printf("round %d: ours median %.0f us, bare median %.0f us (%d signatures each)\n",
                  round + 1, oursRoundMedians.back(), peerRoundMedians.back(), perRound);
      ours.insert(ours.end(), oursRound.begin(), oursRound.end());
      peer.insert(peer.end(), peerRound.begin(), peerRound.end());
    }

    // Where the bare sequence's time goes, and what the agent adds on top of it: the calls of
    // the agent's sequence that the bare one does not make, as recorded in its own traces.
    std::map<std::string, double> phases;
    const int breakdownRuns = perRound;
    for (int i = 0; i < breakdownRuns; ++i) {
      bare.sign(digestInfoFor(makeRequest(thumbprint, ++counter)), &phases);
    }
    std::printf("bare sequence, mean per call group:\n");
    for (const auto& [name, total] : phases) {
      std::printf("  %-34s %8.0f us\n", name.c_str(), total / breakdownRuns);
    }
    std::map<std::string, double> extras;
    for (int i = 0; i < breakdownRuns; ++i) bare.agentExtras(token.certificateDER, extras);
    double extraTotal = 0;
    std::printf("calls the agent adds (certificate listing, key discovery, diagnostics), mean:\n");
    for (const auto& [name, total] : extras) {
      std::printf("  %-34s %8.0f us\n", name.c_str(), total / breakdownRuns);
      extraTotal += total / breakdownRuns;
    }
    std::printf("  %-34s %8.0f us\n", "sum", extraTotal);
    manager.shutdown();
    const double oursMedian = median(ours);
    const double peerMedian = median(peer);
    std::printf("ours: median of round medians %.0f us; bare: %.0f us\n", median(oursRoundMedians),
                median(peerRoundMedians));
    std::printf(
        "RESULT name=sign_vs_bare_pkcs11 ours=%.0f peer=%.0f unit=us_per_signature "
        "ratio=%.3f\n",
        oursMedian, peerMedian, oursMedian / peerMedian);
    return 0;
  } catch (const AgentError& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
  }
  return 1;
}
