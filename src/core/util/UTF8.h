#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkor {

// One step of strict UTF-8 decoding at `offset` (before the end of `text`). Overlong forms,
// surrogates, values above U+10FFFF, stray continuation bytes and cut sequences are ill-formed.
struct UTF8Step {
  std::optional<char32_t> codePoint;  // nothing when the bytes at `offset` are ill-formed
  std::size_t length;  // bytes of the character, or of the ill-formed part (at least one)
};

UTF8Step decodeUTF8(std::string_view text, std::size_t offset);

bool isWellFormedUTF8(std::string_view text);

}  // namespace velkor
