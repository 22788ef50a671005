#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

namespace velkor {

// The server's TLS identity as PEM texts; the root (when given) is sent after the leaf.
struct AgentTLSIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;
  std::optional<std::string> rootCertificatePEM;
};

// A PEM text that does not parse, or a context OpenSSL refuses to build.
class AgentTLSContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SSLContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextDeleter>;

namespace AgentTLSContextFactory {

// Server context: chain leaf then optional root, the private key, TLS 1.2 minimum, OpenSSL's
// defaults otherwise. Throws AgentTLSContextError.
SSLContextPtr makeServerSSLContext(const AgentTLSIdentity& identity);

}  // namespace AgentTLSContextFactory

}  // namespace velkor
