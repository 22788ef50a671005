// The start order that picks the token module, as a table over every source the rule reads, and
// the dashboard's offer and the --list-modules text built from the same sources.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/token/PKCS11ModuleChoice.h"

namespace velkor {
namespace {

using Rule = PKCS11ModuleRule;

// None of these paths is opened by the start order tests: Machine answers from sets and lists.
// This one is expected both when the vendor default wins and when nothing is found, although no
// test hands it to the sources, so it has to match the vendor path known to the code under test.
constexpr const char* kVendor = "/usr/local/lib/libakisp11.so";
constexpr const char* kOpenSC = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so";
constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kCard = "/opt/card/libcard.so";
constexpr const char* kTrust = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
// Appears in no registered list, so a choice of this file has no p11-kit name to take. The table
// expects the name "libchosen", the file name without its folder and extension.
constexpr const char* kRemembered = "/opt/chosen/libchosen.so";

// A machine as the rule sees it: which files exist, what p11-kit registers, which modules hold a
// token. Records what was probed.
struct Machine {
  // The defaults let a test name only the parts it needs; a plain `Machine machine;` has no files,
  // no registered modules and no tokens.
  Machine(std::set<std::string> files = {}, std::vector<RegisteredPKCS11Module> registered = {},
          std::set<std::string> withToken = {})
      : files(std::move(files)),
        registered(std::move(registered)),
        withToken(std::move(withToken)) {}

  // Answers fileExists only. A registered module need not be listed here: the automatic cases
  // leave this set empty and still expect a registered module to be chosen.
  std::set<std::string> files;
  std::vector<RegisteredPKCS11Module> registered;
  std::set<std::string> withToken;
  // Keeps call order and repeats, so comparing it with an expected list catches a wrong order, a
  // needless probe and a second probe of the same module alike.
  std::vector<std::string> probed;
  int registryReads = 0;

