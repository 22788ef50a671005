#include "core/util/ASCIIText.h"

#include <algorithm>

namespace velkor {

namespace {

bool sameIgnoringCase(char a, char b) {
  return asciiLowercase(a) == asciiLowercase(b);
}

}  // namespace

std::string asciiLowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = asciiLowercase(c);
  return result;
}

std::string asciiUppercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameIgnoringCase);
}

bool containsIgnoringASCIICase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), sameIgnoringCase) !=
         text.end();
}

std::string_view trimASCII(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

}  // namespace velkor
