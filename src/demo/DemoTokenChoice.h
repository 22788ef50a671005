#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/token/PKCS11Provider.h"

namespace velkor {

// The demo token as the start order offers it (PKCS11ModuleSources::demoToken), only when it was
// asked for: a software token must never pass for the user's card unasked. When the order
// reaches it, the token in `dataDirectory` is made or reused, SOFTHSM2_CONF is set for the
// process and the token's notice printed; when it cannot be made, the reason goes to standard
// error and nothing is offered. It sets the environment, so the choice runs before the agent's
// own threads start.
std::function<std::optional<PKCS11Provider>()> demoTokenChoice(std::filesystem::path dataDirectory);

}  // namespace velkor
