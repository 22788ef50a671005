#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "fixtures/X509TestSupport.h"
#include "tls/CertificateStore.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::TLSSandbox;

constexpr long secondsPerDay = 86400;
constexpr double secondsFrom1970To2001 = 978307200;

std::time_t toTimeT(Clock::TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

class CertificateStoreTest : public testing::Test {
 protected:
  TLSSandbox sandbox;
  std::filesystem::path path(const char* name) const { return sandbox.file(name); }
  openssl::X509Ptr root() const {
    return test::parseCertificatePEM(test::readText(path("root-ca.crt.pem")));
  }
  nlohmann::json metadata() const {
    return nlohmann::json::parse(test::readText(path("metadata.json")));
  }
  CertificateStore load() { return CertificateStore::loadOrCreate(sandbox.clock); }
};

TEST_F(CertificateStoreTest, FirstStartIssuesLeafWithExactProfile) {
  // A start time with a fraction of a second: the store keeps it, the certificate drops it.
  sandbox.clock.advance(250ms);
  const auto issued = sandbox.clock.now();
  CertificateStore store = load();

  EXPECT_EQ(store.certificateURL, path("agent.crt.pem"));
  EXPECT_EQ(store.privateKeyURL, path("agent.key.pem"));
  EXPECT_EQ(store.certificatePEM, test::readText(store.certificateURL));
  EXPECT_EQ(store.privateKeyPEM, test::readText(store.privateKeyURL));
  EXPECT_EQ(store.notAfter, issued + std::chrono::days(365));

  auto leaf = test::parseCertificatePEM(store.certificatePEM);
  auto key = test::parsePrivateKeyPEM(store.privateKeyPEM);
  auto rootCertificate = root();
  X509* x = leaf.get();
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
  EXPECT_EQ(test::curveName(key.get()), "prime256v1");
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(test::nameEntries(X509_get_subject_name(x)),
            (std::vector<std::string>{"CN=Velkor Agent", "O=Velkor"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(rootCertificate.get())),
            0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(rootCertificate.get())), 1);
  EXPECT_EQ(test::notBefore(x), toTimeT(issued));
  EXPECT_EQ(test::notAfter(x) - test::notBefore(x), 365 * secondsPerDay);

  auto list = test::extensions(x);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].nid, NID_basic_constraints);
  EXPECT_TRUE(list[0].critical);
  EXPECT_EQ(list[1].nid, NID_subject_alt_name);
  EXPECT_FALSE(list[1].critical);
  EXPECT_EQ(list[2].nid, NID_key_usage);
  EXPECT_FALSE(list[2].critical);
  EXPECT_EQ(list[3].nid, NID_ext_key_usage);
  EXPECT_FALSE(list[3].critical);

  // Not a CA: the basicConstraints value is an empty SEQUENCE.
  EXPECT_EQ(test::extensionValue(x, NID_basic_constraints),
            (std::vector<unsigned char>{0x30, 0x00}));
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  EXPECT_EQ(test::generalNames(names.get()),
            (std::vector<std::string>{"DNS:" + std::string(build::agentHostName), "DNS:localhost",
                                      "IP:127.0.0.1"}));
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> usages(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)),
      EXTENDED_KEY_USAGE_free);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usages.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), 0)), NID_server_auth);

  EXPECT_EQ(store.spkiSHA256Hex, test::sha256HexOfSPKI(x));
  EXPECT_EQ(store.spkiSHA256Hex.size(), 64u);
  EXPECT_EQ(store.spkiSHA256Hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(test::permissionBits(store.privateKeyURL), 0600u);
  EXPECT_EQ(test::permissionBits(path("root-ca.key.pem")), 0600u);

  auto json = metadata();
  EXPECT_EQ(json.size(), 3u);
  EXPECT_EQ(json.at("spkiSHA256Hex"), store.spkiSHA256Hex);
  EXPECT_EQ(json.at("issuerType"), "local-ca");
  const double expected =
      std::chrono::duration<double>((issued + std::chrono::days(365)).time_since_epoch()).count() -
      secondsFrom1970To2001;
  EXPECT_NEAR(json.at("notAfter").get<double>(), expected, 1e-6);
  EXPECT_NE(json.at("notAfter").get<double>(), std::floor(expected));  // the fraction is kept
}

struct ChainCase {
  const char* name;
  const char* host;
  const char* ip;
};
void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.name;
}

class LeafChainTest : public CertificateStoreTest, public testing::WithParamInterface<ChainCase> {};

TEST_P(LeafChainTest, LeafVerifiesUnderRootForEachServedName) {
  CertificateStore store = load();
  auto leaf = test::parseCertificatePEM(store.certificatePEM);
  auto rootCertificate = root();
  EXPECT_EQ(test::verifyServerChain(leaf.get(), rootCertificate.get(), toTimeT(sandbox.clock.now()),
                                    GetParam().host, GetParam().ip),
            X509_V_OK);
}

