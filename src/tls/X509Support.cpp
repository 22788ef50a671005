/*
 * Builds, signs and inspects X.509 certificates through OpenSSL, turning failed calls into
 * CertificateStoreError. A new certificate starts with serial, validity, subject and public key;
 * the issuer name and extensions are added next, and signing comes last because the signature
 * covers all of them. The subject key identifier is computed from the public key, so the key has
 * to be in place first. An issuer's identifier is copied into the certificates below it, so the
 * issuer should have its own before they are built.
 */
#include "tls/X509Support.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "tls/CertificateStoreError.h"

namespace velkor::tlsdetail {

using namespace openssl;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw CertificateStoreError::generationFailed(failureText(what));
}

// `fail` does not return, so code after a require may rely on its condition.
void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// floor rounds down before 1970 too: -1.5 s becomes -2, where a plain duration_cast would give -1.
std::time_t wholeSeconds(Clock::TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

using ASN1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSSLDeleter<ASN1_OCTET_STRING_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpenSSLDeleter<AUTHORITY_KEYID_free>>;

// 20 bytes from the secure random source, leading zero bytes dropped, as a positive INTEGER. The
// top bit is cleared: with it set, DER needs a leading zero octet and the serial would take 21
// octets, which strict verifiers refuse.
void setRandomSerial(X509* certificate) {
  Bytes bytes;
  // The value 20 both starts the loop and marks a draw of nothing but zero bytes. A draw beginning
  // 00 00 7A leaves skip at 2, and the remaining 18 bytes become the number.
  std::size_t skip = 20;
  while (skip == 20) {  // zero is not a valid serial; draw again (2^-159 odds)
    try {
      bytes = randomBytes(20);
    } catch (const std::runtime_error& error) {
      // Wrapped so that callers see the same exception type as for a failed OpenSSL call.
      throw CertificateStoreError::generationFailed(error.what());
    }
    bytes[0] &= 0x7F;
    skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  }
  BIGNUMPtr number(BN_bin2bn(bytes.data() + skip, static_cast<int>(bytes.size() - skip), nullptr));
  require(number != nullptr, "Could not encode the serial number");
  ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  require(serial && X509_set_serialNumber(certificate, serial.get()) == 1,
          "Could not encode the serial number");
}

void addNameEntries(X509_NAME* name, const NameAttributes& attributes, const std::string& role) {
  for (const auto& [field, value] : attributes) {
    // The -1 appends and the 0 opens a new relative name for each attribute, so the order of
    // `attributes` is the order in the certificate. An issuer name has to list them as the
    // issuer's subject does, or the chain does not link.
    require(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "Could not build the " + role + " name");
  }
}

GeneralNamePtr makeGeneralName(const GeneralName& name) {
  GeneralNamePtr entry(GENERAL_NAME_new());
  require(entry != nullptr, "Could not build a general name");
  const bool isDNS = name.kind == GeneralName::Kind::dnsName;
  // A DNS name is stored as text, but an IP address as raw bytes: four for IPv4, and eight in a
  // name constraint, where the mask follows the address. `value` must already hold those bytes,
  // not the dotted form.
  ASN1_STRING* value = isDNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (value == nullptr ||
      ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size())) != 1) {
    // Nothing owns the string yet, so it is freed by hand; freeing null does nothing.
    ASN1_STRING_free(value);
    fail("Could not build a general name");
  }
  // The entry owns the string from here on.
  GENERAL_NAME_set0_value(entry.get(), isDNS ? GEN_DNS : GEN_IPADD, value);
  return entry;
}

// `value` must be the OpenSSL structure that belongs to `nid`; the void pointer means the compiler
// cannot check it. It is encoded into the certificate, so the caller keeps ownership. Appending
// does not look for an earlier extension of the same kind, so a second call with one `nid` leaves
// two, which RFC 5280 forbids.
void addExtension(X509* certificate, int nid, void* value, bool critical) {
  require(X509_add1_ext_i2d(certificate, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) == 1,
          std::string("Could not add extension ") + OBJ_nid2sn(nid));
}

}  // namespace

