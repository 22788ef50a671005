#include "core/util/TextTrim.h"

#include <cstddef>

#include "core/util/UTF8.h"

namespace velkor {

namespace {

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character starting at `pos`, or 0 when there is none.
// Ill-formed bytes (an overlong C0 A0 is not a space) are never white space.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos) {
  const UTF8Step step = decodeUTF8(text, pos);
  return step.codePoint && isWhitespaceOrNewline(*step.codePoint) ? step.length : 0;
}

// Length in bytes of the white-space character ending just before `end`, or 0.
std::size_t whitespaceLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    std::size_t start = end - length;
    auto byte = static_cast<unsigned char>(text[start]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: the character starts earlier
    return whitespaceLengthAt(text, start) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = whitespaceLengthAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = whitespaceLengthBefore(text, end);
    if (length == 0 || end - length < begin) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velkor
