/*
 * Checks what the parser reads out of a certificate and which certificates the selection code
 * accepts for signing. The parser tests take a profile that is valid now, change the field under
 * test, mint it to DER and compare the parsed texts, dates and sizes with known values. The
 * selection tests then cover subject ordering under several locales and whole listings, where
 * filtering, sorting and failure act together. The locale is taken from process-wide environment
 * variables, so those tests set them within a scope.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/model/AgentError.h"
#include "core/pkcs11/PKCS11Library.h"
#include "core/token/CertificateParser.h"
#include "core/token/CertificateSelection.h"
#include "core/util/OpenSSLSupport.h"
#include "demo/CertificateMinting.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

using namespace std::chrono;
using test::Bytes;
using Profile = CertificateMinting::CertificateProfile;

// Certificate times are written in whole seconds, so a finer time point would not compare equal
// after a trip through the DER.
TimePoint wholeSeconds(TimePoint when) {
  return time_point_cast<seconds>(when);
}

// Valid from a day ago until 30 days ahead, so checks against the current time pass unless a test
// changes the dates. The key usage also permits signing, which lets each test alter just the
// property it is about.
Profile baseProfile() {
  Profile profile;
  profile.subject = {{"CN", "Alice Example"}, {"O", "Velkor Test"}, {"C", "TR"}};
  profile.issuer = {{"C", "TR"}, {"O", "Velkor Test"}, {"CN", "Velkor Test CA"}};
  profile.serial = {0x0A, 0x1B, 0xFF};
  profile.notBefore = wholeSeconds(system_clock::now() - hours(24));
  profile.notAfter = wholeSeconds(system_clock::now() + hours(24 * 30));
  profile.keyUsage = "critical,digitalSignature,nonRepudiation";
  return profile;
}

// The EC key signs here, so the signature algorithm of these certificates is ecdsa-with-SHA256.
Bytes mintEC(const Profile& profile) {
  return CertificateMinting::mintCertificate(profile, test::sharedECKey());
}

// Changes a minted certificate in ways the minting profile cannot express, then signs it again.
Bytes remint(const Bytes& der, const std::function<void(X509*)>& change) {
  auto certificate = openssl::parseCertificateDER(der);
  change(certificate.get());
  auto key = openssl::privateKeyFromPKCS8DER(test::sharedECKey());
  // Signing encodes the changed fields afresh and covers them with a new signature, as the old one
  // no longer matches. X509_sign returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  return openssl::certificateToDER(*certificate);
}

// Works out the expected thumbprint with OpenSSL directly, as a second route to compare the
// parser's value with. The digest covers the certificate's whole DER encoding.
std::string digestHex(const Bytes& der, const EVP_MD* algorithm) {
  auto certificate = openssl::parseCertificateDER(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate.get(), algorithm, digest, &length);
  return openssl::hexLower(std::span<const std::uint8_t>(digest, length));
}

// Subject and issuer use different RSA keys. The parsed key description comes from the subject's
// key, while the signature algorithm depends on the issuer's.
TEST(CertificateParserTest, EveryFieldOfAnRSASigningCertificate) {
  const Profile profile = baseProfile();
  const Bytes der =
      CertificateMinting::mintCertificate(profile, test::sharedRSAKey(0), test::sharedRSAKey(1));
  const TokenCertificate parsed = CertificateParser::parse(der, "Signing Key");

  EXPECT_EQ(parsed.subject, "Alice Example");
  // The profile lists C, O, CN; the text runs the other way round, with the most specific part
  // first.
  EXPECT_EQ(parsed.issuer, "CN=Velkor Test CA,O=Velkor Test,C=TR");
  EXPECT_EQ(parsed.serialNumber, "0A:1B:FF");
  EXPECT_EQ(parsed.validFrom, profile.notBefore);
  EXPECT_EQ(parsed.validUntil, profile.notAfter);
  EXPECT_EQ(parsed.sha1Thumbprint, digestHex(der, EVP_sha1()));
  EXPECT_EQ(parsed.sha256Thumbprint, digestHex(der, EVP_sha256()));
  // Two hex digits per byte: SHA-1 has 20 bytes and so 40 digits, SHA-256 has 32 and so 64.
  EXPECT_EQ(parsed.sha1Thumbprint.size(), 40u);
  EXPECT_EQ(parsed.sha256Thumbprint.size(), 64u);
  // The id is the SHA-256 thumbprint, so it depends on the certificate's bytes alone and not on
  // the label passed in.
  EXPECT_EQ(parsed.id, parsed.sha256Thumbprint);
  EXPECT_EQ(parsed.signatureAlgorithm, "sha256WithRSAEncryption");
  EXPECT_EQ(parsed.publicKeyAlgorithm, "RSA (2048 bit)");
  EXPECT_EQ(parsed.keyUsage, "Digital Signature, Non Repudiation");
  EXPECT_EQ(parsed.label, "Signing Key");
}

TEST(CertificateParserTest, KeyTypesAndSignatureAlgorithms) {
  const Bytes ec = mintEC(baseProfile());
  EXPECT_EQ(CertificateParser::parse(ec, "").publicKeyAlgorithm, "EC (256 bit)");
  EXPECT_EQ(CertificateParser::parse(ec, "").signatureAlgorithm, "ecdsa-with-SHA256");

  openssl::EVPPKeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed25519);
  const Bytes edKey = openssl::privateKeyToPKCS8DER(*ed25519);
  const Bytes ed = CertificateMinting::mintCertificate(baseProfile(), edKey, test::sharedECKey());
  // An Ed25519 key has one fixed size, and its description carries no bit count.
  EXPECT_EQ(CertificateParser::parse(ed, "").publicKeyAlgorithm, "ED25519");
}

TEST(CertificateParserTest, SerialNumbersAreTheEncodedContentBytes) {
  struct Case {
    Bytes serial;
    std::string text;
  };
  // A serial is a two's complement INTEGER. C3 has its top bit set, so the positive value needs
  // the 00 in front, and the text keeps it. FF alone means -1 but is shown as the byte it is,
  // without a sign.
  const std::vector<Case> cases = {
      {{0x0A, 0xFF}, "0A:FF"},
      {{0x05}, "05"},
      {{0x00, 0xC3, 0x7A, 0x01}, "00:C3:7A:01"},
      {{0xFF}, "FF"},  // negative serial, as some old CAs issued
  };
  for (const auto& c : cases) {
    Profile profile = baseProfile();
    profile.serial = c.serial;
    EXPECT_EQ(CertificateParser::parse(mintEC(profile), "").serialNumber, c.text);
  }
}

TEST(CertificateParserTest, KeyUsageTextsAndFitnessForSigning) {
  struct Case {
    std::optional<std::string> keyUsage;
    std::optional<std::string> extendedKeyUsage;
    std::string text;
    bool fit;
  };
  // The text follows the order of the key usage bits, not the order given: data encipherment, key
  // encipherment and digital signature come out with the signature first. Extended usages are
  // shown only when there is no key usage extension, and an OID without a known name appears as
  // numbers. Fitness needs digitalSignature or nonRepudiation if key usage is present; without
  // that extension the certificate is fit. Certificate and CRL signing do not count, and on their
  // own read as "Not specified".
  const std::vector<Case> cases = {
      {"critical,digitalSignature,nonRepudiation", std::nullopt,
       "Digital Signature, Non Repudiation", true},
      {"digitalSignature", std::nullopt, "Digital Signature", true},
      {"nonRepudiation", std::nullopt, "Non Repudiation", true},
      {"keyEncipherment", std::nullopt, "Key Encipherment", false},
      {"dataEncipherment,keyEncipherment,digitalSignature", std::nullopt,
       "Digital Signature, Key Encipherment, Data Encipherment", true},
      {"keyCertSign,cRLSign", std::nullopt, "Not specified", false},
      {"keyEncipherment", "clientAuth", "Key Encipherment", false},
      {std::nullopt, "clientAuth,emailProtection",
       "TLS Web Client Authentication, E-mail Protection", true},
      {std::nullopt, "1.2.3.4.5", "1.2.3.4.5", true},
      {std::nullopt, std::nullopt, "Not specified", true},
  };
  for (const auto& c : cases) {
    // Names the failing combination in the test output, with a dash for an absent extension.
    SCOPED_TRACE(c.keyUsage.value_or("-") + " / " + c.extendedKeyUsage.value_or("-"));
    Profile profile = baseProfile();
    profile.keyUsage = c.keyUsage;
    profile.extendedKeyUsage = c.extendedKeyUsage;
    const Bytes der = mintEC(profile);
    EXPECT_EQ(CertificateParser::parse(der, "").keyUsage, c.text);
    EXPECT_EQ(CertificateParser::isValidForSigning(der), c.fit);
  }
}

// Both end points are still valid, and one second outside either of them is not. This works
// because the profile's times are whole seconds and match the encoded ones exactly.
TEST(CertificateParserTest, ValidityBoundsAreInclusive) {
  const Profile profile = baseProfile();
  const Bytes der = mintEC(profile);
  EXPECT_TRUE(CertificateParser::isValidForSigning(der, profile.notBefore));
  EXPECT_TRUE(CertificateParser::isValidForSigning(der, profile.notAfter));
  EXPECT_FALSE(CertificateParser::isValidForSigning(der, profile.notBefore - seconds(1)));
  EXPECT_FALSE(CertificateParser::isValidForSigning(der, profile.notAfter + seconds(1)));
  // Without a time argument the check is made against the current time.
  EXPECT_FALSE(CertificateParser::isValidForSigning(mintEC(test::expiredProfile("E"))));
  EXPECT_FALSE(CertificateParser::isValidForSigning(mintEC(test::notYetValidProfile("N"))));
}

// Dates beyond what a nanosecond clock holds (1677 to 2262) are kept as the certificate says.
TEST(CertificateParserTest, DatesFromYearOneToYear9999AreKeptAsTheyAre) {
  struct Case {
    const char* notBefore;  // as ASN1_TIME_set_string takes it: UTCTime or GeneralizedTime
    const char* notAfter;
    CertificateTime from;
    CertificateTime until;
    bool validNow;
  };
  // Adds the time of day to a calendar day, giving the expected value without going through
  // OpenSSL's date parsing.
  const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return CertificateTime{sys_days{year(y) / month(m) / day(d)} + hours(h) + minutes(min) +
                           seconds(s)};
  };
  // The last case starts at 2262-04-11 23:47:17, the first whole second that a signed 64-bit count
  // of nanoseconds since 1970 cannot hold; its limit lies within second 16. A conversion through
  // such a clock would wrap around and give a wrong date.
  const std::vector<Case> cases = {
      // RFC 5280's "no well-defined expiration".
      {"20240101000000Z", "99991231235959Z", at(2024, 1, 1, 0, 0, 0), at(9999, 12, 31, 23, 59, 59),
       true},
      // Before 1950 only GeneralizedTime can say it; before 1677 no nanosecond clock can.
      {"19491231235959Z", "99991231235959Z", at(1949, 12, 31, 23, 59, 59),
       at(9999, 12, 31, 23, 59, 59), true},
      {"00010101000000Z", "16001231235959Z", at(1, 1, 1, 0, 0, 0), at(1600, 12, 31, 23, 59, 59),
       false},
      // UTCTime's two-digit years: 50 to 99 are 19xx, 00 to 49 are 20xx.
      {"500101000000Z", "491231235959Z", at(1950, 1, 1, 0, 0, 0), at(2049, 12, 31, 23, 59, 59),
       true},
      {"22620411234717Z", "30000101000000Z", at(2262, 4, 11, 23, 47, 17), at(3000, 1, 1, 0, 0, 0),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.notBefore) + " to " + c.notAfter);
    const Bytes der = remint(mintEC(baseProfile()), [&](X509* certificate) {
      // The string's length decides the type: 13 characters make a UTCTime, 15 a GeneralizedTime.
      // A failed ASSERT leaves only this lambda, so the certificate would still be signed and
      // parsed.
      ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(certificate), c.notBefore), 1);
      ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(certificate), c.notAfter), 1);
    });
    const TokenCertificate parsed = CertificateParser::parse(der, "");
    EXPECT_EQ(parsed.validFrom, c.from);
    EXPECT_EQ(parsed.validUntil, c.until);
    EXPECT_EQ(CertificateParser::isValidForSigning(der), c.validNow);
  }
}

// Follows the subject text from one fallback to the next: an e-mail address in the name, the whole
// name, an e-mail address from the alternative names, and finally a fixed text.
TEST(CertificateParserTest, SubjectAndIssuerFallbacks) {
  Profile emailOnly = baseProfile();
  // The address is chosen although an organisation is present too, so it ranks above printing the
  // whole name.
  emailOnly.subject = {{"emailAddress", "alice@example.test"}, {"O", "Velkor Test"}};
  EXPECT_EQ(CertificateParser::parse(mintEC(emailOnly), "").subject, "alice@example.test");

  Profile organisationOnly = baseProfile();
  // With neither a common name nor an address, the whole name is shown, in reverse order like the
  // issuer.
  organisationOnly.subject = {{"C", "TR"}, {"O", "Only Org"}};
  EXPECT_EQ(CertificateParser::parse(mintEC(organisationOnly), "").subject, "O=Only Org,C=TR");

  Profile unicode = baseProfile();
  // The letter a after \x87 is written as \x61 because a hex escape takes in every hex digit that
  // follows it; a plain a would become part of the escape.
  unicode.subject = {{"CN", "\xC3\x87\x61\xC4\x9F\x6C\x61r"}};
  EXPECT_EQ(CertificateParser::parse(mintEC(unicode), "").subject, "\xC3\x87\x61\xC4\x9F\x6C\x61r");

  const Bytes emptyNames = remint(mintEC(baseProfile()), [](X509* certificate) {
    // X509_set_subject_name and X509_set_issuer_name copy the name, so this one can be freed when
    // the lambda ends.
    openssl::X509NamePtr empty(X509_NAME_new());
    X509_set_subject_name(certificate, empty.get());
    X509_set_issuer_name(certificate, empty.get());
  });
  const TokenCertificate parsed = CertificateParser::parse(emptyNames, "");
  EXPECT_EQ(parsed.subject, "Unknown Subject");
  EXPECT_EQ(parsed.issuer, "Unknown Issuer");

  Profile withAlternativeName = baseProfile();
  // The subject is empty here as well, but the address in subjectAltName is used before "Unknown
  // Subject".
  withAlternativeName.subject = {};
  withAlternativeName.extraExtensions = {{"subjectAltName", "critical,email:bob@example.test"}};
  EXPECT_EQ(CertificateParser::parse(mintEC(withAlternativeName), "").subject, "bob@example.test");
}

TEST(CertificateParserTest, BytesThatAreNotOneDERCertificate) {
  const Bytes der = mintEC(baseProfile());
  Bytes trailing = der;
  // The certificate in front is complete, so a parser that stopped at its end would accept this.
  // The input has to be used up to the last byte.
  trailing.push_back(0x00);
  const std::string pemText = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // In order: no bytes at all, a well-formed SEQUENCE holding just the integer 1, a certificate
  // lacking its last byte, one with a byte too many, and PEM text in place of DER. Each gives the
  // same error.
  const std::vector<Bytes> inputs = {{},
                                     {0x30, 0x03, 0x02, 0x01, 0x01},
                                     Bytes(der.begin(), der.end() - 1),
                                     trailing,
                                     Bytes(pemText.begin(), pemText.end())};
  for (const auto& input : inputs) {
    try {
      CertificateParser::parse(input, "label");
      ADD_FAILURE() << "parsed " << input.size() << " bytes";
    } catch (const AgentError& error) {
      EXPECT_EQ(error.kind(), AgentError::Case::certificateReadFailed);
      EXPECT_EQ(error.errorDescription(),
                "Failed to read certificates: Invalid certificate DER encoding");
    }
    // Unlike parse, this check answers false for unreadable bytes and does not throw.
    EXPECT_FALSE(CertificateParser::isValidForSigning(input));
    // No record (and so no key size for a signature buffer) comes from such bytes.
    EXPECT_THROW(CertificateSelection::signingRecord(1, "label", input, {}, system_clock::now()),
                 AgentError);
  }
}

// The size the record carries to the signature buffer is the one its description shows.
TEST(CertificateKeySizeTest, KeySizeFromTheCertificate) {
  const Bytes rsa2048 = CertificateMinting::mintCertificate(baseProfile(), test::sharedRSAKey(0));
  // The EC key signs this one, so the expected 1024 bits can only come from the subject's key.
  const Bytes rsa1024 = CertificateMinting::mintCertificate(
      baseProfile(), CertificateMinting::generateRSAPrivateKey(1024), test::sharedECKey());
  const std::vector<std::tuple<const char*, Bytes, int, std::string>> cases = {
      {"RSA 2048", rsa2048, 2048, "RSA (2048 bit)"},
      {"RSA 1024", rsa1024, 1024, "RSA (1024 bit)"},
      {"EC P-256", mintEC(baseProfile()), 256, "EC (256 bit)"},
  };
  for (const auto& [name, der, bits, description] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CertificateParser::publicKeyBits(*openssl::parseCertificateDER(der)), bits);
    const auto record =
        CertificateSelection::signingRecord(7, "label", der, {}, system_clock::now());
    // An empty result means the certificate was not accepted for signing. The ASSERT stops the
    // test before the record is dereferenced.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->publicKeyBits, bits);
    EXPECT_EQ(record->certificate.publicKeyAlgorithm, description);
  }
}

// An RSA signature is as long as its modulus, so 2048 bits need 256 bytes, 3072 need 384 and 4096
// need 512. Sizes in between go up to the next step: 2049 bits already need 257 bytes and get 384.
// Smaller keys also get 256, as 1024 bits shows.
TEST(CertificateKeySizeTest, BufferLengthsBySize) {
  const std::vector<std::pair<int, CK_ULONG>> cases = {{1024, 256}, {2048, 256}, {2049, 384},
                                                       {3000, 384}, {3072, 384}, {3073, 512},
                                                       {4096, 512}, {8192, 512}};
  for (const auto& [bits, length] : cases) {
    EXPECT_EQ(PKCS11Library::signatureBufferLength(bits), length) << bits;
  }
}

// --- selection of signing certificates (the session-free part of the token listing) ---

TEST(CertificateSelectionTest, CompareSubjectsIgnoresCase) {
  using CertificateSelection::compareSubjects;
  // No locale is passed in this test, so these results have to hold whichever default applies.
  EXPECT_EQ(compareSubjects("Alpha", "beta"), std::weak_ordering::less);
  EXPECT_EQ(compareSubjects("beta", "Alpha"), std::weak_ordering::greater);
  EXPECT_EQ(compareSubjects("ALPHA", "alpha"), std::weak_ordering::equivalent);
  // The same word with an upper and a lower case accented first letter, which in UTF-8 are
  // different byte pairs. Folding ASCII letters alone would not make them equal.
  EXPECT_EQ(compareSubjects("\xC3\x89\x63ole", "\xC3\xA9\x63OLE"), std::weak_ordering::equivalent);
  EXPECT_EQ(compareSubjects("a", "ab"), std::weak_ordering::less);
  // Byte order would give the opposite result, as 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(compareSubjects("B", "a"), std::weak_ordering::greater);
  EXPECT_EQ(compareSubjects("", ""), std::weak_ordering::equivalent);
}

// Subjects are ordered as the user's language orders them (ICU's collator for the locale).
TEST(CertificateSelectionTest, SubjectsFollowTheUsersCollation) {
  using CertificateSelection::compareSubjects;
  // The literal is split after \x87 because the following a is a hex digit and would otherwise be
  // read as part of the escape.
  const std::string caglar =
      "\xC3\x87"
      "a\xC4\x9Flar";  // Çağlar
  // In byte order the name would come after Zeynep, since its first byte C3 is greater than Z, 5A.
  EXPECT_EQ(compareSubjects(caglar, "Zeynep", "tr_TR"), std::weak_ordering::less);
  EXPECT_EQ(compareSubjects(caglar, "Zeynep", "en_US"), std::weak_ordering::less);
  // Turkish has its own letter Ç after C; elsewhere Ç is a C with a cedilla.
  EXPECT_EQ(compareSubjects("Cemil", caglar, "tr_TR"), std::weak_ordering::less);
  EXPECT_EQ(compareSubjects(caglar, "Dilek", "tr_TR"), std::weak_ordering::less);
  // With Ç treated as a kind of C, the second letter decides, and a comes before e. This is the
  // reverse of the Turkish result above.
  EXPECT_EQ(compareSubjects(caglar, "Cemil", "en_US"), std::weak_ordering::less);
  // Letter case does not count; accents do.
  EXPECT_EQ(compareSubjects(caglar,
                            "\xC3\xA7"
                            "A\xC4\x9E"
                            "LAR",
                            "tr_TR"),
            std::weak_ordering::equivalent);
  EXPECT_NE(compareSubjects("Cagla",
                            "\xC3\x87"
                            "a\xC4\x9F"
                            "la",
                            "en_US"),
            std::weak_ordering::equivalent);
  // Bytes that are not UTF-8 still order, and consistently.
  EXPECT_EQ(compareSubjects("a\xFF", "a\xFF", "tr_TR"), std::weak_ordering::equivalent);

  std::vector<TokenCertificateRecord> records;
  for (const std::string& subject :
       {std::string("Zeynep"), caglar, std::string("ahmet"), std::string("Cemil")}) {
    TokenCertificateRecord record;
    record.certificate.subject = subject;
    // The handle is the record's position in the unsorted list, from 0 to 3.
    record.objectHandle = records.size();
    records.push_back(record);
  }
  const auto ordered = [](std::vector<TokenCertificateRecord> list) {
    std::vector<std::string> subjects;
    for (const auto& record : list) subjects.push_back(record.certificate.subject);
    return subjects;
  };
  // LC_ALL and LC_COLLATE take precedence over LANG, so both are cleared for the blocks below,
  // where LANG is to decide.
  test::ScopedEnv all("LC_ALL", nullptr);
  test::ScopedEnv collate("LC_COLLATE", nullptr);
  {
    test::ScopedEnv lang("LANG", "tr_TR.UTF-8");
    // Sorts a copy, so that both locales start from the same unsorted list.
    auto sorted = records;
    CertificateSelection::sortBySubject(sorted);
    EXPECT_EQ(ordered(sorted), (std::vector<std::string>{"ahmet", "Cemil", caglar, "Zeynep"}));
  }
  {
    test::ScopedEnv lang("LANG", "en_US.UTF-8");
    auto sorted = records;
    CertificateSelection::sortBySubject(sorted);
    EXPECT_EQ(ordered(sorted), (std::vector<std::string>{"ahmet", caglar, "Cemil", "Zeynep"}));
  }
}

TEST(CertificateSelectionTest, CollationLocaleFromTheEnvironment) {
  struct Case {
    const char* all;
    const char* collate;
    const char* lang;
    std::string expected;
  };
  // LC_ALL comes before LC_COLLATE, and that before LANG. The encoding and the modifier are cut
  // off, so "sv_SE.UTF-8@euro" becomes "sv_SE". C and POSIX name no language, and POSIX in LC_ALL
  // still keeps the Turkish LANG from being used.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "tr_TR.UTF-8", "tr_TR"},
      {nullptr, "de_DE.UTF-8", "tr_TR.UTF-8", "de_DE"},
      {"sv_SE.UTF-8@euro", "de_DE.UTF-8", "tr_TR.UTF-8", "sv_SE"},
      {"", "", "tr_TR", "tr_TR"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {"POSIX", nullptr, "tr_TR.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv all("LC_ALL", c.all);
    test::ScopedEnv collate("LC_COLLATE", c.collate);
    test::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(CertificateSelection::collationLocale(), c.expected) << (c.lang ? c.lang : "-");
  }
}

TEST(CertificateSelectionTest, KeepsSigningCertificatesSortedStablyBySubject) {
  using test::expiredProfile;
  using test::keyEnciphermentOnlyProfile;
  using test::noKeyUsageProfile;
  using test::notYetValidProfile;
  using test::signingProfile;
  // Builds a token object whose label is derived from its handle, so a record can be traced back
  // to its source by either one.
  auto object = [](std::uint64_t handle, const Profile& profile, Bytes id) {
    return CertificateSelection::CertificateObject{handle, "label " + std::to_string(handle),
                                                   mintEC(profile), std::move(id)};
  };
  // Objects 2 and 7 drop out for their dates and 4 for its key usage. Of the rest, 3 and 5 have
  // subjects that differ only in case, so they stay in the given order ahead of beta and Gamma: 3,
  // 5, 1, 6.
  const std::vector<CertificateSelection::CertificateObject> objects = {
      object(1, signingProfile("beta"), {0x01}),
      object(2, expiredProfile("Aardvark"), {0x02}),
      object(3, signingProfile("alpha"), {}),
      object(4, keyEnciphermentOnlyProfile("Abacus"), {0x04}),
      object(5, signingProfile("Alpha"), {0x05}),
      object(6, noKeyUsageProfile("Gamma"), {0x06}),
      object(7, notYetValidProfile("Able"), {0x07}),
  };
  const auto records = CertificateSelection::signingRecords(objects, system_clock::now());
  std::vector<std::uint64_t> handles;
  for (const auto& record : records) handles.push_back(record.objectHandle);
  EXPECT_EQ(handles, (std::vector<std::uint64_t>{3, 5, 1, 6}));
  // Has to hold before the records are indexed below; a shorter list would be read past its end.
  ASSERT_EQ(records.size(), 4u);
  // The record of object 3, which was given no ID: that is carried over as it is and does not
  // exclude the certificate.
  EXPECT_TRUE(records[0].tokenID.empty());
  EXPECT_EQ(records[1].tokenID, Bytes{0x05});
  EXPECT_EQ(records[1].certificate.label, "label 5");
  // The record holds the same data as a direct parse of the DER with the object's label. Index 4
  // is the object with handle 5.
  EXPECT_EQ(records[1].certificate, CertificateParser::parse(objects[4].der, "label 5"));
  EXPECT_EQ(records[3].certificate.keyUsage, "Not specified");

  auto reversed = records;
  // Puts handle 5 before 3 and sorts again. A sort that settled ties by handle would pass the
  // check above but fail here, where the new order must stay.
  std::swap(reversed[0], reversed[1]);
  CertificateSelection::sortBySubject(reversed);
  EXPECT_EQ(reversed[0].objectHandle, 5u) << "equal subjects keep their given order";
  EXPECT_EQ(reversed[1].objectHandle, 3u);
}

// Unreadable bytes raise an error for the listing as a whole, so the readable certificate beside
// them is not returned either. An expired certificate is no error and merely yields no record.
TEST(CertificateSelectionTest, AnInvalidObjectFailsTheWholeListing) {
  std::vector<CertificateSelection::CertificateObject> objects = {
      {1, "good", mintEC(test::signingProfile("Good")), {0x01}},
      {2, "broken", {0x30, 0x00}, {0x02}},
  };
  try {
    CertificateSelection::signingRecords(objects, system_clock::now());
    FAIL() << "a listing with an invalid certificate succeeded";
  } catch (const AgentError& error) {
    EXPECT_EQ(error.kind(), AgentError::Case::certificateReadFailed);
    // detail() gives the reason alone, without the "Failed to read certificates: " that
    // errorDescription() puts in front.
    EXPECT_EQ(error.detail(), "Invalid certificate DER encoding");
  }
  EXPECT_FALSE(CertificateSelection::signingRecord(
                   9, "expired", mintEC(test::expiredProfile("Old")), Bytes{}, system_clock::now())
                   .has_value());
}

}  // namespace
}  // namespace velkor
