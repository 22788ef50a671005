#include "core/ticket/Ed25519Verifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include "core/ticket/TicketSecurityError.h"
#include "core/util/OpenSSLSupport.h"

namespace velkor::Ed25519Verifier {

namespace {

// Every ticket of a backend is signed with the same few keys, and importing a key into OpenSSL
// costs about as much as the rest of a ticket's checks together. Each thread keeps the key it
// used last, imported; nothing is shared between threads.
struct ThreadState {
  std::array<std::uint8_t, publicKeyLength> keyBytes{};
  openssl::EVPPKeyPtr key;
};

EVP_PKEY* importedKey(ThreadState& state, std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != publicKeyLength) return nullptr;
  if (state.key && std::equal(publicKey.begin(), publicKey.end(), state.keyBytes.begin())) {
    return state.key.get();
  }
  state.key.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (state.key) std::copy(publicKey.begin(), publicKey.end(), state.keyBytes.begin());
  return state.key.get();
}

}  // namespace

bool verify(std::span<const std::uint8_t> publicKey, std::string_view message,
            std::span<const std::uint8_t> signature) {
  // A refused signature leaves entries on this thread's OpenSSL error queue; a verification
  // answers with a boolean, so the queue is emptied on the way out whatever the result.
  struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
  } errorQueueGuard;

  thread_local ThreadState state;
  EVP_PKEY* key = importedKey(state, publicKey);
  if (key == nullptr) throw TicketSecurityError::agentTicketInvalid("invalid ed25519 public key");

  openssl::EVPMDCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace velkor::Ed25519Verifier
