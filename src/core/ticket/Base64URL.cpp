#include "core/ticket/Base64URL.h"

#include <algorithm>

#include "core/util/OpenSSLSupport.h"

namespace velkor::Base64URL {

std::string encode(std::span<const std::uint8_t> data) {
  std::string result = openssl::base64(data);
  for (char& c : result) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  result.erase(std::remove(result.begin(), result.end(), '='), result.end());
  return result;
}

std::string encode(std::string_view data) {
  return encode(openssl::asBytes(data));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return openssl::base64Decode(standard);
}

}  // namespace velkor::Base64URL
