/*
 * Moves text from a QString into a SecretText and clears the source.
 */
#include "app/QtSecretText.h"

#include <openssl/crypto.h>

#include <QStringEncoder>

namespace velkor {

void wipeText(QString& text) noexcept {
  if (text.isEmpty()) return;
  if (!text.isDetached()) {
    text.clear();
    return;
  }
  // A plain memset could be optimised away here; size() counts two-byte QChars, so 4 characters
  // clear 8 bytes.
  OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.resize(0);
}

SecretText takeSecretText(QString& text) {
  QStringEncoder toUTF8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
  // Sized for the worst case so encoding never outgrows the block; shrink then cuts it to the
  // bytes written.
  SecretText secret =
      SecretText::zeros(static_cast<std::size_t>(toUTF8.requiredSpace(text.size())));
  if (!secret.empty()) {
    const char* end = toUTF8.appendToBuffer(secret.data(), text);
    secret.shrink(static_cast<std::size_t>(end - secret.data()));
  }
  wipeText(text);
  return secret;
}

}  // namespace velkor
