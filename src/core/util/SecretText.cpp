#include "core/util/SecretText.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace velkor {

namespace {

char* copyOf(std::string_view text) {
  if (text.empty()) return nullptr;
  char* bytes = new char[text.size()];
  std::memcpy(bytes, text.data(), text.size());
  return bytes;
}

}  // namespace

void wipeText(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretText::SecretText(std::string_view text) : bytes_(copyOf(text)), size_(text.size()) {}

SecretText SecretText::takeFrom(std::string& source) {
  SecretText taken(source);
  wipeText(source);
  return taken;
}

SecretText SecretText::zeros(std::size_t size) {
  SecretText result;
  if (size == 0) return result;
  result.bytes_ = new char[size]();
  result.size_ = size;
  return result;
}

void SecretText::shrink(std::size_t size) noexcept {
  if (size >= size_) return;
  OPENSSL_cleanse(bytes_ + size, size_ - size);
  size_ = size;
}

SecretText::SecretText(const SecretText& other) : SecretText(other.view()) {}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) *this = SecretText(other);
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() {
  clear();
}

void SecretText::clear() noexcept {
  if (bytes_) {
    OPENSSL_cleanse(bytes_, size_);
    delete[] bytes_;
  }
  bytes_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretText& left, const SecretText& right) noexcept {
  return left.size_ == right.size_ &&
         (left.size_ == 0 || CRYPTO_memcmp(left.bytes_, right.bytes_, left.size_) == 0);
}

}  // namespace velkor
