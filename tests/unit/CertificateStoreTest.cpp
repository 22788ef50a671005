#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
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

void rewriteMetadata(const TLSSandbox& sandbox, const std::function<void(nlohmann::json&)>& edit) {
  auto json = nlohmann::json::parse(test::readText(sandbox.file("metadata.json")));
  edit(json);
  test::writeText(sandbox.file("metadata.json"), json.dump());
}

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
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].nid, NID_basic_constraints);
  EXPECT_TRUE(list[0].critical);
  EXPECT_EQ(list[1].nid, NID_subject_alt_name);
  EXPECT_FALSE(list[1].critical);
  EXPECT_EQ(list[2].nid, NID_key_usage);
  EXPECT_FALSE(list[2].critical);
  EXPECT_EQ(list[3].nid, NID_ext_key_usage);
  EXPECT_FALSE(list[3].critical);
  EXPECT_EQ(list[4].nid, NID_authority_key_identifier);
  EXPECT_FALSE(list[4].critical);
  // It names the root's key identifier, and only that.
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> authority(
      static_cast<AUTHORITY_KEYID*>(
          X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr)),
      AUTHORITY_KEYID_free);
  ASSERT_NE(authority, nullptr);
  ASSERT_NE(authority->keyid, nullptr);
  EXPECT_EQ(authority->issuer, nullptr);
  EXPECT_EQ(authority->serial, nullptr);
  ASSERT_NE(X509_get0_subject_key_id(rootCertificate.get()), nullptr);
  EXPECT_EQ(
      ASN1_OCTET_STRING_cmp(authority->keyid, X509_get0_subject_key_id(rootCertificate.get())), 0);
  EXPECT_LE(test::serialOctets(x), 20u);

  // Not a CA: the basicConstraints value is an empty SEQUENCE.
  EXPECT_EQ(test::extensionValue(x, NID_basic_constraints),
            (std::vector<unsigned char>{0x30, 0x00}));
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  EXPECT_EQ(test::generalNames(names.get()),
            (std::vector<std::string>{"DNS:" + std::string(build::agentHostName), "DNS:localhost",
                                      "IP:127.0.0.1"}));
  // An EC key signs; keyEncipherment would be a claim it cannot keep (RFC 5480).
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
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

// The verifiers that refused earlier chains: OpenSSL in strict mode and Python's ssl module as
// its 3.13 default context configures it, the latter in a real handshake for each served name.
TEST_F(CertificateStoreTest, StrictVerifiersAcceptTheChain) {
  sandbox.clock.set(std::chrono::system_clock::now());  // Python checks against the real time
  CertificateStore store = load();
  EXPECT_EQ(test::opensslStrictVerdict(path("root-ca.crt.pem"), store.certificateURL), "OK");
  for (const std::string& name :
       {std::string(build::agentHostName), std::string("localhost"), std::string("127.0.0.1")}) {
    EXPECT_EQ(test::pythonStrictVerdict(path("root-ca.crt.pem"), store.certificateURL,
                                        store.privateKeyURL, name),
              "OK")
        << name;
  }
}

// The same verifiers refuse a chain of the earlier profile, so the check above has teeth.
TEST_F(CertificateStoreTest, StrictVerifiersRefuseTheEarlierProfile) {
  const std::time_t now = toTimeT(std::chrono::system_clock::now()) - 60;
  openssl::EVPPKeyPtr rootKey(EVP_EC_gen("P-256"));
  openssl::EVPPKeyPtr leafKey(EVP_EC_gen("P-256"));
  auto root = test::makeCertificate(rootKey.get(), {{"CN", "Velkor Agent Local Root CA"}}, nullptr,
                                    nullptr, "7F01", now, 3650,
                                    {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                     {NID_key_usage, "keyCertSign,cRLSign"}});
  auto leaf = test::makeCertificate(leafKey.get(), {{"CN", "Velkor Agent"}}, root.get(),
                                    rootKey.get(), "7F02", now, 365,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_subject_alt_name, "DNS:localhost"},
                                     {NID_key_usage, "digitalSignature,keyEncipherment"},
                                     {NID_ext_key_usage, "serverAuth"}});
  std::filesystem::create_directories(sandbox.tls());
  test::writeText(sandbox.file("old-root.pem"), test::certificatePEM(root.get()));
  test::writeText(sandbox.file("old-leaf.pem"), test::certificatePEM(leaf.get()));
  test::writeText(sandbox.file("old-leaf.key"), test::privateKeyPEM(leafKey.get()));
  EXPECT_NE(test::opensslStrictVerdict(path("old-root.pem"), path("old-leaf.pem")), "OK");
  EXPECT_NE(test::pythonStrictVerdict(path("old-root.pem"), path("old-leaf.pem"),
                                      path("old-leaf.key"), "localhost"),
            "OK");
}

