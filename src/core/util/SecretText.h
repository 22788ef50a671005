#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor {

// Text that must not outlive its use, such as a PIN. Its bytes always live in one heap block of
// their own (never in a small-string buffer inside the object, which a move would leave behind),
// and every block it lets go of is wiped first. Moving hands the block over; a copy is a second
// block, wiped in its turn.
class SecretText {
 public:
  SecretText() noexcept = default;
  // Copies the text (implicitly, as a std::string would).
  SecretText(std::string_view text);
  SecretText(const char* text) : SecretText(std::string_view(text)) {}
  // Copies `source`'s text, then wipes `source` in place and empties it.
  static SecretText takeFrom(std::string& source);
  // `size` zero bytes in the secret's own block, for an encoder to write into through data(),
  // so that the text never exists anywhere else; shrink() then drops what it left unused.
  static SecretText zeros(std::size_t size);

  SecretText(const SecretText& other);
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const noexcept { return {bytes_, size_}; }
  const char* data() const noexcept { return bytes_; }
  // For C interfaces that take a writable buffer; null when empty.
  char* data() noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Keeps the first `size` bytes (at most size()); the rest is wiped, the block kept.
  void shrink(std::size_t size) noexcept;
  // Wipes and lets go of the text now.
  void clear() noexcept;

  // Compares without stopping at the first difference.
  friend bool operator==(const SecretText& left, const SecretText& right) noexcept;

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites the characters of `text` with zeros (through OPENSSL_cleanse, which the compiler
// may not drop), then empties it; its buffer stays allocated.
void wipeText(std::string& text) noexcept;

}  // namespace velkor