std::optional<Clock::TimePoint> addCalendarDays(Clock::TimePoint start, int days) {
  const auto span = std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::days(days));
  // Compared by subtraction, because adding first could overflow. With a start ten days before the
  // maximum, 10 days gives the maximum itself and 11 gives nothing. A day is a flat 24 hours.
  if (start > Clock::TimePoint::max() - span) return std::nullopt;
  return start + span;
}

EVPPKeyPtr generateP256Key() {
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "Could not generate a P-256 key");
  return key;
}

// The result is not finished: it has no issuer name, no extensions and no signature.
X509Ptr newCertificate(EVP_PKEY* subjectKey, const NameAttributes& subject,
                       Clock::TimePoint notBefore, Clock::TimePoint notAfter) {
  X509Ptr certificate(X509_new());
  require(certificate != nullptr, "Could not create a certificate");
  // Extensions are allowed only in version 3.
  require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "Could not set the version");
  setRandomSerial(certificate.get());

  // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime after, as RFC 5280 requires.
  require(ASN1_TIME_set(X509_getm_notBefore(certificate.get()), wholeSeconds(notBefore)) &&
              ASN1_TIME_set(X509_getm_notAfter(certificate.get()), wholeSeconds(notAfter)),
          "Could not set the validity period");

  // The name returned belongs to the certificate, so the entries are written straight into it.
  addNameEntries(X509_get_subject_name(certificate.get()), subject, "subject");
  require(X509_set_pubkey(certificate.get(), subjectKey) == 1, "Could not set the public key");
  return certificate;
}

void setIssuerName(X509* certificate, const NameAttributes& issuer) {
  X509NamePtr name(X509_NAME_new());
  require(name != nullptr, "Could not build the issuer name");
  addNameEntries(name.get(), issuer, "issuer");
  // The name is copied in and replaces an earlier issuer, so calling this twice does not pile up
  // entries.
  require(X509_set_issuer_name(certificate, name.get()) == 1, "Could not set the issuer name");
}

void setSerialNumberOctets(X509* certificate, std::span<const std::uint8_t> octets) {
  // Below 128 the DER length fits in one byte, which is all the header built here has room for.
  require(octets.size() < 128, "Invalid serial number");
  Bytes encoded = {V_ASN1_INTEGER, static_cast<std::uint8_t>(octets.size())};
  encoded.insert(encoded.end(), octets.begin(), octets.end());
  const unsigned char* cursor = encoded.data();
  // Decoding hand-built DER keeps the octets as given: 01 A4 becomes 02 02 01 A4. The decoder
  // turns down an empty value and needless leading zeros, and a first octet of 80 or more reads as
  // a negative number.
  ASN1IntegerPtr serial(d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(encoded.size())));
  require(serial && X509_set_serialNumber(certificate, serial.get()) == 1, "Invalid serial number");
}

void addBasicConstraints(X509* certificate, bool critical, bool isCA,
                         std::optional<long> pathLength) {
  BasicConstraintsPtr value(BASIC_CONSTRAINTS_new());
  require(value != nullptr, "Could not build basicConstraints");
  // cA FALSE is the DER default and is left out, which encodes a non-CA as an empty sequence.
  value->ca = isCA ? 0xFF : 0;
  // Without a length the field stays null and is left out, which means no limit; 0 allows the CA
  // to issue only end-entity certificates.
  if (pathLength) {
    value->pathlen = ASN1_INTEGER_new();
    require(value->pathlen && ASN1_INTEGER_set(value->pathlen, *pathLength) == 1,
            "Could not build basicConstraints");
  }
  addExtension(certificate, NID_basic_constraints, value.get(), critical);
}

void addKeyUsage(X509* certificate, bool critical, std::initializer_list<KeyUsageBit> bits) {
  ASN1BitStringPtr value(ASN1_BIT_STRING_new());
  require(value != nullptr, "Could not build keyUsage");
  // Bits count from the top of the first byte, so bits 5 and 6 give 04 + 02 = 06. Naming a bit
  // twice changes nothing.
  for (KeyUsageBit bit : bits) {
    require(ASN1_BIT_STRING_set_bit(value.get(), bit, 1) == 1, "Could not build keyUsage");
  }
  addExtension(certificate, NID_key_usage, value.get(), critical);
}

