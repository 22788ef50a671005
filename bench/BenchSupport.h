// What the benchmark programs share: timing helpers, a temporary SoftHSM token with one signing
// key, the bare PKCS#11 signing sequence, sign requests, and Ed25519 tickets with an in-memory
// JWKS, so that no benchmark fetches anything over the network.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/SignModels.h"
#include "core/ticket/JWKSHTTPSession.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor::bench {

using Stopwatch = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kTokenLabel = "Velkor Bench Token";
inline constexpr const char* kPIN = "246810";
inline const Bytes kKeyID = {0x42};

// Throws with the call's name unless `rv` is CKR_OK.
void check(const char* call, CK_RV rv);
double microseconds(Stopwatch::duration elapsed);
double median(std::vector<double> values);

// A fresh folder in the temporary directory ($TMPDIR or /tmp), removed with everything in it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const char* prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A SoftHSM token in `folder` with one RSA-2048 signing key and its certificate; points
// SOFTHSM2_CONF at it for the rest of the process.
struct BenchToken {
  explicit BenchToken(const std::filesystem::path& folder);
  Bytes certificateDER;
  std::string thumbprint;  // the certificate's SHA-256, lower-case hex
};

// The bare sequence, written directly against the module's function list: open a session, log
// in, find the key by CKA_ID, C_SignInit(CKM_RSA_PKCS) and C_Sign over a DigestInfo, log out,
// close. Shares the module with a PKCS11Manager that initialised it first.
class BareSigner {
 public:
  explicit BareSigner(const std::string& modulePath);
  ~BareSigner();
  BareSigner(const BareSigner&) = delete;
  BareSigner& operator=(const BareSigner&) = delete;

  // Adds each call group's time to `phases` when given.
  Bytes sign(const Bytes& digestInfo, std::map<std::string, double>* phases = nullptr);

  // The calls the agent's sequence makes beyond the bare one, replayed group by group on a
  // logged-in session with the same module, each group timed; plus the agent's own parsing.
  void agentExtras(const Bytes& certificateDER, std::map<std::string, double>& phases);

 private:
  CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
  void readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
};

// The request the tickets below are bound to (challenge and purpose), with a nonce made from
// `counter` and the bench token's PIN.
SignRequest makeSignRequest(const std::string& thumbprint, int counter);
// The DigestInfo the agent signs for `request`.
Bytes digestInfoFor(const SignRequest& request);

// Ticket settings the minted tickets satisfy.
inline constexpr const char* kTicketKid = "bench-key-1";
inline constexpr const char* kTicketOrigin = "https://app.velkor.example";
inline constexpr const char* kTicketChallengeID = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
inline constexpr const char* kTicketPurpose = "pdf_signing";

// Raw Ed25519 signature of `message`.
Bytes signEd25519(EVP_PKEY* key, std::string_view message);

// The backend's ticket key: mints tickets and publishes itself as a JWKS document.
class TicketIssuer {
 public:
  TicketIssuer();
  EVP_PKEY* key() const { return key_.get(); }
  Bytes publicKey() const;
  std::string jwksDocument() const;
  // A compact EdDSA ticket with a fresh random jti, valid from `now` (Unix seconds) for 300 s,
  // for both the "certificates" and "sign" actions.
  std::string mint(std::int64_t now) const;

 private:
  openssl::EVPPKeyPtr key_;
};

// Serves one JWKS document from memory and counts how often it was asked.
class InMemoryJWKSSession final : public JWKSHTTPSession {
 public:
  explicit InMemoryJWKSSession(std::string body) : body_(std::move(body)) {}
  JWKSHTTPResponse get(const JWKSHTTPRequest&) override;
  std::atomic<std::size_t> fetches{0};  // asked from the agent's worker threads

 private:
  std::string body_;
};

}  // namespace velkor::bench
