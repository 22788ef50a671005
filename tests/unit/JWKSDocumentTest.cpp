#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/ticket/Base64URL.h"
#include "core/ticket/JWKSClient.h"
#include "core/ticket/JWKSDiskCacheStore.h"
#include "core/ticket/JWKSDocument.h"
#include "core/ticket/JWKSKeyValidator.h"
#include "core/ticket/TicketSecurityError.h"
#include "core/util/InternetDateTime.h"
#include "fixtures/JWKSTestKeys.h"
#include "fixtures/TempDir.h"
#include "fixtures/TicketSecurityErrorPrinting.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::JWKSTestKey;
using test::securityErrorOf;
using test::TempDir;

Clock::TimePoint at(std::int64_t secondsSinceEpoch) {
  return Clock::TimePoint(std::chrono::seconds(secondsSinceEpoch));
}

JWK validKey(const JWKSTestKey& key, const std::string& kid = "k1") {
  return JWK{"OKP", "Ed25519", "sig", "EdDSA", kid, key.x()};
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- key rules ----

struct KeyRuleCase {
  const char* name;
  std::function<void(JWK&)> change;
  std::optional<std::string> expectedMessage;  // nullopt: the key passes
};

TEST(JWKSKeyValidatorTest, KeyRulesInOrder) {
  const auto key = JWKSTestKey::generate();
  const std::vector<KeyRuleCase> cases = {
      {"valid", [](JWK&) {}, std::nullopt},
      {"use absent", [](JWK& k) { k.use.reset(); }, std::nullopt},
      {"kty RSA", [](JWK& k) { k.kty = "RSA"; }, "unsupported jwk kty"},
      {"kty lower case", [](JWK& k) { k.kty = "okp"; }, "unsupported jwk kty"},
      {"crv X25519", [](JWK& k) { k.crv = "X25519"; }, "unsupported jwk crv"},
      {"alg ES256", [](JWK& k) { k.alg = "ES256"; }, "unsupported jwk alg"},
      {"alg Ed25519", [](JWK& k) { k.alg = "Ed25519"; }, "unsupported jwk alg"},
      {"use enc", [](JWK& k) { k.use = "enc"; }, "unsupported jwk use"},
      {"use empty", [](JWK& k) { k.use = ""; }, "unsupported jwk use"},
      {"kid empty", [](JWK& k) { k.kid = ""; }, "missing jwk kid"},
      {"x foreign characters", [](JWK& k) { k.x = "@@@@"; }, "invalid jwk x encoding"},
      {"x with a space", [](JWK& k) { k.x.insert(4, " "); }, "invalid jwk x encoding"},
      {"x with a line break", [](JWK& k) { k.x += "\n"; }, "invalid jwk x encoding"},
      {"x one character too many", [](JWK& k) { k.x = "AAAAA"; }, "invalid jwk x encoding"},
      {"x padding in the middle", [](JWK& k) { k.x = "AA==AAAA"; }, "invalid jwk x encoding"},
      {"x standard alphabet with padding", [](JWK& k) { k.x = "+/+/+w=="; }, std::nullopt},
      {"x short but decodable", [](JWK& k) { k.x = "AAAA"; }, std::nullopt},
      {"x empty", [](JWK& k) { k.x = ""; }, std::nullopt},
      // Earlier rules win over later ones.
      {"kty and crv wrong",
       [](JWK& k) {
         k.kty = "EC";
         k.crv = "P-256";
       },
       "unsupported jwk kty"},
      {"alg and kid wrong",
       [](JWK& k) {
         k.alg = "none";
         k.kid = "";
       },
       "unsupported jwk alg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JWK jwk = validKey(key);
    c.change(jwk);
    const auto error = securityErrorOf([&] { JWKSKeyValidator::validate(jwk); });
    if (!c.expectedMessage) {
      EXPECT_FALSE(error.has_value()) << error->message();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, TicketSecurityError::jwksCacheInvalid(*c.expectedMessage));
    }
  }
}

TEST(JWKSKeyValidatorTest, KeyDataIsTheRawPublicKeyAndNeedsExactly32Bytes) {
  const auto key = JWKSTestKey::generate();
  EXPECT_EQ(JWKSKeyValidator::keyData(validKey(key)), key.publicKey());

  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    JWK jwk = validKey(key);
    jwk.x = Base64URL::encode(std::vector<std::uint8_t>(length, 0x5A));
    JWKSKeyValidator::validate(jwk);  // any length passes the key rules
    EXPECT_EQ(securityErrorOf([&] { JWKSKeyValidator::keyData(jwk); }),
              TicketSecurityError::jwksCacheInvalid("invalid ed25519 public key length"));
  }
  // Rule failures come before the length check.
  JWK wrongCurve = validKey(key);
  wrongCurve.crv = "Ed448";
  EXPECT_EQ(securityErrorOf([&] { JWKSKeyValidator::keyData(wrongCurve); }),
            TicketSecurityError::jwksCacheInvalid("unsupported jwk crv"));
}

