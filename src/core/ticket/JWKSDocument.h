#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"

namespace velkor {

// One published key of the backend. Every member is text; `use` may be absent.
struct JWK {
  std::string kty;
  std::string crv;
  std::optional<std::string> use;
  std::string alg;
  std::string kid;
  std::string x;

  bool operator==(const JWK&) const = default;
};

struct JWKSDocument {
  std::vector<JWK> keys;

  bool operator==(const JWKSDocument&) const = default;
};

// The result of one successful fetch, as kept in memory and on disk.
struct CachedJWKS {
  Clock::TimePoint fetchedAt;
  Clock::TimePoint expiresAt;
  std::optional<std::string> etag;
  JWKSDocument document;
  // Where the document came from. The client ignores a file from another URL (or from a version
  // that did not record it), so keys of a former backend are not trusted after a settings change.
  std::optional<std::string> jwksURL;

  // True while `date` is strictly earlier than the expiry.
  bool isValid(Clock::TimePoint date) const { return date < expiresAt; }

  bool operator==(const CachedJWKS&) const = default;
};

// JSON forms of the records. Decoders throw JWKSDecodingError with a short description of what
// is wrong; the description never repeats document content.
class JWKSDecodingError : public std::exception {
 public:
  explicit JWKSDecodingError(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

namespace JWKSCodec {

// Decodes the body of a JWKS response: an object whose "keys" member is an array of keys with
// the required text members kty, crv, alg, kid and x (use optional). Other members are ignored.
JWKSDocument decodeDocument(std::string_view json);

// The cache file: compact JSON with sorted keys ("document", "etag", "expiresAt", "fetchedAt",
// "jwksURL"; absent optionals omitted), dates in ISO 8601 UTC without fractions.
std::string encodeCache(const CachedJWKS& cache);
CachedJWKS decodeCache(std::string_view json);

}  // namespace JWKSCodec

}  // namespace velkor
