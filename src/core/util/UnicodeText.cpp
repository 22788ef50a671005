#include "core/util/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/util/UTF8.h"

namespace velkor {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

void require(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

}  // namespace

std::string validUTF8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const UTF8Step step = decodeUTF8(text, offset);
    if (step.codePoint) {
      result.append(text.substr(offset, step.length));
    } else {
      result += "\xEF\xBF\xBD";
    }
    offset += step.length;
  }
  return result;
}

std::optional<std::size_t> byteLengthOfFirstGraphemes(std::string_view text, std::size_t count) {
  // Every grapheme cluster takes at least one byte.
  if (text.size() <= count) return std::nullopt;
  // Break positions are 32-bit offsets.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  require(status, "cannot open text for grapheme breaking");
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  require(status, "cannot open grapheme break iterator");
  ubrk_setUText(iterator.get(), utext.get(), &status);
  require(status, "cannot attach text to grapheme break iterator");

  // With UTF-8 text, break positions are byte offsets.
  std::int32_t boundary = ubrk_first(iterator.get());
  for (std::size_t seen = 0; seen < count; ++seen) {
    boundary = ubrk_next(iterator.get());
    if (boundary == UBRK_DONE) return std::nullopt;
  }
  if (static_cast<std::size_t>(boundary) >= text.size()) return std::nullopt;
  return static_cast<std::size_t>(boundary);
}

}  // namespace velkor
