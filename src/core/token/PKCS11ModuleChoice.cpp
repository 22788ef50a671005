/*
 * Settles which PKCS#11 module the agent loads and puts that decision into words. A
 * PKCS11ModuleSources carries the inputs, partly as values and partly as callables, and
 * choosePKCS11Module walks its rules in order, returning at the first that applies. The costly
 * callables run only once a rule needs them. pkcs11ModuleListing feeds the same function cached
 * answers, so its report and its final line rest on the same probes. Paths are compared as files
 * rather than as text, which lets a symbolic link match its target.
 */
#include "core/token/PKCS11ModuleChoice.h"

#include <cstdlib>
#include <filesystem>

namespace velkor {

namespace {

std::optional<std::string> variable(const char* name) {
  // An empty value counts as unset, so `VELKOR_PKCS11_MODULE=` falls through to the later rules.
  // The text is copied because a later change to the environment may invalidate getenv's pointer.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool sameFile(const std::string& a, const std::string& b) {
  // Equal text matches even when the file is missing; `equivalent` reports an error for a missing
  // file, which counts as different.
  if (a == b) return true;
  std::error_code ec;
  const bool equivalent = std::filesystem::equivalent(a, b, ec);
  return !ec && equivalent;
}

}  // namespace

std::string_view describe(PKCS11ModuleRule rule) {
  switch (rule) {
    case PKCS11ModuleRule::commandLine:
      return "--module argument (this run)";
    case PKCS11ModuleRule::environment:
      return "VELKOR_PKCS11_MODULE variable";
    case PKCS11ModuleRule::remembered:
      return "remembered choice";
    case PKCS11ModuleRule::vendorDefault:
      return "vendor default";
    case PKCS11ModuleRule::automaticToken:
      return "automatic: first registered module with a token";
    case PKCS11ModuleRule::automaticOpenSC:
      return "automatic: OpenSC, waiting for a card";
    case PKCS11ModuleRule::dashboard:
      return "chosen in the dashboard";
    case PKCS11ModuleRule::demoToken:
      return "demo token (--demo-token)";
    case PKCS11ModuleRule::none:
      return "none found";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new rule lacks its text.
  return "";
}

std::string PKCS11ModuleChoice::logLine() const {
  // The provider still holds a path under `none`: choosePKCS11Module fills in the vendor's.
  if (rule == PKCS11ModuleRule::none) {
    return "No token module configured or found; expecting the vendor's module at " +
           provider.libraryPath;
  }
  return "Token module " + provider.name + " (" + provider.libraryPath +
         "), chosen by: " + std::string(describe(rule));
}

// The environment is read here, once; files, p11-kit and probes are consulted only when the
// callables run. `demoToken` also stays empty for the caller to set.
PKCS11ModuleSources PKCS11ModuleSources::system() {
  PKCS11ModuleSources sources;
  sources.environmentPath = variable(PKCS11Provider::moduleVariable);
  sources.environmentProviderName = variable(PKCS11Provider::providerVariable);
  // The error_code overload does not throw on a failed lookup; a path that cannot be examined
  // counts as absent.
  sources.fileExists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  sources.registeredModules = [] { return tokenPKCS11Modules(); };
  // The lambda lets the default time bound apply, which a plain function pointer would lose.
  sources.probe = [](const std::string& path) { return probePKCS11Module(path); };
  return sources;
}

std::string providerNameForModule(const std::string& path,
                                  const std::vector<RegisteredPKCS11Module>& registered,
                                  const PKCS11Provider& vendorDefault) {
  // Tested first, so the vendor's name wins even if p11-kit registers the same file under another.
  if (sameFile(path, vendorDefault.libraryPath)) return vendorDefault.name;
  for (const auto& module : registered) {
    if (!module.name.empty() && sameFile(path, module.filename)) return module.name;
  }
  // Only the last extension goes: "/usr/lib/libfoo.so" gives "libfoo", "libfoo.so.2" gives
  // "libfoo.so". A path ending in a slash has no stem and is shown whole.
  std::string stem = std::filesystem::path(path).stem().string();
  return stem.empty() ? path : stem;
}

std::vector<PKCS11ModuleOption> offeredPKCS11Modules(
    const std::vector<RegisteredPKCS11Module>& registered, const PKCS11Provider& vendorDefault,
    bool vendorDefaultInstalled) {
  std::vector<PKCS11ModuleOption> options;
  bool vendorListed = false;
  for (const auto& module : registered) {
    if (module.trustPolicy) continue;
    const bool isVendor = sameFile(module.filename, vendorDefault.libraryPath);
    vendorListed = vendorListed || isVendor;
    // An unnamed entry passes an empty list, so it gets the vendor's name or its file's stem.
    options.push_back({module.name.empty()
                           ? providerNameForModule(module.filename, {}, vendorDefault)
                           : module.name,
                       module.filename, isVendor});
  }
  // Without the `vendorListed` test a registered vendor module would be offered twice.
  if (vendorDefaultInstalled && !vendorListed) {
    options.push_back({vendorDefault.name, vendorDefault.libraryPath, true});
  }
  return options;
}

PKCS11ModuleChoice choosePKCS11Module(const PKCS11ModuleSources& sources) {
  PKCS11ModuleChoice choice;
  // With no `fileExists` callable every file counts as missing, which rules out the remembered and
  // vendor rules.
  auto exists = [&](const std::string& path) {
    return sources.fileExists && sources.fileExists(path);
  };
  // p11-kit is asked once, and only when a name or the automatic rule needs it.
  std::optional<std::vector<RegisteredPKCS11Module>> registered;
  // The list is filled once and never replaced, so the references handed out, and `openSC` below,
  // stay valid until the function returns.
  auto registeredModules = [&]() -> const std::vector<RegisteredPKCS11Module>& {
    if (!registered) {
      registered.emplace(sources.registeredModules ? sources.registeredModules()
                                                   : std::vector<RegisteredPKCS11Module>{});
    }
    return *registered;
  };
  // VELKOR_PKCS11_PROVIDER replaces the name whichever rule wins. The returned copy carries the
  // warnings gathered so far.
  auto choose = [&](PKCS11ModuleRule rule, const std::string& path, std::string name) {
    choice.rule = rule;
    choice.provider = {sources.environmentProviderName.value_or(std::move(name)), path};
    return choice;
  };

  // Added before any rule runs, so the user hears of it even when the command line wins.
  if (sources.rememberedProblem) choice.warnings.push_back(*sources.rememberedProblem);
  // Neither this path nor the variable's is checked for existence: a mistyped one is returned as
  // given, and no other module silently takes its place.
  if (sources.commandLinePath) {
    return choose(PKCS11ModuleRule::commandLine, *sources.commandLinePath,
                  providerNameForModule(*sources.commandLinePath, registeredModules(),
                                        sources.vendorDefault));
  }
  // The variable keeps the vendor's name, as it always has; VELKOR_PKCS11_PROVIDER renames it.
  if (sources.environmentPath) {
    return choose(PKCS11ModuleRule::environment, *sources.environmentPath,
                  sources.vendorDefault.name);
  }
  if (sources.rememberedPath) {
    if (exists(*sources.rememberedPath)) {
      return choose(PKCS11ModuleRule::remembered, *sources.rememberedPath,
                    providerNameForModule(*sources.rememberedPath, registeredModules(),
                                          sources.vendorDefault));
    }
    choice.warnings.push_back("The remembered token module " + *sources.rememberedPath +
                              " no longer exists; looking for another (the choice is kept)");
  }
  if (exists(sources.vendorDefault.libraryPath)) {
    return choose(PKCS11ModuleRule::vendorDefault, sources.vendorDefault.libraryPath,
                  sources.vendorDefault.name);
  }
  // An empty result falls through to the registered modules.
  if (sources.demoToken) {
    if (std::optional<PKCS11Provider> demo = sources.demoToken()) {
      // The provider arrives complete, so it is set without `choose`, and the name override is
      // repeated here.
      choice.rule = PKCS11ModuleRule::demoToken;
      choice.provider = std::move(*demo);
      if (sources.environmentProviderName) choice.provider.name = *sources.environmentProviderName;
      return choice;
    }
  }
  const RegisteredPKCS11Module* openSC = nullptr;
  for (const auto& module : registeredModules()) {
    if (module.trustPolicy) continue;
    // Noted before the probe, so one pass serves both automatic rules. With OpenSC registered
    // first without a token and SoftHSM second with one, SoftHSM wins; if neither has one, the
    // result is OpenSC.
    if (module.isOpenSC() && openSC == nullptr) openSC = &module;
    // Probes run one after another and stop at the first token. Under system() each may wait for
    // the full load bound, so silent modules add up.
    if (sources.probe && sources.probe(module.filename).tokenPresent) {
      return choose(
          PKCS11ModuleRule::automaticToken, module.filename,
          providerNameForModule(module.filename, registeredModules(), sources.vendorDefault));
    }
  }
  if (openSC != nullptr) {
    return choose(PKCS11ModuleRule::automaticOpenSC, openSC->filename, openSC->name);
  }
  return choose(PKCS11ModuleRule::none, sources.vendorDefault.libraryPath,
                sources.vendorDefault.name);
}

}  // namespace velkor

namespace velkor {

namespace {

std::string probeText(const PKCS11ModuleProbe& probe) {
  if (!probe.loads) return "does not load: " + probe.failure;
  return probe.tokenPresent ? "loads, token present" : "loads, no token present";
}

}  // namespace

std::string pkcs11ModuleListing(const PKCS11ModuleSources& sources) {
  // Each file is probed once, however many rules name it.
  std::vector<std::pair<std::string, PKCS11ModuleProbe>> probed;
  // Results are kept by the path as written. The lambda holds `probed` by reference, so its copies
  // share one cache.
  auto probe = [&](const std::string& path) {
    for (const auto& [known, result] : probed) {
      if (known == path) return result;
    }
    // Without a probe callable no token is reported, so the automatic token rule cannot apply,
    // just as in choosePKCS11Module.
    PKCS11ModuleProbe result =
        sources.probe ? sources.probe(path) : PKCS11ModuleProbe{false, false, "not probed"};
    probed.emplace_back(path, result);
    return result;
  };
  auto exists = [&](const std::string& path) {
    return sources.fileExists && sources.fileExists(path);
  };
  const std::vector<RegisteredPKCS11Module> registered =
      sources.registeredModules ? sources.registeredModules()
                                : std::vector<RegisteredPKCS11Module>{};

  std::string text = "Token modules registered with p11-kit:\n";
  // The list may hold only trust-policy entries, so its being non-empty does not prove a line was
  // printed.
  bool any = false;
  for (const auto& module : registered) {
    if (module.trustPolicy) continue;
    any = true;
    text += "  " + (module.name.empty() ? std::string("(unnamed)") : module.name) + ": " +
            module.filename + " (" + probeText(probe(module.filename)) + ")\n";
  }
  if (!any) text += "  none\n";

  const PKCS11Provider& vendor = sources.vendorDefault;
  // Probed only when the file exists, so a missing module reads "not installed" and not as a load
  // failure.
  text += "Vendor default:\n  " + vendor.name + ": " + vendor.libraryPath + " (" +
          (exists(vendor.libraryPath) ? probeText(probe(vendor.libraryPath)) : "not installed") +
          ")\n";

  text += "Remembered choice:\n  ";
  if (sources.rememberedPath) {
    text += *sources.rememberedPath + " (" +
            (exists(*sources.rememberedPath) ? probeText(probe(*sources.rememberedPath))
                                             : "the file does not exist") +
            ")\n";
  } else if (sources.rememberedProblem) {
    text += *sources.rememberedProblem + "\n";
  } else {
    text += "none\n";
  }

  // The copy's callables refer to locals of this function, so it must not outlive the call.
  PKCS11ModuleSources memoised = sources;
  memoised.registeredModules = [&registered] { return registered; };
  memoised.probe = probe;
  // Cleared so that listing makes no demo token; the last line therefore shows the order without
  // that rule.
  memoised.demoToken = nullptr;
  const PKCS11ModuleChoice choice = choosePKCS11Module(memoised);
  text += "At start: " + choice.logLine() + "\n";
  return text;
}

}  // namespace velkor
