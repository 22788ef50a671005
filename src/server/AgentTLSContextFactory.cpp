#include "server/AgentTLSContextFactory.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/util/OpenSSLSupport.h"

namespace velkor {

namespace {

using openssl::BIOPtr;
using openssl::EVPPKeyPtr;
using openssl::X509Ptr;

[[noreturn]] void fail(const std::string& what) {
  throw AgentTLSContextError(openssl::failureText(what));
}

BIOPtr memoryBIO(const std::string& text) {
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("Cannot allocate a memory BIO");
  return bio;
}

X509Ptr parseCertificate(const std::string& pem, const char* what) {
  auto bio = memoryBIO(pem);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail(std::string("Cannot parse ") + what + " PEM");
  return certificate;
}

}  // namespace

SSLContextPtr AgentTLSContextFactory::makeServerSSLContext(const AgentTLSIdentity& identity) {
  ERR_clear_error();
  X509Ptr leaf = parseCertificate(identity.certificatePEM, "server certificate");

  auto keyBIO = memoryBIO(identity.privateKeyPEM);
  EVPPKeyPtr key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
  if (!key) fail("Cannot parse server private key PEM");

  X509Ptr root;
  if (identity.rootCertificatePEM && !identity.rootCertificatePEM->empty()) {
    root = parseCertificate(*identity.rootCertificatePEM, "root certificate");
  }

  SSLContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("Cannot create TLS context");
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    fail("Cannot set the minimum TLS version");
  }
  // TLS 1.2: forward-secret AEAD suites for the EC certificate only, in the server's order (as a
  // current intermediate server profile has them); CBC suites stay off (LUCKY13). TLS 1.3 keeps
  // the library's suites, all of them AEAD.
  if (SSL_CTX_set_cipher_list(context.get(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305") != 1) {
    fail("Cannot set the TLS 1.2 cipher suites");
  }
  SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1)
    fail("Cannot use server certificate");
  if (root && SSL_CTX_add1_chain_cert(context.get(), root.get()) != 1) {
    fail("Cannot add root certificate to the chain");
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) fail("Cannot use server private key");
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    fail("Server private key does not match its certificate");
  }
  // Idle connections give their record buffers back; the agent keeps many idle keep-alive
  // connections from browsers and little traffic on each.
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whatever has arrived in one call instead of a record header and then its body.
  SSL_CTX_set_read_ahead(context.get(), 1);
  // A TLS 1.2 renegotiation makes the server run a full handshake whenever the client asks, a
  // CPU lever for any local process; browsers never need one. Set here whatever the library
  // default or the system's OpenSSL configuration allows.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  return context;
}

}  // namespace velkor
