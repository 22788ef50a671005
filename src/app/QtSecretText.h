#pragma once

#include <QString>

#include "core/util/SecretText.h"

namespace velkor {

// Overwrites `text`'s characters with zeros and empties it, keeping its block: freed memory then
// never holds them. Only a sole copy is wiped (writing into a shared block would detach and wipe
// a fresh copy); a shared one is only let go of.
void wipeText(QString& text) noexcept;

// `text` (a PIN typed into a field) as UTF-8 in a SecretText, then wipes `text`. The UTF-8 is
// written straight into the secret's own block, so no other copy of it is ever made.
SecretText takeSecretText(QString& text);

}  // namespace velkor
