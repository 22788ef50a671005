// The PEM codec of the local root CA files: decoding either refuses the text with a certificate
// store error or yields DER bytes that survive an encode/decode round trip; the DER then goes to
// the same certificate and key readers that load the root.
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "core/util/OpenSSLSupport.h"
#include "tls/CertificateStoreError.h"
#include "tls/LocalRootCATrust.h"
#include "tls/X509Support.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks which of the two files the text plays.
  const bool certificate = (data[0] & 1) == 0;
  const std::string_view label = certificate ? "CERTIFICATE" : "PRIVATE KEY";
  const std::string_view pem = fuzz::text(data + 1, size - 1);

  std::vector<std::uint8_t> der;
  try {
    der = LocalRootCATrust::pemDecode(label, pem);
  } catch (const CertificateStoreError&) {
    return 0;
  }
  const std::string encoded = LocalRootCATrust::pemEncode(label, der);
  FUZZ_REQUIRE(encoded.starts_with("-----BEGIN " + std::string(label) + "-----\n"));
  FUZZ_REQUIRE(LocalRootCATrust::pemDecode(label, encoded) == der);
  if (!certificate) {
    try {
      FUZZ_REQUIRE(tlsdetail::p256KeyFromPKCS8DER(der) != nullptr);
    } catch (const CertificateStoreError&) {
    }
    return 0;
  }
  const openssl::X509Ptr parsed = openssl::parseCertificateDER(der);
  if (!parsed) return 0;
  // A certificate that parses must serialise again (the store writes it back that way).
  FUZZ_REQUIRE(!openssl::certificateToDER(*parsed).empty());
  return 0;
}
