#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/pkcs11/PKCS11Library.h"

namespace velkor {

// How long a module may take to load and initialise before the agent gives up on it. A module
// that hangs in its constructor or C_Initialize (a reader stuck, a network token unreachable)
// must not hold the agent's token turn for longer.
inline constexpr std::chrono::milliseconds kPKCS11ModuleLoadBound{15000};

// Loads the module at `path` and initialises it, on a thread of its own, waiting at most `bound`.
// Throws the load's AgentError (libraryNotFound, libraryLoadFailed, initializationFailed), or
// initializationFailed when the module has not answered in time; such a module is left to its
// thread, which finalises and unloads it should it ever answer.
std::shared_ptr<PKCS11Library> loadInitialisedPKCS11Module(
    const std::string& path, std::chrono::milliseconds bound = kPKCS11ModuleLoadBound);

// True for the failure of a module that did not answer within the bound.
bool isUnansweredModule(const AgentError& error);

// What a look at a module found: whether it loads and initialises, and whether a slot holds an
// initialised token. `failure` is the load's message when it does not load.
struct PKCS11ModuleProbe {
  bool loads = false;
  bool tokenPresent = false;
  std::string failure;

  bool operator==(const PKCS11ModuleProbe&) const = default;
};

// Loads and initialises the module (bounded as above), looks for a slot holding an initialised
// token, then finalises and unloads it. Never throws.
PKCS11ModuleProbe probePKCS11Module(const std::string& path,
                                    std::chrono::milliseconds bound = kPKCS11ModuleLoadBound);

}  // namespace velkor