TEST(JWKSKeyValidatorTest, DocumentRule) {
  const auto key = JWKSTestKey::generate();
  EXPECT_EQ(securityErrorOf([] { JWKSKeyValidator::validate(JWKSDocument{}); }),
            TicketSecurityError::jwksCacheInvalid("jwks document is empty"));

  JWK second = validKey(key, "k2");
  second.crv = "P-256";
  JWK third = validKey(key, "k3");
  third.kty = "RSA";
  EXPECT_EQ(securityErrorOf([&] {
              JWKSKeyValidator::validate(JWKSDocument{{validKey(key), second, third}});
            }),
            TicketSecurityError::jwksCacheInvalid("unsupported jwk crv"));

  // A short key passes the document rule; it fails only when looked up.
  JWK shortKey = validKey(key, "short");
  shortKey.x = Base64URL::encode(std::vector<std::uint8_t>(31, 1));
  EXPECT_FALSE(securityErrorOf([&] {
    JWKSKeyValidator::validate(JWKSDocument{{validKey(key), shortKey}});
  }));
}

// ---- document decoding ----

TEST(JWKSCodecTest, DocumentDecoding) {
  const std::string good =
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"a","x":"AAAA","extra":1}],"other":true})";
  const auto document = JWKSCodec::decodeDocument(good);
  ASSERT_EQ(document.keys.size(), 1u);
  EXPECT_EQ(document.keys[0], (JWK{"OKP", "Ed25519", std::nullopt, "EdDSA", "a", "AAAA"}));
  EXPECT_EQ(
      JWKSCodec::decodeDocument(
          R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"a","x":"","use":null}]})")
          .keys[0]
          .use,
      std::nullopt);
  EXPECT_TRUE(JWKSCodec::decodeDocument(R"({"keys":[]})").keys.empty());

  const std::vector<std::string> undecodable = {
      "",
      "not json",
      "<html></html>",
      "[]",
      "null",
      R"({"keys":{}})",
      R"({"keys":null})",
      R"({"key":[]})",
      R"({"keys":[1]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","x":"AAAA"}]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":7,"x":"AAAA"}]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":null,"x":"AAAA"}]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"a","x":"AAAA","use":1}]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"a","x":"AAAA"}]})",
      std::string("{\"keys\":[{\"kty\":\"\xC3\x28\"}]}"),  // invalid UTF-8
      std::string(R"({"keys":[]})") + "trailing",
      std::string(200000, '['),
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const auto& body : undecodable) {
    SCOPED_TRACE(body.substr(0, 60));
    try {
      JWKSCodec::decodeDocument(body);
      ADD_FAILURE() << "decoded";
    } catch (const JWKSDecodingError& error) {
      EXPECT_STRNE(error.what(), "");
    }
  }
}

TEST(JWKSCodecTest, DecodingErrorsDoNotQuoteTheDocument) {
  try {
    JWKSCodec::decodeDocument("secret-looking-content");
    FAIL();
  } catch (const JWKSDecodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
}

// ---- cache file format ----

TEST(JWKSCodecTest, CacheEncodingIsCompactSortedAndDropsFractions) {
  CachedJWKS cache;
  cache.fetchedAt = at(1738310400) + 999ms;  // 2025-01-31T08:00:00.999Z
  cache.expiresAt = at(1738310400 + 86400);
  cache.etag = "\"v1\"";
  cache.document.keys = {JWK{"OKP", "Ed25519", "sig", "EdDSA", "b", "AAAA"},
                         JWK{"OKP", "Ed25519", std::nullopt, "EdDSA", "a", "BBBB"}};
  const std::string expected =
      R"({"document":{"keys":[{"alg":"EdDSA","crv":"Ed25519","kid":"b","kty":"OKP","use":"sig","x":"AAAA"},)"
      R"({"alg":"EdDSA","crv":"Ed25519","kid":"a","kty":"OKP","x":"BBBB"}]},)"
      R"("etag":"\"v1\"","expiresAt":"2025-02-01T08:00:00Z","fetchedAt":"2025-01-31T08:00:00Z"})";
  EXPECT_EQ(JWKSCodec::encodeCache(cache), expected);

  const CachedJWKS decoded = JWKSCodec::decodeCache(expected);
  EXPECT_EQ(decoded.fetchedAt, at(1738310400));  // the fraction is gone
  EXPECT_EQ(decoded.expiresAt, cache.expiresAt);
  EXPECT_EQ(decoded.etag, cache.etag);
  EXPECT_EQ(decoded.document, cache.document);

  cache.etag.reset();
  EXPECT_EQ(JWKSCodec::encodeCache(cache).find("etag"), std::string::npos);
  EXPECT_EQ(JWKSCodec::decodeCache(expected).jwksURL, std::nullopt);
}