// A store written by an earlier version is brought to the current profiles by one start: the root
// keeps its key, the server certificate is replaced.
TEST_F(CertificateStoreTest, StoreOfTheEarlierProfileIsReissuedOnce) {
  sandbox.clock.set(std::chrono::system_clock::now());
  const std::time_t now = toTimeT(sandbox.clock.now()) - 60;
  std::filesystem::create_directories(sandbox.tls());
  openssl::EVPPKeyPtr rootKey(EVP_EC_gen("P-256"));
  openssl::EVPPKeyPtr leafKey(EVP_EC_gen("P-256"));
  auto oldRoot =
      test::makeCertificate(rootKey.get(), {{"CN", "Velkor Agent Local Root CA"}, {"O", "Velkor"}},
                            nullptr, nullptr, "9A112233445566778899AABBCCDDEEFF00112233", now, 3650,
                            {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                             {NID_key_usage, "keyCertSign,cRLSign"}});
  auto oldLeaf =
      test::makeCertificate(leafKey.get(), {{"CN", "Velkor Agent"}, {"O", "Velkor"}}, oldRoot.get(),
                            rootKey.get(), "C3112233445566778899AABBCCDDEEFF00112233", now, 365,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_subject_alt_name, "DNS:" + std::string(build::agentHostName) +
                                                        ",DNS:localhost,IP:127.0.0.1"},
                             {NID_key_usage, "digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"}});
  test::writeText(path("root-ca.crt.pem"), test::certificatePEM(oldRoot.get()));
  test::writeText(path("root-ca.key.pem"), test::privateKeyPEM(rootKey.get()));
  test::writeText(path("agent.crt.pem"), test::certificatePEM(oldLeaf.get()));
  test::writeText(path("agent.key.pem"), test::privateKeyPEM(leafKey.get()));
  const std::string oldPin = test::sha256HexOfSPKI(oldLeaf.get());
  nlohmann::json oldMetadata = {
      {"spkiSHA256Hex", oldPin},
      {"notAfter", double(now + 365 * secondsPerDay) - secondsFrom1970To2001},
      {"issuerType", "local-ca"}};
  test::writeText(path("metadata.json"), oldMetadata.dump());
  EXPECT_NE(test::opensslStrictVerdict(path("root-ca.crt.pem"), path("agent.crt.pem")), "OK");
  const std::string rootKeyText = test::readText(path("root-ca.key.pem"));

  int installs = 0;
  CertificateStore store =
      CertificateStore::loadOrCreate(sandbox.clock, [&](const auto&) { ++installs; });
  EXPECT_EQ(installs, 1);  // the reissued root goes to the trust stores again
  EXPECT_EQ(test::readText(path("root-ca.key.pem")), rootKeyText);
  EXPECT_NE(store.spkiSHA256Hex, oldPin);
  EXPECT_EQ(metadata().at("spkiSHA256Hex"), store.spkiSHA256Hex);
  EXPECT_EQ(test::opensslStrictVerdict(path("root-ca.crt.pem"), path("agent.crt.pem")), "OK");
  EXPECT_EQ(test::pythonStrictVerdict(path("root-ca.crt.pem"), path("agent.crt.pem"),
                                      path("agent.key.pem"), "localhost"),
            "OK");
  // The old root certificate, trusted where it was installed, still vouches for the new server
  // certificate: same name, same key.
  auto leaf = test::parseCertificatePEM(store.certificatePEM);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(oldRoot.get())), 1);

  auto before = test::snapshot(sandbox.tls());
  CertificateStore again =
      CertificateStore::loadOrCreate(sandbox.clock, [&](const auto&) { ++installs; });
  EXPECT_EQ(again.spkiSHA256Hex, store.spkiSHA256Hex);
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
  EXPECT_EQ(installs, 1);
}

