#include "core/util/OpenSSLSupport.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace velkor::openssl {

namespace {

// Every queued error, oldest first, then an empty queue.
std::string takeAllErrorTexts() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* algorithm, ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 ||
      length != N) {
    throw std::runtime_error(failureText("Digest computation failed"));
  }
  return out;
}

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths: whole groups of at most this many bytes
// go in per call.
constexpr std::size_t base64ChunkBytes = 3 * 1024 * 1024;

bool isBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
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

std::string failureText(std::string_view what) {
  const std::string reasons = takeAllErrorTexts();
  return reasons.empty() ? std::string(what) : std::string(what) + ": " + reasons;
}

Bytes randomBytes(std::size_t count) {
  Bytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error(failureText("Random number generation failed"));
  }
  return bytes;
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
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t offset = 0; offset < bytes.size(); offset += base64ChunkBytes) {
    const std::size_t length = std::min(base64ChunkBytes, bytes.size() - offset);
    std::string block(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                        bytes.data() + offset, static_cast<int>(length));
    out.append(block.data(), written < 0 ? 0 : static_cast<std::size_t>(written));
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // OpenSSL's decoder skips white space at the edges and stops at PEM markers; the text is
  // checked here first so that neither passes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding),
                   isBase64Alphabet)) {
    return std::nullopt;
  }
  // Strict text now: the block decoder gives three bytes per four characters, counting "=" as
  // zero bits that are cut off below.
  Bytes out(text.size() / 4 * 3);
  constexpr std::size_t chunk = base64ChunkBytes / 3 * 4;
  std::size_t produced = 0;
  for (std::size_t offset = 0; offset < text.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, text.size() - offset);
    const int written = EVP_DecodeBlock(
        out.data() + produced, reinterpret_cast<const unsigned char*>(text.data() + offset),
        static_cast<int>(length));
    if (written < 0 || static_cast<std::size_t>(written) != length / 4 * 3) return std::nullopt;
    produced += static_cast<std::size_t>(written);
  }
  out.resize(produced - padding);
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
  if (length <= 0) throw std::runtime_error(failureText("Certificate encoding failed"));
  Bytes out(buffer, buffer + length);
  OPENSSL_free(buffer);
  return out;
}

Bytes privateKeyToPKCS8DER(const EVP_PKEY& key) {
  PKCS8PrivateKeyInfoPtr info(EVP_PKEY2PKCS8(&key));
  unsigned char* buffer = nullptr;
  int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buffer) : -1;
  if (length <= 0) throw std::runtime_error(failureText("Private key encoding failed"));
  Bytes out(buffer, buffer + length);
  OPENSSL_cleanse(buffer, static_cast<std::size_t>(length));
  OPENSSL_free(buffer);
  return out;
}

EVPPKeyPtr privateKeyFromPKCS8DER(ByteView der) {
  const unsigned char* cursor = der.data();
  EVPPKeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) throw std::runtime_error(failureText("Private key decoding failed"));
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
