#include "core/ticket/Base64URL.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace velkor::Base64URL {

namespace {

bool isStandardAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// OpenSSL's decoder skips white space and stops at PEM markers; the rule allows neither, so the
// text is checked here first: alphabet only, "=" only as one or two final characters.
bool isStrictStandardBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding),
                     isStandardAlphabet);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string result;
  // EVP_EncodeBlock takes an int length; encode in chunks that are a multiple of three bytes.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
    std::size_t length = std::min(chunk, data.size() - offset);
    std::string block(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                  data.data() + offset, static_cast<int>(length));
    result.append(block.data(), static_cast<std::size_t>(written));
  }
  for (char& c : result) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  result.erase(std::remove(result.begin(), result.end(), '='), result.end());
  return result;
}

std::string encode(std::string_view data) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  if (!isStrictStandardBase64(standard)) return std::nullopt;

  // The text is strict base64 now, so OpenSSL's block decoder (no context, no line handling)
  // gives three bytes per four characters, counting "=" as zero bits that are cut off below.
  std::vector<std::uint8_t> result(standard.size() / 4 * 3);
  constexpr std::size_t chunk = 4 * 1024 * 1024;  // a multiple of four, well within an int
  std::size_t produced = 0;
  for (std::size_t offset = 0; offset < standard.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, standard.size() - offset);
    const int written = EVP_DecodeBlock(
        result.data() + produced, reinterpret_cast<const unsigned char*>(standard.data() + offset),
        static_cast<int>(length));
    if (written < 0 || static_cast<std::size_t>(written) != length / 4 * 3) return std::nullopt;
    produced += static_cast<std::size_t>(written);
  }
  const std::size_t padding = static_cast<std::size_t>(
      std::count(standard.end() - std::min<std::size_t>(2, standard.size()), standard.end(), '='));
  result.resize(produced - padding);
  return result;
}

}  // namespace velkor::Base64URL
