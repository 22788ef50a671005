#include "core/token/PKCS11Provider.h"

#include <cstdlib>

namespace velkor {

namespace {

const char* nonEmptyVariable(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

PKCS11Provider PKCS11Provider::fromEnvironment() {
  PKCS11Provider provider = AKISProvider::provider();
  if (const char* path = nonEmptyVariable(moduleVariable)) provider.libraryPath = path;
  if (const char* name = nonEmptyVariable(providerVariable)) provider.name = name;
  return provider;
}

}  // namespace velkor
