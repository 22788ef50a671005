// The JWKS document and its key rules: a body either fails to decode (JWKSDecodingError), or
// decodes to keys that the validator accepts or refuses with jwksCacheInvalid; an accepted key
// yields exactly the 32 bytes of an Ed25519 public key. The same bytes, read as the cache file,
// must survive the cache's encode/decode round trip.
#include "FuzzSupport.h"
#include "core/ticket/JWKSDocument.h"
#include "core/ticket/JWKSKeyValidator.h"
#include "core/ticket/TicketSecurityError.h"

using namespace velkor;

namespace {

bool isCacheInvalid(const TicketSecurityError& error) {
  return error.kind() == TicketSecurityError::Case::jwksCacheInvalid;
}

void checkDocument(std::string_view body) {
  JWKSDocument document;
  try {
    document = JWKSCodec::decodeDocument(body);
  } catch (const JWKSDecodingError&) {
    return;
  }
  bool allValid = !document.keys.empty();
  for (const JWK& key : document.keys) {
    try {
      JWKSKeyValidator::validate(key);
      const auto bytes = JWKSKeyValidator::keyData(key);
      FUZZ_REQUIRE(bytes.size() == 32);
      FUZZ_REQUIRE(key.kty == "OKP" && key.crv == "Ed25519" && key.alg == "EdDSA");
      FUZZ_REQUIRE(!key.kid.empty());
      FUZZ_REQUIRE(!key.use || *key.use == "sig");
    } catch (const TicketSecurityError& error) {
      FUZZ_REQUIRE(isCacheInvalid(error));
      // keyData may refuse a key that validate accepts (wrong length), never the other way.
      try {
        JWKSKeyValidator::validate(key);
      } catch (const TicketSecurityError&) {
        allValid = false;
      }
    }
  }
  try {
    JWKSKeyValidator::validate(document);
    FUZZ_REQUIRE(allValid);
  } catch (const TicketSecurityError& error) {
    FUZZ_REQUIRE(isCacheInvalid(error));
    FUZZ_REQUIRE(!allValid);
  }
}

void checkCache(std::string_view json) {
  CachedJWKS cache;
  try {
    cache = JWKSCodec::decodeCache(json);
  } catch (const JWKSDecodingError&) {
    return;
  }
  FUZZ_REQUIRE(JWKSCodec::decodeCache(JWKSCodec::encodeCache(cache)) == cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  checkDocument(input);
  checkCache(input);
  return 0;
}
