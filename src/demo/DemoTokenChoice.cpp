#include "demo/DemoTokenChoice.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "demo/DemoToken.h"

namespace velkor {

std::function<std::optional<PKCS11Provider>()> demoTokenChoice(
    std::filesystem::path dataDirectory) {
  return [dataDirectory = std::move(dataDirectory)]() -> std::optional<PKCS11Provider> {
    try {
      DemoToken demo = ensureDemoToken(dataDirectory);
      setenv("SOFTHSM2_CONF", demo.configurationPath.c_str(), 1);
      std::printf("%s\n", demo.notice().c_str());
      return PKCS11Provider{"SoftHSM demo", demo.modulePath};
    } catch (const std::exception& error) {
      std::fprintf(stderr, "The demo token is unavailable: %s\n", error.what());
      return std::nullopt;
    }
  };
}

}  // namespace velkor
