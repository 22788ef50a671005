#pragma once

#include <filesystem>
#include <string>

#include "demo/SoftHSMTokenProvisioner.h"

namespace velkor {

// A SoftHSM token the agent creates for itself when no real token module is available, so that
// the agent can be tried end to end without hardware.
struct DemoToken {
  static constexpr const char* folderName = "demo-token";
  static constexpr const char* tokenLabel = "Velkor Demo Token";
  static constexpr const char* keyLabel = "Velkor Demo Signing Key";
  static constexpr const char* markerFileName = "demo-token.json";
  // The user PIN comes from this environment variable when the token is created.
  static constexpr const char* pinVariable = "VELKOR_DEMO_PIN";
  static constexpr const char* defaultPIN = "123456";

  std::string modulePath;         // the PKCS#11 module to load (SoftHSM)
  std::string configurationPath;  // value for SOFTHSM2_CONF while the module is in use
  std::string label;              // the token's label
  std::string pinHint;            // where the PIN comes from; never the PIN itself
  bool created = false;           // this call created the token (false: reused)

  // User-facing explanation: this is a demo token, and how to use a real one instead.
  std::string notice() const;
};

// The user PIN for a new demo token: VELKOR_DEMO_PIN when set and not empty, else "123456".
std::string demoTokenPIN();

struct DemoTokenOptions {
  std::filesystem::path modulePath = SoftHSMTokenProvisioner::defaultModulePath;
  std::string utility = SoftHSMTokenProvisioner::defaultUtility;
  // User PIN for a token created now (an existing token keeps the PIN it was created with).
  std::string pin = demoTokenPIN();
};

// Creates, once, a SoftHSM token in <dataDirectory>/demo-token with a fresh RSA-2048 key and a
// self-signed signing certificate (digitalSignature, nonRepudiation; valid for a year); later
// calls reuse it. The SO PIN is random and not kept. The caller points the agent at the result
// (module path, and SOFTHSM2_CONF before the module is loaded). Creating the token loads the
// SoftHSM module briefly; see SoftHSMTokenProvisioner::importObjects for when that is allowed.
// Throws SoftHSMProvisioningError (also when the SoftHSM module is not installed) or
// std::filesystem::filesystem_error.
DemoToken ensureDemoToken(const std::filesystem::path& dataDirectory,
                          const DemoTokenOptions& options = {});

}  // namespace velkor
