/*
 * Asks p11-kit which modules are registered, and writes the advice shown when a module is missing
 * or will not start. registeredPKCS11Modules copies p11-kit's answers into plain structs before
 * releasing its modules, so callers hold nothing of p11-kit's. tokenPKCS11Modules narrows that
 * list, and moduleMissingHelp turns it into suggestions. The built-in provider with its
 * environment overrides is also put together here.
 */
#include "core/token/PKCS11Provider.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

namespace velkor {

namespace {

// Returns a pointer into the environment itself, so the caller must copy it before the environment
// changes.
const char* nonEmptyVariable(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// p11-kit hands out these strings allocated with malloc, so they need `free` and not `delete`.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using MallocedText = std::unique_ptr<char, FreeDeleter>;

// Releases the modules and the array that lists them.
struct ModulesReleaser {
  void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};

// p11-kit's own reading of a boolean option.
bool isYes(std::string_view value) {
  // The match is exact and case-sensitive; "Yes" or "1" counts as no.
  return value == "yes" || value == "true";
}

}  // namespace

std::string p11KitProxyModulePath() {
  // Fixed at compile time, so moduleMissingHelp checks the disk before suggesting it.
  return VELKOR_P11_KIT_PROXY_MODULE;
}

std::vector<RegisteredPKCS11Module> registeredPKCS11Modules() {
  // Unmanaged: no per-caller wrappers are built, and nothing is initialised.
  const std::unique_ptr<CK_FUNCTION_LIST*, ModulesReleaser> modules(
      p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
  std::vector<RegisteredPKCS11Module> registered;
  // Null means p11-kit failed; with nothing registered the array is merely empty, and the caller
  // sees the same empty list.
  if (!modules) return registered;
  // The array ends with a null pointer and carries no count.
  for (CK_FUNCTION_LIST** module = modules.get(); *module != nullptr; ++module) {
    const MallocedText name(p11_kit_module_get_name(*module));
    const MallocedText filename(p11_kit_module_get_filename(*module));
    const MallocedText trustPolicy(p11_kit_config_option(*module, "trust-policy"));
    // The text is copied while the modules are still loaded. A missing name or filename becomes an
    // empty string, since building a std::string from null is undefined.
    registered.push_back({name ? name.get() : "", filename ? filename.get() : "",
                          trustPolicy && isYes(trustPolicy.get())});
  }
  return registered;
}

std::vector<RegisteredPKCS11Module> tokenPKCS11Modules() {
  std::vector<RegisteredPKCS11Module> modules = registeredPKCS11Modules();
  // The remaining entries keep p11-kit's order, on which the choice of the first module with a
  // token depends.
  std::erase_if(modules, [](const RegisteredPKCS11Module& module) { return module.trustPolicy; });
  return modules;
}

bool RegisteredPKCS11Module::isOpenSC() const {
  // Either test is enough: the configuration may bear another name, and the file may lie in any
  // directory.
  return name == "opensc-pkcs11" ||
         std::filesystem::path(filename).filename() == "opensc-pkcs11.so";
}

// A desktop user sets no environment variable: the dashboard and the argument are the ways there.
constexpr const char* moduleChoiceHint =
    "Or choose a module in the dashboard (Token Status, \"Change…\"), which remembers it, or for "
    "one run with --module PATH.";

std::string moduleMissingHelp(const std::string& path,
                              const std::vector<RegisteredPKCS11Module>& registered) {
  std::string help = "No PKCS#11 module file exists at " + path + ".";
  if (registered.empty()) {
    help +=
        "\nNo PKCS#11 modules are registered with p11-kit on this computer. Install your token's "
        "module (OpenSC's opensc-pkcs11.so serves most smart cards) and point the agent at it.";
  } else {
    help += "\nPKCS#11 modules registered with p11-kit on this computer:";
    for (const auto& module : registered) {
      help += "\n  " + (module.name.empty() ? std::string("(unnamed)") : module.name) + ": " +
              module.filename;
    }
  }
  help += "\nTo use a module, start the agent with " + std::string(PKCS11Provider::moduleVariable) +
          " set to its path";
  // Ends the sentence begun above: a full stop when nothing is registered, else an example such as
  // ", for example VELKOR_PKCS11_MODULE=/usr/lib/opensc-pkcs11.so." built from the first entry.
  help += registered.empty() ? std::string(".")
                             : ", for example " + std::string(PKCS11Provider::moduleVariable) +
                                   "=" + registered.front().filename + ".";
  std::error_code ec;
  const std::string proxy = p11KitProxyModulePath();
  // The proxy only passes calls on to registered modules, so it is no help without one. A failed
  // lookup leaves the hint out.
  if (!registered.empty() && std::filesystem::exists(proxy, ec)) {
    help += "\nTo reach every registered token through p11-kit, use " +
            std::string(PKCS11Provider::moduleVariable) + "=" + proxy + ".";
  }
  help += "\n" + std::string(moduleChoiceHint);
  return help;
}

std::string moduleMissingHelp(const std::string& path) {
  // Asks p11-kit anew on each call, which loads the registered modules for a moment.
  return moduleMissingHelp(path, tokenPKCS11Modules());
}

std::string moduleInitializationHelp(const std::string& path) {
  std::string help = "The PKCS#11 module at " + path +
                     " was loaded but could not start. Check that the services and libraries it "
                     "needs are installed and running.";
  // Only the file's own name is searched, so a directory called "opensc" does not bring up the
  // OpenSC advice. A substring suffices: "onepin-opensc-pkcs11.so" matches too.
  const std::string file = std::filesystem::path(path).filename().string();
  if (file.find("opensc") != std::string::npos) {
    help +=
        "\nOpenSC reaches card readers through PC/SC and loads its library when it starts: check "
        "that the pcscd service runs (systemctl status pcscd.socket) and that libpcsclite1 is "
        "installed (Debian and Ubuntu: sudo apt install pcscd libpcsclite1).";
  } else if (file.find("p11-kit-proxy") != std::string::npos) {
    help +=
        "\nThe p11-kit proxy starts every registered module; one of them failed (p11-kit "
        "list-modules shows which).";
  }
  return help;
}

PKCS11Provider PKCS11Provider::fromEnvironment() {
  // Each override stands alone: with only the module variable set, the new path keeps the name
  // "AKIS".
  PKCS11Provider provider = AKISProvider::provider();
  if (const char* path = nonEmptyVariable(moduleVariable)) provider.libraryPath = path;
  if (const char* name = nonEmptyVariable(providerVariable)) provider.name = name;
  return provider;
}

}  // namespace velkor
