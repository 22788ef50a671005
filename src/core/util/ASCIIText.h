#pragma once

#include <string>
#include <string_view>

// Case mapping of ASCII letters only, whatever the process locale (std::tolower follows it, and a
// Turkish locale maps 'I' elsewhere); every other byte is left as it is.
namespace velkor {

constexpr char asciiLowercase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isASCIIHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string asciiLowercase(std::string_view text);
std::string asciiUppercase(std::string_view text);

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
bool containsIgnoringASCIICase(std::string_view text, std::string_view word);

// `text` without the given characters at either end, e.g. trimASCII(value, " \t") for the
// optional white space around an HTTP field value.
std::string_view trimASCII(std::string_view text, std::string_view characters);

}  // namespace velkor