// What is printed and shown is the certificate the server sends, not what metadata.json claims.
TEST_F(CertificateStoreTest, PinAndExpiryComeFromTheServedCertificate) {
  CertificateStore first = load();
  auto served = test::parseCertificatePEM(first.certificatePEM);
  const auto certificateNotAfter =
      std::chrono::system_clock::from_time_t(test::notAfter(served.get()));
  rewriteMetadata(sandbox, [](nlohmann::json& j) {
    j["spkiSHA256Hex"] = std::string(64, 'a');
    j["notAfter"] = j["notAfter"].get<double>() + 100 * secondsPerDay;
  });

  CertificateStore second = load();
  EXPECT_EQ(second.certificatePEM, first.certificatePEM);  // still reused
  EXPECT_EQ(second.spkiSHA256Hex, test::sha256HexOfSPKI(served.get()));
  EXPECT_EQ(second.notAfter, certificateNotAfter);
  // The file is corrected, so the next start writes nothing.
  EXPECT_EQ(metadata().at("spkiSHA256Hex"), second.spkiSHA256Hex);
  auto before = test::snapshot(sandbox.tls());
  EXPECT_EQ(load().spkiSHA256Hex, second.spkiSHA256Hex);
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

// A metadata file that promises more validity than the certificate has does not keep an expiring
// certificate in service.
TEST_F(CertificateStoreTest, ExpiryOfTheCertificateDecidesReuse) {
  CertificateStore first = load();
  sandbox.clock.advance(std::chrono::days(340));  // 25 days left
  rewriteMetadata(sandbox, [](nlohmann::json& j) {
    j["notAfter"] = j["notAfter"].get<double>() + 1000 * secondsPerDay;
  });
  CertificateStore second = load();
  EXPECT_NE(second.spkiSHA256Hex, first.spkiSHA256Hex);
  EXPECT_EQ(second.notAfter, sandbox.clock.now() + std::chrono::days(365));
}

// The root pair is checked at every start, also when the server certificate could be reused.
TEST_F(CertificateStoreTest, MismatchedRootStopsEvenAReusableStore) {
  load();
  openssl::EVPPKeyPtr stranger(EVP_EC_gen("P-256"));
  test::writeText(path("root-ca.key.pem"), test::privateKeyPEM(stranger.get()));
  auto before = test::snapshot(sandbox.tls());
  try {
    load();
    FAIL() << "started with a root key that does not match its certificate";
  } catch (const CertificateStore::CertificateStoreError& error) {
    EXPECT_NE(error.message().find("does not belong to the root CA certificate"), std::string::npos)
        << error.message();
  }
  EXPECT_EQ(test::snapshot(sandbox.tls()), before);
}

TEST_F(CertificateStoreTest, FoldersAndFilesGetTheirModesWhateverTheUmask) {
  for (const mode_t umaskValue : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(umaskValue);
    TLSSandbox fresh;
    const mode_t previous = ::umask(umaskValue);
    CertificateStore::loadOrCreate(fresh.clock);
    ::umask(previous);
    EXPECT_EQ(test::permissionBits(fresh.tls().parent_path()), 0700u);
    EXPECT_EQ(test::permissionBits(fresh.tls()), 0700u);
    for (const char* name : {"root-ca.crt.pem", "agent.crt.pem", "metadata.json"}) {
      EXPECT_EQ(test::permissionBits(fresh.file(name)), 0644u) << name;
    }
    for (const char* name : {"root-ca.key.pem", "agent.key.pem"}) {
      EXPECT_EQ(test::permissionBits(fresh.file(name)), 0600u) << name;
    }
  }
}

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
