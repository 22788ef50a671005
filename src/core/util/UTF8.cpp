#include "core/util/UTF8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace velkor {

UTF8Step decodeUTF8(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  auto next = static_cast<std::int64_t>(offset);
  // ICU's strict macro: a negative value for every ill-formed sequence, having stepped over its
  // maximal well-formed prefix.
  UChar32 c;
  U8_NEXT(bytes, next, length, c);
  const auto taken = static_cast<std::size_t>(next) - offset;
  if (c < 0) return {std::nullopt, taken};
  return {static_cast<char32_t>(c), taken};
}

bool isWellFormedUTF8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const UTF8Step step = decodeUTF8(text, offset);
    if (!step.codePoint) return false;
    offset += step.length;
  }
  return true;
}

}  // namespace velkor
