#pragma once

#include <string>
#include <vector>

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

// A PKCS#11 module registered with p11-kit on this computer (its module configuration files).
struct RegisteredPKCS11Module {
  std::string name;      // the configuration's name, e.g. "opensc-pkcs11"
  std::string filename;  // the module file p11-kit loads
  // Registered as a source of trust policy (p11-kit-trust): anchors, not a token to sign with.
  bool trustPolicy = false;

  // OpenSC's module, the one that serves most smart cards through PC/SC.
  bool isOpenSC() const;

  bool operator==(const RegisteredPKCS11Module&) const = default;
};

// The p11-kit proxy module (routes to every registered module), as p11-kit was built with it;
// it may be absent from the disk (Debian ships it in p11-kit-modules).
std::string p11KitProxyModulePath();

// The modules p11-kit has registered for this user (system and user configuration, as p11-kit
// merges them; p11-kit skips a user's own configuration in a process running as root), in
// p11-kit's order. The modules are loaded to ask p11-kit for their names and released again;
// none is initialised. Empty when there are none or p11-kit fails.
std::vector<RegisteredPKCS11Module> registeredPKCS11Modules();
// The registered modules a token can be used from: registeredPKCS11Modules without the
// trust-policy ones.
std::vector<RegisteredPKCS11Module> tokenPKCS11Modules();

// What the user can do when no module file exists at `path`: the modules p11-kit has registered
// (or that there are none), the p11-kit proxy, and the VELKOR_PKCS11_MODULE variable. Several
// lines, no line feed at the end; shown next to the libraryNotFound message.
std::string moduleMissingHelp(const std::string& path,
                              const std::vector<RegisteredPKCS11Module>& registered);
std::string moduleMissingHelp(const std::string& path);

// What the user can check when the module at `path` loads but its C_Initialize fails: what it
// needs to run, and for OpenSC's module the PC/SC service and library (pcscd, libpcsclite1) it
// loads at run time. Several lines, no line feed at the end; shown next to the
// initializationFailed message.
std::string moduleInitializationHelp(const std::string& path);

}  // namespace velkor