TEST(JWKSCodecTest, CacheRecordsItsJWKSURLLast) {
  CachedJWKS cache;
  cache.fetchedAt = at(1738310400);
  cache.expiresAt = at(1738310400 + 60);
  cache.document.keys = {JWK{"OKP", "Ed25519", std::nullopt, "EdDSA", "a", "BBBB"}};
  cache.jwksURL = "https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json";
  const std::string expected =
      R"({"document":{"keys":[{"alg":"EdDSA","crv":"Ed25519","kid":"a","kty":"OKP","x":"BBBB"}]},)"
      R"("expiresAt":"2025-01-31T08:01:00Z","fetchedAt":"2025-01-31T08:00:00Z",)"
      R"("jwksURL":"https://api.velkor.example/api/v1/.well-known/velkor-ticket-jwks.json"})";
  EXPECT_EQ(JWKSCodec::encodeCache(cache), expected);
  EXPECT_EQ(JWKSCodec::decodeCache(expected), cache);
  EXPECT_THROW(
      JWKSCodec::decodeCache(R"({"document":{"keys":[]},"expiresAt":"2025-01-31T08:01:00Z",)"
                             R"("fetchedAt":"2025-01-31T08:00:00Z","jwksURL":7})"),
      JWKSDecodingError);
}

TEST(JWKSCodecTest, ISO8601Dates) {
  EXPECT_EQ(internetDateTime(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internetDateTime(at(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(internetDateTime(at(-1) + 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(parseInternetDateTime("2025-01-31T08:00:00Z"), at(1738310400));
  EXPECT_EQ(parseInternetDateTime("2025-01-31T11:00:00+03:00"), at(1738310400));
  EXPECT_EQ(parseInternetDateTime("2025-01-31T07:30:00-00:30"), at(1738310400));
  for (const char* bad : {"2025-01-31T08:00:00.5Z", "2025-01-31 08:00:00Z", "2025-01-31T08:00:00",
                          "2025-02-30T08:00:00Z", "2025-01-31T24:00:00Z", "2025-1-31T08:00:00Z",
                          "9999-12-31T23:59:59Z", "", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseInternetDateTime(bad), std::nullopt);
  }
}

// ---- disk store ----

CachedJWKS sampleCache(const JWKSTestKey& key, std::int64_t fetched) {
  return CachedJWKS{at(fetched), at(fetched + 3600), "\"e\"", JWKSDocument{{validKey(key)}},
                    "https://api.velkor.example/jwks.json"};
}

TEST(JWKSDiskCacheStoreTest, SaveWritesTheFileThroughOneRenameAndLeavesNoTemporary) {
  TempDir dir;
  const auto key = JWKSTestKey::generate();
  const auto file = dir / "nested" / "deeper" / "jwks-cache.json";
  JWKSDiskCacheStore store(file);
  EXPECT_EQ(store.load(), std::nullopt);

  const auto first = sampleCache(key, 1738310400);
  store.save(first);  // creates the missing folders
  EXPECT_EQ(readFile(file), JWKSCodec::encodeCache(first));
  EXPECT_EQ(store.load(), first);

  // A reader holding the old file keeps seeing it whole: the new content arrives as a new file
  // renamed over the old name, never by rewriting the old one in place.
  const auto oldView = dir / "old-view.json";
  std::filesystem::create_hard_link(file, oldView);
  const auto second = sampleCache(key, 1738310400 + 60);
  store.save(second);
  EXPECT_EQ(readFile(oldView), JWKSCodec::encodeCache(first));
  EXPECT_EQ(readFile(file), JWKSCodec::encodeCache(second));
  EXPECT_EQ(directoryEntries(file.parent_path()), std::vector<std::string>{"jwks-cache.json"});

  store.clear();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.load(), std::nullopt);
  store.clear();  // nothing to remove is not a failure
}

TEST(JWKSDiskCacheStoreTest, FailedReplaceThrowsAndLeavesNoTemporary) {
  TempDir dir;
  const auto key = JWKSTestKey::generate();
  const auto file = dir / "jwks-cache.json";
  std::filesystem::create_directories(file / "occupied");  // a folder where the file belongs
  JWKSDiskCacheStore store(file);
  EXPECT_THROW(store.save(sampleCache(key, 1738310400)), std::system_error);
  EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"jwks-cache.json"});
}

TEST(JWKSDiskCacheStoreTest, UnwritableFolderFails) {
  TempDir dir;
  const auto key = JWKSTestKey::generate();
  std::ofstream(dir / "plain-file") << "x";
  JWKSDiskCacheStore store(dir / "plain-file" / "jwks-cache.json");
  EXPECT_ANY_THROW(store.save(sampleCache(key, 1738310400)));
}

TEST(JWKSDiskCacheStoreTest, LoadFailures) {
  TempDir dir;
  const auto file = dir / "jwks-cache.json";
  JWKSDiskCacheStore store(file);
  const std::vector<std::string> corrupt = {
      "",
      "{",
      R"({"document":{"keys":[]},"expiresAt":"2025-01-31T08:00:00.000Z","fetchedAt":"2025-01-31T08:00:00Z"})",
      R"({"document":{"keys":[]},"fetchedAt":"2025-01-31T08:00:00Z"})",
      R"({"document":{"keys":[]},"expiresAt":1738310400,"fetchedAt":"2025-01-31T08:00:00Z"})",
      R"({"document":{},"expiresAt":"2025-01-31T08:00:00Z","fetchedAt":"2025-01-31T08:00:00Z"})",
      R"({"document":{"keys":[]},"etag":5,"expiresAt":"2025-01-31T08:00:00Z","fetchedAt":"2025-01-31T08:00:00Z"})",
  };
  for (const auto& content : corrupt) {
    SCOPED_TRACE(content);
    std::ofstream(file, std::ios::trunc) << content;
    EXPECT_EQ(securityErrorOf([&] { store.load(); }),
              TicketSecurityError::jwksCacheInvalid("failed to decode jwks cache"));
  }
  // An empty key list decodes (the document rule applies to fetched documents only).
  std::ofstream(file, std::ios::trunc)
      << R"({"document":{"keys":[]},"expiresAt":"2025-01-31T08:00:00Z","fetchedAt":"2025-01-31T08:00:00Z"})";
  ASSERT_TRUE(store.load().has_value());

  // A read failure is not a decoding failure.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_THROW(store.load(), std::system_error);
}

TEST(JWKSDiskCacheStoreTest, DefaultLocationIsTheAgentDataFolder) {
  TempDir dir;
  test::ScopedEnv dataHome("XDG_DATA_HOME", dir.path().c_str());
  const auto key = JWKSTestKey::generate();
  JWKSDiskCacheStore store;
  EXPECT_EQ(store.fileURL(), dir / "VelkorAgent" / "jwks-cache.json");
  store.save(sampleCache(key, 1738310400));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "VelkorAgent" / "jwks-cache.json"));
}

// ---- cache lifetime ----

TEST(JWKSCacheTTLTest, CacheControlRule) {
  struct Case {
    std::optional<std::string> header;
    double expected;
  };
  const double fallback = 86400;
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {"", fallback},
      {"max-age=3600", 3600},
      {"public, max-age=30", 60},
      {"max-age=60", 60},
      {"max-age=61", 61},
      {"max-age=0", 60},
      {"max-age=-5", 60},
      {"max-age=nan", 60},
      {"max-age=90.5", 90.5},
      {"max-age=1e3", 1000},
      {"max-age=+120", 120},
      {"max-age=abc", fallback},
      {"max-age=", fallback},
      {"max-age=\"3600\"", fallback},
      {"MAX-AGE=3600", fallback},
      {"Max-Age=3600", fallback},
      {"max-age = 3600", fallback},
      {"max-age =3600", fallback},
      {"max-age= 3600", fallback},
      {"no-cache", fallback},
      {"public, must-revalidate", fallback},
      {"s-maxage=100", fallback},
      {"smax-age=100, max-age=200", 200},
      {"max-age=abc, max-age=120", 120},
      {"max-age=120, max-age=7200", 120},
      {"\t max-age=90 \t", 90},
      {",,max-age=300,,", 300},
      {"private,max-age=600,immutable", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    EXPECT_EQ(jwksCacheTTL(c.header, fallback), c.expected);
  }
  // The configured lifetime is used as given, without the 60-second floor.
  EXPECT_EQ(jwksCacheTTL(std::nullopt, 0), 0);
  EXPECT_EQ(jwksCacheTTL("no-store", -5), -5);
  // Out of a double's range: a huge lifetime is infinite, a tiny or negative one is the minimum.
  EXPECT_EQ(jwksCacheTTL("max-age=1e400", fallback), HUGE_VAL);
  EXPECT_EQ(jwksCacheTTL("max-age=1e-400", fallback), 60);
  EXPECT_EQ(jwksCacheTTL("max-age=-1e400", fallback), 60);
  EXPECT_EQ(jwksCacheTTL("max-age=1e400x", fallback), fallback);
}

}  // namespace
}  // namespace velkor
