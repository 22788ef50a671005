#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkor {

struct JWKSHTTPRequest {
  std::string url;
  // Name and value pairs, sent in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct JWKSHTTPResponse {
  // False when the peer answered with something other than HTTP.
  bool isHTTP = true;
  long statusCode = 0;
  // Header fields of the final response; names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive lookup; repeated fields are joined with ", " as HTTP allows.
  std::optional<std::string> header(const std::string& name) const;
};

// A transport failure (connection refused, timeout, TLS failure, oversized body). The text
// describes the failure and never carries request or response content.
class JWKSTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the JWKS client reaches the network; tests may put their own in its place.
class JWKSHTTPSession {
 public:
  virtual ~JWKSHTTPSession() = default;
  // Performs one GET. Throws JWKSTransportError when no response arrives.
  virtual JWKSHTTPResponse get(const JWKSHTTPRequest& request) = 0;
};

// libcurl-backed session: memory only (no cookies, no response cache), system TLS trust, the
// whole fetch bounded by `timeoutSeconds`, at most `maxBodyBytes` of body.
class CurlJWKSSession final : public JWKSHTTPSession {
 public:
  static constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

  // `allowsInsecureRedirects` lets redirects lead to plain http; otherwise only https targets
  // are followed.
  explicit CurlJWKSSession(double timeoutSeconds, bool allowsInsecureRedirects = false,
                           std::size_t maxBodyBytes = kDefaultMaxBodyBytes);

  JWKSHTTPResponse get(const JWKSHTTPRequest& request) override;

 private:
  long timeoutMilliseconds_;
  bool allowsInsecureRedirects_;
  std::size_t maxBodyBytes_;
};

}  // namespace velkor
