#include "core/util/OpenSSLSupport.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <limits>
#include <stdexcept>
#include <string_view>

namespace velkor::openssl {

namespace {

// Reads up to `limit` queued errors, oldest first, then empties the queue.
std::string takeErrorTexts(std::size_t limit, std::string_view separator) {
  std::string text;
  for (std::size_t taken = 0; taken < limit; ++taken) {
    const unsigned long code = ERR_get_error();
    if (code == 0) break;
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (taken > 0) text += separator;
    text += buffer.data();
  }
  ERR_clear_error();
  return text;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* algorithm, ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 ||
      length != N) {
    throw std::runtime_error("Digest computation failed: " + takeErrorText());
  }
  return out;
}

std::string hex(ByteView bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

}  // namespace

std::string takeErrorText() {
  return takeErrorTexts(1, {});
}

std::string takeAllErrorTexts() {
  return takeErrorTexts(std::numeric_limits<std::size_t>::max(), "; ");
}

std::array<std::uint8_t, 20> sha1(ByteView bytes) {
  return digest<20>(EVP_sha1(), bytes);
}

std::array<std::uint8_t, 32> sha256(ByteView bytes) {
  return digest<32>(EVP_sha256(), bytes);
}

std::string hexLower(ByteView bytes) {
  return hex(bytes, "0123456789abcdef");
}

std::string hexUpper(ByteView bytes) {
  return hex(bytes, "0123456789ABCDEF");
}

std::string base64(ByteView bytes) {
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

X509Ptr parseCertificateDER(ByteView der) {
  if (der.empty()) return nullptr;
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Trailing bytes would make the thumbprints describe something other than the certificate.
  if (!certificate || cursor != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return certificate;
}

Bytes certificateToDER(const X509& certificate) {
  unsigned char* buffer = nullptr;
  int length = i2d_X509(&certificate, &buffer);
  if (length <= 0) throw std::runtime_error("Certificate encoding failed: " + takeErrorText());
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

Bytes privateKeyToPKCS8DER(const EVP_PKEY& key) {
  PKCS8PrivateKeyInfoPtr info(EVP_PKEY2PKCS8(&key));
  unsigned char* buffer = nullptr;
  int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buffer) : -1;
  if (length <= 0) throw std::runtime_error("Private key encoding failed: " + takeErrorText());
  Bytes out(buffer, buffer + length);
  OPENSSL_cleanse(buffer, static_cast<std::size_t>(length));
  OPENSSL_free(buffer);
  return out;
}

EVPPKeyPtr privateKeyFromPKCS8DER(ByteView der) {
  const unsigned char* cursor = der.data();
  EVPPKeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) throw std::runtime_error("Private key decoding failed: " + takeErrorText());
  return key;
}

bool verifyRSAPKCS1DigestInfo(ByteView certificateDER, ByteView digestInfo, ByteView signature) {
  const X509Ptr certificate = parseCertificateDER(certificateDER);
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return false;
  }
  // No digest is set: the recovered block must equal the DigestInfo bytes themselves, which is
  // what a raw CKM_RSA_PKCS signing produced.
  const EVPPKeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  const bool verified = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                                        digestInfo.data(), digestInfo.size()) == 1;
  ERR_clear_error();
  return verified;
}

}  // namespace velkor::openssl