  // The callbacks capture `this`, so the Machine must outlive the returned sources and stay where
  // it is; a copy of the Machine would not receive the records. Changes made to its members after
  // this call are still seen, since each callback reads them when it runs.
  PKCS11ModuleSources sources() {
    PKCS11ModuleSources result;
    result.fileExists = [this](const std::string& path) { return files.count(path) > 0; };
    result.registeredModules = [this] {
      ++registryReads;
      return registered;
    };
    // Every module loads here, even one that is in neither `files` nor `registered`; only the
    // token answer varies. A test that needs a module which fails to load has to wrap this
    // callback, as the listing test does.
    result.probe = [this](const std::string& path) {
      probed.push_back(path);
      return PKCS11ModuleProbe{true, withToken.count(path) > 0, ""};
    };
    return result;
  }
};

// The last value marks a trust policy module. The tests expect such a module to be neither probed,
// offered nor listed, even when it is registered first or is said to hold a token.
const RegisteredPKCS11Module trustModule{"p11-kit-trust", kTrust, true};
const RegisteredPKCS11Module openSCModule{"opensc-pkcs11", kOpenSC, false};
const RegisteredPKCS11Module softHSMModule{"softhsm2", kSoftHSM, false};
const RegisteredPKCS11Module cardModule{"card", kCard, false};

// Filled by position in the table. The first three members share one type, so swapping two of them
// still compiles and silently tests a different precedence; new members have to be added to every
// row in the same place.
struct OrderCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique there and made of letters and digits, as GoogleTest requires.
  const char* name;
  std::optional<std::string> commandLine;
  std::optional<std::string> environment;
  std::optional<std::string> remembered;
  std::set<std::string> files;
  std::vector<RegisteredPKCS11Module> registered;
  std::set<std::string> withToken;
  // Whether a demo token source is supplied at all. Rows that set it while an earlier rule wins
  // check that the demo token is not made as a side effect.
  bool demoRequested;
  Rule rule;
  // For Rule::none this is still the vendor's path, since the choice then reports the module that
  // was expected rather than an empty provider.
  std::string path;
  std::string providerName;
  // The registered modules the rule had to probe, in order.
  std::vector<std::string> probed;
};

// Adds no state of its own: each row builds its own Machine in the test body, so records cannot
// carry over from one row to the next.
class ModuleStartOrder : public ::testing::TestWithParam<OrderCase> {};

// Rows differ only in data, so one body checks rule, path, name and probes together. Take the row
// where trust, OpenSC, card and SoftHSM are registered and card and SoftHSM hold tokens: trust is
// passed over, OpenSC is probed without success, card is probed and wins, and SoftHSM is never
// reached, giving {kOpenSC, kCard}. With no token anywhere, all non-trust modules are probed and
// OpenSC is kept even though card was registered before it.
TEST_P(ModuleStartOrder, ChoosesByTheFirstRuleThatFindsAModule) {
  const OrderCase& c = GetParam();
  Machine machine{c.files, c.registered, c.withToken};
  PKCS11ModuleSources sources = machine.sources();
  // The three paths are set directly, so the process's real arguments, environment and settings
  // play no part in the result.
  sources.commandLinePath = c.commandLine;
  sources.environmentPath = c.environment;
  sources.rememberedPath = c.remembered;
  int demoMade = 0;
  // Left unset when no demo was requested; that absence is how the rule learns to pass over the
  // demo step.
  if (c.demoRequested) {
    // Counts its calls through a reference to the local above, which is valid because the choice
    // is made before this body ends.
    sources.demoToken = [&demoMade]() -> std::optional<PKCS11Provider> {
      ++demoMade;
      return PKCS11Provider{"SoftHSM demo", "/demo/libsofthsm2.so"};
    };
  }

  const PKCS11ModuleChoice choice = choosePKCS11Module(sources);
  EXPECT_EQ(choice.rule, c.rule);
  EXPECT_EQ(choice.provider.libraryPath, c.path);
  EXPECT_EQ(choice.provider.name, c.providerName);
  // Rules ahead of the automatic one expect an empty list here: probing loads a module, which must
  // not happen when a configured path already decides.
  EXPECT_EQ(machine.probed, c.probed);
  // The demo token is made only when the order reaches it.
  EXPECT_EQ(demoMade, c.rule == Rule::demoToken ? 1 : 0);
}

// Every case has a registered OpenSC and a SoftHSM with a token unless it says otherwise, so a
// rule that looked at p11-kit too early would show in `probed`.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleStartOrder,
    ::testing::Values(OrderCase{"CommandLineBeatsEverything",
                                kCard,
                                kSoftHSM,
                                kRemembered,
                                {kVendor, kRemembered, kCard},
                                {openSCModule, softHSMModule, cardModule},
                                {kSoftHSM},
                                true,
                                Rule::commandLine,
                                kCard,
                                "card",
                                {}},
                      OrderCase{"VariableBeatsTheRememberedChoiceAndKeepsTheVendorsName",
                                std::nullopt,
                                kSoftHSM,
                                kRemembered,
                                {kVendor, kRemembered},
                                {openSCModule, softHSMModule},
                                {kSoftHSM},
                                false,
                                Rule::environment,
                                kSoftHSM,
                                "AKIS",
                                {}},
                      OrderCase{"VariableNamingAMissingFileIsStillUsed",
                                std::nullopt,
                                "/gone.so",
                                std::nullopt,
                                {kVendor},
                                {openSCModule},
                                {},
                                false,
                                Rule::environment,
                                "/gone.so",
                                "AKIS",
                                {}},
                      OrderCase{"RememberedBeatsTheVendorDefault",
                                std::nullopt,
                                std::nullopt,
                                kRemembered,
                                {kVendor, kRemembered},
                                {openSCModule, softHSMModule},
                                {kSoftHSM},
                                true,
                                Rule::remembered,
                                kRemembered,
                                "libchosen",
                                {}},
                      OrderCase{"RememberedRegisteredModuleIsNamedAsP11KitNamesIt",
                                std::nullopt,
                                std::nullopt,
                                kSoftHSM,
                                {kSoftHSM},
                                {openSCModule, softHSMModule},
                                {},
                                false,
                                Rule::remembered,
                                kSoftHSM,
                                "softhsm2",
                                {}},
                      OrderCase{"RememberedFileGoneFallsToTheVendorDefault",
                                std::nullopt,
                                std::nullopt,
                                kRemembered,
                                {kVendor},
                                {openSCModule, softHSMModule},
                                {kSoftHSM},
                                false,
                                Rule::vendorDefault,
                                kVendor,
                                "AKIS",
                                {}},
                      OrderCase{"VendorDefaultBeatsTheDemoTokenAndTheAutomaticChoice",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {kVendor},
                                {openSCModule, softHSMModule},
                                {kSoftHSM},
                                true,
                                Rule::vendorDefault,
                                kVendor,
                                "AKIS",
                                {}},
                      OrderCase{"DemoTokenWhenAskedForBeatsTheAutomaticChoice",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {openSCModule, softHSMModule},
                                {kSoftHSM},
                                true,
                                Rule::demoToken,
                                "/demo/libsofthsm2.so",
                                "SoftHSM demo",
                                {}},
                      OrderCase{"AutomaticTakesTheFirstRegisteredModuleWithAToken",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {trustModule, openSCModule, cardModule, softHSMModule},
                                {kCard, kSoftHSM},
                                false,
                                Rule::automaticToken,
                                kCard,
                                "card",
                                {kOpenSC, kCard}},
                      OrderCase{"AutomaticNeverProbesTrustPolicyModules",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {trustModule, softHSMModule},
                                {kSoftHSM, kTrust},
                                false,
                                Rule::automaticToken,
                                kSoftHSM,
                                "softhsm2",
                                {kSoftHSM}},
                      OrderCase{"AutomaticKeepsOpenSCWhenNoModuleHasAToken",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {trustModule, cardModule, openSCModule, softHSMModule},
                                {},
                                false,
                                Rule::automaticOpenSC,
                                kOpenSC,
                                "opensc-pkcs11",
                                {kCard, kOpenSC, kSoftHSM}},
                      OrderCase{"NothingFoundReportsTheVendorsMissingModule",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {trustModule, cardModule},
                                {},
                                false,
                                Rule::none,
                                kVendor,
                                "AKIS",
                                {kCard}},
                      OrderCase{"NothingRegisteredAtAll",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {},
                                {},
                                {},
                                false,
                                Rule::none,
                                kVendor,
                                "AKIS",
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A remembered value can fail in two ways: it could not be read as a path, or it names a file that
// is gone. Both must fall through to the next rule, here the vendor's file, and leave one warning,
// so the user learns why the choice was not honoured.
TEST(ModuleStartOrderNotes, ARememberedValueThatCannotBeUsedIsReportedAndSkipped) {
  Machine machine{{kVendor}, {}, {}};
  PKCS11ModuleSources sources = machine.sources();
  // Handed over as finished text; the choice is expected to pass it on word for word as its only
  // warning.
  sources.rememberedProblem = "The remembered token module setting is empty";
  sources.rememberedPath = std::nullopt;
  PKCS11ModuleChoice choice = choosePKCS11Module(sources);
  EXPECT_EQ(choice.rule, Rule::vendorDefault);
  EXPECT_EQ(choice.warnings,
            (std::vector<std::string>{"The remembered token module setting is empty"}));

  // Cleared so that the single warning expected next can come only from the missing file.
  sources.rememberedProblem.reset();
  sources.rememberedPath = kRemembered;  // not among the files
  choice = choosePKCS11Module(sources);
  EXPECT_EQ(choice.rule, Rule::vendorDefault);
  ASSERT_EQ(choice.warnings.size(), 1u);
  // Looks for the path and the reason inside the warning, so the words around them may change
  // without breaking this test.
  EXPECT_NE(choice.warnings[0].find(std::string(kRemembered) + " no longer exists"),
            std::string::npos);
}

// The name override is separate from the choice of module: OpenSC still wins as the fallback
// without a token, its path stays, and only the name "opensc-pkcs11" gives way to "Office cards".
TEST(ModuleStartOrderNotes, TheProviderVariableRenamesWhateverWasChosen) {
  Machine machine{{}, {openSCModule}, {}};
  PKCS11ModuleSources sources = machine.sources();
  sources.environmentProviderName = "Office cards";
  const PKCS11ModuleChoice choice = choosePKCS11Module(sources);
  EXPECT_EQ(choice.rule, Rule::automaticOpenSC);
  EXPECT_EQ(choice.provider, (PKCS11Provider{"Office cards", kOpenSC}));
}

// Builds the choices by hand, so only the wording is under test. The listing ends with this same
// text after "At start: ", so a change of wording has to be made in the listing tests too.
TEST(ModuleStartOrderNotes, TheLogLineNamesTheModuleAndTheRule) {
  EXPECT_EQ((PKCS11ModuleChoice{{"softhsm2", kSoftHSM}, Rule::automaticToken, {}}).logLine(),
            std::string("Token module softhsm2 (") + kSoftHSM +
                "), chosen by: automatic: first registered module with a token");
  // With Rule::none the line takes another form: it gives the path that was expected and leaves
  // out the provider's name and the "chosen by" part, as nothing was chosen.
  EXPECT_EQ((PKCS11ModuleChoice{{"AKIS", kVendor}, Rule::none, {}}).logLine(),
            std::string("No token module configured or found; expecting the vendor's module at ") +
                kVendor);
}

// The last argument says whether the vendor's module is installed, and the last value of each
// option marks the vendor's one. Three registered modules lose the trust one and gain the vendor's
// at the end, which makes three offers.
TEST(OfferedModules, RegisteredOnesWithoutTrustPolicyThenTheInstalledVendorModule) {
  const PKCS11Provider vendor{"AKIS", kVendor};
  EXPECT_EQ(offeredPKCS11Modules({trustModule, openSCModule, softHSMModule}, vendor, true),
            (std::vector<PKCS11ModuleOption>{{"opensc-pkcs11", kOpenSC, false},
                                             {"softhsm2", kSoftHSM, false},
                                             {"AKIS", kVendor, true}}));
  // A vendor module that is not installed must not be offered, so only the registered one remains.
  EXPECT_EQ(offeredPKCS11Modules({openSCModule}, vendor, false),
            (std::vector<PKCS11ModuleOption>{{"opensc-pkcs11", kOpenSC, false}}));
  // Registered already: listed once, under p11-kit's name, marked as the vendor's.
  EXPECT_EQ(offeredPKCS11Modules({{"akis", kVendor, false}}, vendor, true),
            (std::vector<PKCS11ModuleOption>{{"akis", kVendor, true}}));
}

// The listing and the start choice it reports need the same facts. The test checks that they share
// one registry read and one probe result per recorded module, since each real probe means loading
// a module.
TEST(ModuleListing, ProbesEachModuleOnceAndSaysWhatTheStartWouldChoose) {
  // The vendor's file exists, so its entry shows a probe result instead of "not installed".
  Machine machine{{kVendor, kSoftHSM}, {trustModule, openSCModule, softHSMModule}, {kSoftHSM}};
  PKCS11ModuleSources sources = machine.sources();
  sources.rememberedPath = kSoftHSM;
  // A copy of the recording callback, taken before it is replaced. Calling `sources.probe` from
  // inside the new lambda would call the lambda itself without end.
  auto probe = sources.probe;
  // The vendor's answer is given here without reaching the Machine, so that path does not enter
  // `machine.probed`; the list expected at the end therefore holds OpenSC and SoftHSM only.
  sources.probe = [probe](const std::string& path) {
    if (path == kVendor)
      return PKCS11ModuleProbe{false, false, "C_GetFunctionList symbol not found"};
    return probe(path);
  };

  const std::string text = pkcs11ModuleListing(sources);
  // Compared as a whole, so order, indentation and line ends count. SoftHSM's result is printed
  // twice, under the registered modules and as the remembered choice, and the last line calls it
  // "softhsm2" because the remembered path is also a registered one.
  EXPECT_EQ(text, std::string("Token modules registered with p11-kit:\n") + "  opensc-pkcs11: " +
                      kOpenSC + " (loads, no token present)\n" + "  softhsm2: " + kSoftHSM +
                      " (loads, token present)\n" + "Vendor default:\n  AKIS: " + kVendor +
                      " (does not load: C_GetFunctionList symbol not found)\n" +
                      "Remembered choice:\n  " + kSoftHSM + " (loads, token present)\n" +
                      "At start: Token module softhsm2 (" + kSoftHSM +
                      "), chosen by: remembered choice\n");
  // SoftHSM is listed and remembered, yet probed once; the trust module never.
  EXPECT_EQ(machine.probed, (std::vector<std::string>{kOpenSC, kSoftHSM}));
  // Both the listed modules and the name in the last line come from the registry, yet it may be
  // read only once.
  EXPECT_EQ(machine.registryReads, 1);
}

// With an empty machine each heading must still print a line beneath it: "none", "not installed",
// or the reason the remembered setting was refused. A heading with nothing under it would leave
// the user guessing.
TEST(ModuleListing, SaysWhatIsMissing) {
  Machine machine;
  PKCS11ModuleSources sources = machine.sources();
  // Set without a remembered path, so the text itself takes the place of the path under
  // "Remembered choice:".
  sources.rememberedProblem = "The remembered token module setting is not a path";
  const std::string text = pkcs11ModuleListing(sources);
  EXPECT_EQ(text, std::string("Token modules registered with p11-kit:\n  none\n") +
                      "Vendor default:\n  AKIS: " + kVendor + " (not installed)\n" +
                      "Remembered choice:\n  The remembered token module setting is not a path\n" +
                      "At start: No token module configured or found; expecting the vendor's "
                      "module at " +
                      kVendor + "\n");
}

}  // namespace
}  // namespace velkor