INSTANTIATE_TEST_SUITE_P(Names, LeafChainTest,
                         testing::Values(ChainCase{"AgentHostName", build::agentHostName, nullptr},
                                         ChainCase{"Localhost", "localhost", nullptr},
                                         ChainCase{"Loopback", nullptr, "127.0.0.1"}),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                           return std::string(info.param.name);
                         });

struct ConstraintCase {
  const char* name;
  std::string subjectAltName;
  int expected;
};
void PrintTo(const ConstraintCase& c, std::ostream* os) {
  *os << c.name;
}

class NameConstraintTest : public CertificateStoreTest,
                           public testing::WithParamInterface<ConstraintCase> {};

// Anyone holding the root key (it is on disk) can sign; the root must not vouch for other sites.
TEST_P(NameConstraintTest, RootVouchesOnlyForTheAgentsNames) {
  auto material = LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  const auto now = toTimeT(sandbox.clock.now());
  auto other = test::issueServerCertificate(material.certificate.get(), material.privateKey.get(),
                                            GetParam().subjectAltName, now);
  EXPECT_EQ(test::verifyServerChain(other.get(), material.certificate.get(), now),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameConstraintTest,
    testing::Values(ConstraintCase{"PermittedHost", "DNS:" + std::string(build::agentHostName),
                                   X509_V_OK},
                    ConstraintCase{"OtherHost", "DNS:bank.example", X509_V_ERR_PERMITTED_VIOLATION},
                    ConstraintCase{"SubdomainOfLocalhost", "DNS:evil.localhost", X509_V_OK},
                    ConstraintCase{"OtherAddress", "IP:10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
                    ConstraintCase{"PermittedPlusOther", "DNS:localhost,DNS:bank.example",
                                   X509_V_ERR_PERMITTED_VIOLATION}),
    [](const testing::TestParamInfo<ConstraintCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(CertificateStoreTest, SecondStartWritesNothingAndKeepsPin) {
  CertificateStore first = load();
  auto before = test::snapshot(sandbox.tls());
  sandbox.clock.advance(std::chrono::days(10));
  CertificateStore second = load();
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
  EXPECT_EQ(second.spkiSHA256Hex, first.spkiSHA256Hex);
  EXPECT_EQ(second.certificatePEM, first.certificatePEM);
  EXPECT_EQ(second.privateKeyPEM, first.privateKeyPEM);
  EXPECT_EQ(second.certificateURL, first.certificateURL);
  EXPECT_EQ(second.privateKeyURL, first.privateKeyURL);
  EXPECT_EQ(second.notAfter, first.notAfter);
}

struct RemainingCase {
  const char* name;
  std::chrono::seconds elapsed;  // since issuance; validity is 365 days
  bool reissued;
};
void PrintTo(const RemainingCase& c, std::ostream* os) {
  *os << c.name;
}

class RemainingValidityTest : public CertificateStoreTest,
                              public testing::WithParamInterface<RemainingCase> {};

TEST_P(RemainingValidityTest, MoreThanThirtyDaysAreRequired) {
  CertificateStore first = load();
  sandbox.clock.advance(GetParam().elapsed);
  CertificateStore second = load();
  EXPECT_EQ(second.spkiSHA256Hex != first.spkiSHA256Hex, GetParam().reissued);
  if (GetParam().reissued) {
    EXPECT_EQ(second.notAfter, sandbox.clock.now() + std::chrono::days(365));
    EXPECT_EQ(metadata().at("spkiSHA256Hex"), second.spkiSHA256Hex);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemainingValidityTest,
    testing::Values(RemainingCase{"ThirtyOneDaysLeft", std::chrono::days(334), false},
                    RemainingCase{"ThirtyDaysAndOneSecondLeft",
                                  std::chrono::days(335) - std::chrono::seconds(1), false},
                    RemainingCase{"ExactlyThirtyDaysLeft", std::chrono::days(335), true},
                    RemainingCase{"Expired", std::chrono::days(400), true}),
    [](const testing::TestParamInfo<RemainingCase>& info) { return std::string(info.param.name); });

// One change to the stored state after a first start, and whether the next start replaces the
// certificate (new key, new pin) or reuses it untouched.
struct StoredStateCase {
  const char* name;
  std::function<void(const TLSSandbox&)> change;
  bool reissued;
};
void PrintTo(const StoredStateCase& c, std::ostream* os) {
  *os << c.name;
}

void rewriteMetadata(const TLSSandbox& sandbox, const std::function<void(nlohmann::json&)>& edit) {
  auto json = nlohmann::json::parse(test::readText(sandbox.file("metadata.json")));
  edit(json);
  test::writeText(sandbox.file("metadata.json"), json.dump());
}

class StoredStateTest : public CertificateStoreTest,
                        public testing::WithParamInterface<StoredStateCase> {};

TEST_P(StoredStateTest, ReusesOnlyIntactState) {
  CertificateStore first = load();
  GetParam().change(sandbox);
  auto before = test::snapshot(sandbox.tls());
  CertificateStore second = load();
  if (!GetParam().reissued) {
    EXPECT_EQ(second.spkiSHA256Hex, first.spkiSHA256Hex);
    EXPECT_EQ(test::snapshot(sandbox.tls()), before);
    return;
  }
  EXPECT_NE(second.spkiSHA256Hex, first.spkiSHA256Hex);
  EXPECT_NE(second.privateKeyPEM, first.privateKeyPEM);
  auto json = metadata();
  EXPECT_EQ(json.at("spkiSHA256Hex"), second.spkiSHA256Hex);
  EXPECT_EQ(json.at("issuerType"), "local-ca");
  EXPECT_EQ(test::readText(second.certificateURL), second.certificatePEM);
  EXPECT_EQ(test::readText(second.privateKeyURL), second.privateKeyPEM);
  EXPECT_EQ(test::permissionBits(second.privateKeyURL), 0600u);
  auto leaf = test::parseCertificatePEM(second.certificatePEM);
  auto rootCertificate = root();
  EXPECT_EQ(test::verifyServerChain(leaf.get(), rootCertificate.get(), toTimeT(sandbox.clock.now()),
                                    build::agentHostName),
            X509_V_OK);
  // And the new state is reused in turn.
  EXPECT_EQ(load().spkiSHA256Hex, second.spkiSHA256Hex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredStateTest,
    testing::Values(
        StoredStateCase{"Untouched", [](const TLSSandbox&) {}, false},
        StoredStateCase{"MetadataMembersReorderedAndUnknownOnesAdded",
                        [](const TLSSandbox& s) {
                          auto json =
                              nlohmann::json::parse(test::readText(s.file("metadata.json")));
                          test::writeText(s.file("metadata.json"),
                                          "{\"extra\":[1,2],\"issuerType\":\"local-ca\","
                                          "\"notAfter\":" +
                                              json.at("notAfter").dump() + ",\"spkiSHA256Hex\":" +
                                              json.at("spkiSHA256Hex").dump() + "}");
                        },
                        false},
        StoredStateCase{
            "MetadataDeleted",
            [](const TLSSandbox& s) { std::filesystem::remove(s.file("metadata.json")); }, true},
        StoredStateCase{
            "MetadataGarbage",
            [](const TLSSandbox& s) { test::writeText(s.file("metadata.json"), "{not"); }, true},
        StoredStateCase{"MetadataNotAnObject",
                        [](const TLSSandbox& s) { test::writeText(s.file("metadata.json"), "[]"); },
                        true},
        StoredStateCase{
            "IssuerTypeMissing",
            [](const TLSSandbox& s) { rewriteMetadata(s, [](auto& j) { j.erase("issuerType"); }); },
            true},
        StoredStateCase{"IssuerTypeOther",
                        [](const TLSSandbox& s) {
                          rewriteMetadata(s, [](auto& j) { j["issuerType"] = "acme"; });
                        },
                        true},
        StoredStateCase{
            "IssuerTypeNotText",
            [](const TLSSandbox& s) { rewriteMetadata(s, [](auto& j) { j["issuerType"] = 1; }); },
            true},
        StoredStateCase{"PinMissing",
                        [](const TLSSandbox& s) {
                          rewriteMetadata(s, [](auto& j) { j.erase("spkiSHA256Hex"); });
                        },
                        true},
        StoredStateCase{"NotAfterAsText",
                        [](const TLSSandbox& s) {
                          rewriteMetadata(s, [](auto& j) { j["notAfter"] = "2030-01-01"; });
                        },
                        true},
        StoredStateCase{
            "NotAfterBeyondAnyClock",
            [](const TLSSandbox& s) { rewriteMetadata(s, [](auto& j) { j["notAfter"] = 1e300; }); },
            true},
        StoredStateCase{"KeyEmptied",
                        [](const TLSSandbox& s) { test::writeText(s.file("agent.key.pem"), ""); },
                        true},
        StoredStateCase{"CertificateEmptied",
                        [](const TLSSandbox& s) { test::writeText(s.file("agent.crt.pem"), ""); },
                        true},
        StoredStateCase{
            "CertificateNotPem",
            [](const TLSSandbox& s) { test::writeText(s.file("agent.crt.pem"), "hello\n"); }, true},
        StoredStateCase{"KeyNotPem",
                        [](const TLSSandbox& s) {
                          test::writeText(s.file("agent.key.pem"),
                                          "-----BEGIN PRIVATE KEY-----\n"
                                          "AAAA\n"
                                          "-----END PRIVATE KEY-----\n");
                        },
                        true},
        StoredStateCase{
            "KeyFileMissing",
            [](const TLSSandbox& s) { std::filesystem::remove(s.file("agent.key.pem")); }, true},
        // An issuance that stopped between the certificate and the key write.
        StoredStateCase{"CertificateWithoutItsKey",
                        [](const TLSSandbox& s) {
                          auto other = s.file("other");
                          std::filesystem::create_directory(other);
                          CertificateStore::generateCASignedLeafCertificate(
                              other / "c.pem", other / "k.pem", s.clock);
                          std::filesystem::copy_file(
                              other / "c.pem", s.file("agent.crt.pem"),
                              std::filesystem::copy_options::overwrite_existing);
                          std::filesystem::remove_all(other);
                        },
                        true},
        StoredStateCase{"RootReplaced",
                        [](const TLSSandbox& s) {
                          std::filesystem::remove(s.file("root-ca.crt.pem"));
                          LocalRootCATrust::loadSigningMaterial(s.clock);
                        },
                        true}),
    [](const testing::TestParamInfo<StoredStateCase>& info) {
      return std::string(info.param.name);
    });

struct UnreadableCase {
  const char* name;
  const char* file;
  std::function<void(const std::filesystem::path&)> breakFile;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadablePemTest : public CertificateStoreTest,
                          public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadablePemTest, ReadFailureIsThrownWithoutRegeneration) {
  load();
  const auto broken = path(GetParam().file);
  GetParam().breakFile(broken);
  auto before = test::snapshot(sandbox.tls());
  try {
    load();
    FAIL() << "loaded an unreadable file";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), broken);
  }
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadablePemTest,
                         testing::Values(UnreadableCase{"CertificateIsAFolder", "agent.crt.pem",
                                                        [](const std::filesystem::path& p) {
                                                          std::filesystem::remove(p);
                                                          std::filesystem::create_directory(p);
                                                        }},
                                         UnreadableCase{"KeyNotUTF8", "agent.key.pem",
                                                        [](const std::filesystem::path& p) {
                                                          test::writeText(p, "\xff\xfe key");
                                                        }}),
                         [](const testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CertificateStoreTest, MissingRootKeyFailsIssuanceWithoutRegeneratingRoot) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  std::filesystem::remove(path("root-ca.key.pem"));
  const std::string rootPEM = test::readText(path("root-ca.crt.pem"));
  try {
    load();
    FAIL() << "issued without a root key";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), path("root-ca.key.pem"));
  }
  EXPECT_EQ(test::readText(path("root-ca.crt.pem")), rootPEM);
  EXPECT_FALSE(std::filesystem::exists(path("root-ca.key.pem")));
  EXPECT_FALSE(std::filesystem::exists(path("agent.crt.pem")));
  EXPECT_FALSE(std::filesystem::exists(path("metadata.json")));
}

TEST_F(CertificateStoreTest, RootCreatedOnTheWayIsHandedToTheInstaller) {
  int installs = 0;
  CertificateStore::loadOrCreate(sandbox.clock, [&](const auto&) { ++installs; });
  EXPECT_EQ(installs, 1);
  std::filesystem::remove(path("metadata.json"));
  CertificateStore::loadOrCreate(sandbox.clock, [&](const auto&) { ++installs; });
  EXPECT_EQ(installs, 1);
}

TEST_F(CertificateStoreTest, UncomputableExpiryFails) {
  LocalRootCATrust::loadSigningMaterial(sandbox.clock);
  sandbox.clock.set(Clock::TimePoint::max() - std::chrono::days(300));
  try {
    load();
    FAIL() << "issued a certificate";
  } catch (const CertificateStore::CertificateStoreError& error) {
    EXPECT_EQ(error.errorDescription(),
              "TLS certificate generation failed: Could not compute certificate expiry");
  }
  EXPECT_FALSE(std::filesystem::exists(path("agent.crt.pem")));
}

TEST_F(CertificateStoreTest, GenerateWritesPemFilesButNoMetadata) {
  auto store = CertificateStore::generateCASignedLeafCertificate(path("a.pem"), path("b.pem"),
                                                                 sandbox.clock);
  EXPECT_EQ(test::readText(path("a.pem")), store.certificatePEM);
  EXPECT_EQ(test::readText(path("b.pem")), store.privateKeyPEM);
  EXPECT_EQ(test::permissionBits(path("b.pem")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path("metadata.json")));
}

}  // namespace
}  // namespace velkor