void addServerAuthExtendedKeyUsage(X509* certificate, bool critical) {
  ExtendedKeyUsagePtr value(sk_ASN1_OBJECT_new_null());
  require(value != nullptr && sk_ASN1_OBJECT_push(value.get(), OBJ_nid2obj(NID_server_auth)) > 0,
          "Could not build extendedKeyUsage");
  addExtension(certificate, NID_ext_key_usage, value.get(), critical);
}

void addSubjectAltName(X509* certificate, bool critical, const std::vector<GeneralName>& names) {
  GeneralNamesPtr value(sk_GENERAL_NAME_new_null());
  require(value != nullptr, "Could not build subjectAltName");
  for (const auto& name : names) {
    GeneralNamePtr entry = makeGeneralName(name);
    require(sk_GENERAL_NAME_push(value.get(), entry.get()) > 0, "Could not build subjectAltName");
    // Released only after the push succeeded: the stack owns the entry then, while a failed push
    // leaves it to the smart pointer.
    entry.release();
  }
  addExtension(certificate, NID_subject_alt_name, value.get(), critical);
}

// Only permitted subtrees are written. A kind of name that has no entry in the list stays
// unrestricted, so a list of DNS names alone puts no limit on IP addresses.
void addPermittedSubtrees(X509* certificate, bool critical, const std::vector<GeneralName>& names) {
  NameConstraintsPtr value(NAME_CONSTRAINTS_new());
  require(value != nullptr, "Could not build nameConstraints");
  value->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  require(value->permittedSubtrees != nullptr, "Could not build nameConstraints");
  for (const auto& name : names) {
    GeneralSubtreePtr subtree(GENERAL_SUBTREE_new());
    require(subtree != nullptr, "Could not build nameConstraints");
    GENERAL_NAME_free(subtree->base);
    subtree->base = makeGeneralName(name).release();
    require(sk_GENERAL_SUBTREE_push(value->permittedSubtrees, subtree.get()) > 0,
            "Could not build nameConstraints");
    // The stack owns the subtree once the push has succeeded.
    subtree.release();
  }
  addExtension(certificate, NID_name_constraints, value.get(), critical);
}

void addSubjectKeyIdentifier(X509* certificate) {
  // The same hash that addAuthorityKeyIdentifier falls back to, so both sides agree.
  const Bytes identifier = keyIdentifier(certificate);
  ASN1OctetStringPtr value(ASN1_OCTET_STRING_new());
  require(value && ASN1_OCTET_STRING_set(value.get(), identifier.data(),
                                         static_cast<int>(identifier.size())) == 1,
          "Could not build subjectKeyIdentifier");
  addExtension(certificate, NID_subject_key_identifier, value.get(), /*critical=*/false);
}

void addAuthorityKeyIdentifier(X509* certificate, X509* issuer) {
  AuthorityKeyIdPtr value(AUTHORITY_KEYID_new());
  require(value != nullptr, "Could not build authorityKeyIdentifier");
  // The identifier the issuer states is preferred, since it may have been made by another method
  // and the two must match for chain building.
  if (const ASN1_OCTET_STRING* issuerIdentifier = X509_get0_subject_key_id(issuer)) {
    value->keyid = ASN1_OCTET_STRING_dup(issuerIdentifier);
  } else {
    const Bytes identifier = keyIdentifier(issuer);
    value->keyid = ASN1_OCTET_STRING_new();
    require(value->keyid && ASN1_OCTET_STRING_set(value->keyid, identifier.data(),
                                                  static_cast<int>(identifier.size())) == 1,
            "Could not build authorityKeyIdentifier");
  }
  // Catches a failed copy in the first branch; the second has checked its own.
  require(value->keyid != nullptr, "Could not build authorityKeyIdentifier");
  addExtension(certificate, NID_authority_key_identifier, value.get(), /*critical=*/false);
}

