#pragma once

#include <string>

namespace velkor {

// Which token vendor's PKCS#11 module to load, and the name shown for it (health reply, token
// status).
struct PKCS11Provider {
  // Environment variables that point the agent at another module (a demo or test token, a
  // vendor installed elsewhere); empty values are ignored.
  static constexpr const char* moduleVariable = "VELKOR_PKCS11_MODULE";
  static constexpr const char* providerVariable = "VELKOR_PKCS11_PROVIDER";

  std::string name;
  std::string libraryPath;

  // The built-in provider with the environment's overrides applied.
  static PKCS11Provider fromEnvironment();

  bool operator==(const PKCS11Provider&) const = default;
};

// The built-in provider: the AKIS smart card's module.
struct AKISProvider {
  static constexpr const char* name = "AKIS";
  static constexpr const char* libraryPath = "/usr/local/lib/libakisp11.so";

  static PKCS11Provider provider() { return {name, libraryPath}; }
};

}  // namespace velkor
