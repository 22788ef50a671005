#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// `text` with every ill-formed UTF-8 sequence (stray bytes, overlong forms, surrogates, cut
// sequences) replaced by U+FFFD; well-formed text is returned unchanged.
std::string validUTF8(std::string_view text);

// When well-formed UTF-8 `text` holds more than `count` user-perceived characters (extended
// grapheme clusters), the byte length of its first `count` of them; otherwise nothing.
std::optional<std::size_t> byteLengthOfFirstGraphemes(std::string_view text, std::size_t count);

}  // namespace velkor