// Takes OpenSSL's configuration syntax, such as keyUsage with "critical,digitalSignature". There
// is no configuration database, so a value that points to a section cannot be resolved. The
// certificate stands as both issuer and subject, so values derived from the issuer come from the
// certificate itself.
void addConfiguredExtension(X509* certificate, const std::string& name, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509ExtensionPtr extension(X509V3_EXT_conf(nullptr, &context, name.c_str(), value.c_str()));
  require(extension && X509_add_ext(certificate, extension.get(), -1) == 1,
          "Invalid extension " + name + "=" + value);
}

// SHA-1 over the public key bits alone, without the algorithm header, which gives 20 bytes.
// spkiSHA256Hex covers the header too, so the two are not interchangeable.
Bytes keyIdentifier(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(X509_pubkey_digest(certificate, EVP_sha1(), digest.data(), &length) == 1,
          "Could not compute the key identifier");
  return Bytes(digest.begin(), digest.begin() + length);
}

// Counts the content octets DER needs: 7F has 7 bits and takes 1, 80 has 8 bits and takes 2, and a
// 160-bit number takes 21. Zero takes 1.
std::size_t serialNumberOctets(const X509* certificate) {
  BIGNUMPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  require(number != nullptr, "Could not read the serial number");
  // A positive INTEGER whose top bit is set needs one more, leading zero octet.
  return static_cast<std::size_t>(BN_num_bits(number.get()) / 8 + 1);
}

namespace {

Clock::TimePoint timeOf(const ASN1_TIME* time) {
  std::tm fields{};
  // The null test matters because ASN1_TIME_to_tm fills in the current time for a null pointer.
  require(time != nullptr && ASN1_TIME_to_tm(time, &fields) == 1,
          "Could not read the validity period");
  // timegm reads the fields as UTC, as certificates state them; mktime would shift them by the
  // local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&fields));
}

}  // namespace

Clock::TimePoint notBefore(const X509* certificate) {
  return timeOf(X509_get0_notBefore(certificate));
}

Clock::TimePoint notAfter(const X509* certificate) {
  return timeOf(X509_get0_notAfter(certificate));
}

// A change made to the certificate after this call leaves the signature stale, so it must be
// signed again. X509_sign returns the signature's size, hence the test for more than 0.
void signCertificate(X509* certificate, EVP_PKEY* issuerKey) {
  require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "Could not sign the certificate");
}

EVPPKeyPtr p256KeyFromPKCS8DER(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  PKCS8PrivateKeyInfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  // The decoder moves the cursor to the end of what it read, so bytes left over after the key are
  // refused.
  require(info != nullptr && cursor == der.data() + der.size(),
          "Could not parse the PKCS#8 private key");
  EVPPKeyPtr key(EVP_PKCS82PKEY(info.get()));
  require(key != nullptr, "Could not parse the PKCS#8 private key");
  std::array<char, 64> group{};
  std::size_t groupLength = 0;
  // The key type is tested first because other kinds, such as RSA, have no group to ask for. Going
  // through the numeric identifier accepts the different names OpenSSL knows for the curve.
  bool isP256 = EVP_PKEY_is_a(key.get(), "EC") &&
                EVP_PKEY_get_utf8_string_param(key.get(), "group", group.data(), group.size(),
                                               &groupLength) == 1 &&
                OBJ_txt2nid(group.data()) == NID_X9_62_prime256v1;
  if (!isP256) {
    // The key parsed but is of the wrong kind, so errors queued by the probing are dropped and the
    // message stands without them.
    ERR_clear_error();
    throw CertificateStoreError::generationFailed("Private key is not a P-256 key");
  }
  return key;
}

std::string spkiSHA256Hex(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, so it has to go back through
  // OPENSSL_free once copied.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  require(length > 0, "Could not serialise the public key");
  const Bytes spki(der, der + length);
  OPENSSL_free(der);
  // The hash depends only on the key and its algorithm, so a renewed certificate with the same key
  // gives the same 64 digits.
  return hexLower(sha256(spki));
}

}  // namespace velkor::tlsdetail
