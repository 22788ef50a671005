// The Token Status section's module block as the user sees it: the modules p11-kit registers in
// the user's own configuration (SoftHSM, the mock module, and the trust module, which is left
// out), choosing one from the "Change…" menu, and a file that is no module.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <fstream>
#include <sstream>

#include "DashboardHarness.h"
#include "core/token/PKCS11Provider.h"
#include "fixtures/ModuleSandbox.h"
#include "ui/StatusSections.h"

namespace velkor {
namespace {

const std::string kTrustModule = std::string(VELKOR_TEST_PKCS11_MODULE_DIR) + "/p11-kit-trust.so";

class TokenModuleSectionTest : public test::DashboardHarness {
 protected:
  // What p11-kit lists for token use in a configuration of the test's own, read as the ordinary
  // user the agent runs as (p11-kit skips a user's configuration under root).
  std::vector<RegisteredPKCS11Module> registeredInSandbox() {
    // The sandbox lives only as long as this function, so whatever the tests need later has to be
    // copied out before the return.
    test::ModuleSandbox modules;
    modules.userConfig("only");
    mockCopy_ = (modules.home / "velkor-mock.so").string();
    test::MockPKCS11::copyModule(test::MockModuleVariant::standard, mockCopy_);
    modules.registerModule("velkor-softhsm", test::SoftHSMToken::modulePath());
    modules.registerModule("velkor-mock", mockCopy_);
    // The trust module is registered on purpose: the menu test expects two modules from these
    // three, which shows that it is filtered out.
    modules.registerModule("p11-kit-trust", kTrustModule, {"trust-policy: yes", "priority: 1"});
    // The answer comes back as one string, a line per module with name and filename parted by a
    // tab, and is taken apart again below.
    const std::string answer = test::answerAsOrdinaryUser({modules.home.path()}, [] {
      std::string lines;
      for (const auto& module : tokenPKCS11Modules())
        lines += module.name + "\t" + module.filename + "\n";
      return lines;
    });
    std::vector<RegisteredPKCS11Module> registered;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) {
      // The split is at the first tab, so "velkor-mock", a tab and "/x/velkor-mock.so" give that
      // name and that path.
      const auto tab = line.find('\t');
      registered.push_back({line.substr(0, tab), line.substr(tab + 1), false});
    }
    // The folder goes with the sandbox; the module file is needed afterwards.
    const auto kept = sandbox_ / "velkor-mock.so";
    // This has to run while the sandbox still exists. copy_file throws if the target is already
    // there, so one test can call this method only once.
    std::filesystem::copy_file(mockCopy_, kept);
    for (auto& module : registered) {
      // The entry is moved to the copy that stays. The comparison needs the old path, so mockCopy_
      // may change only after this loop.
      if (module.filename == mockCopy_) module.filename = kept.string();
    }
    mockCopy_ = kept.string();
    return registered;
  }

  // The lookup is by type and gives null when the view has no such child. The helpers below use
  // the result unchecked, so the dashboard must be built first.
  TokenStatusSection* section() const { return view_->findChild<TokenStatusSection*>(); }

  // The menu's entries as shown, after it has read the modules on offer.
  std::vector<std::string> menuTexts() {
    QMenu* menu = section()->moduleMenu();
    // Emitting the signal stands in for opening the menu. The options arrive later, which is why
    // the event loop has to spin before the actions are read.
    emit menu->aboutToShow();
    // A timeout is recorded but does not stop the helper, so the caller still gets the entries
    // present at that moment.
    EXPECT_TRUE(test::spinUntil([&] { return !viewModel_->moduleOptions().empty(); }));
    std::vector<std::string> texts;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) texts.push_back(action->text().toStdString());
    }
    return texts;
  }

  // Looks the action up by object name, so a test does not depend on the visible wording.
  QAction* menuAction(const QString& name) const {
    return section()->moduleMenu()->findChild<QAction*>(name);
  }

  // Path of the mock module's copy: first in the registration folder, then, once
  // registeredInSandbox returns, in the test's own sandbox.
  std::string mockCopy_;
};

// Starts on mock_, offers the list read from the sandbox, picks velkor-mock in the menu and waits
// for that module's own token to appear in the section.
TEST_F(TokenModuleSectionTest, OffersTheRegisteredModulesAndSwitchesToTheChosenOne) {
  if (!std::filesystem::exists(kTrustModule)) GTEST_SKIP() << "p11-kit-trust not installed";
  const auto registered = registeredInSandbox();
  auto dependencies = this->dependencies(mock_.path());
  // This rule is what the section words as "remembered choice". The pick in the menu must change
  // it to "chosen in the dashboard".
  dependencies.moduleRule = PKCS11ModuleRule::remembered;
  // The lambda holds its own copy of the list, so it can be called at any time after the build.
  dependencies.registeredModules = [registered] { return registered; };
  build(std::move(dependencies));
  ASSERT_TRUE(settled());
  test::MockPKCS11 chosen(mockCopy_);
  // The copy reports a token of its own, so the label "Card B" later proves which module is
  // answering.
  chosen.setTokenInfo(test::MockPKCS11::makeTokenInfo("Card B", "Maker B", "Model B", "B-2",
                                                      CKF_TOKEN_INITIALIZED));

  EXPECT_EQ(textOf("tokenStatus.provider.value"), "Mock");
  EXPECT_EQ(textOf("tokenStatus.module.value").toStdString(), mock_.path());
  EXPECT_EQ(textOf("tokenStatus.moduleRule.value"), "remembered choice");
  EXPECT_FALSE(shown("tokenStatus.moduleError"));

  auto texts = menuTexts();
  // Two modules and the file entry. This is an ASSERT because back() and pop_back() below need a
  // list that is not empty.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.back(), "Choose file\u2026");
  texts.pop_back();
  // The file entry has to come last and is taken off first. The modules' own order is not part of
  // the check, so they are sorted.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "velkor-mock \u2014 " + mockCopy_,
                       "velkor-softhsm \u2014 " + test::SoftHSMToken::modulePath()}));

  QAction* mockEntry = nullptr;
  for (QAction* action : section()->moduleMenu()->actions()) {
    // Only the start is compared, since the entry's text goes on with a dash and the path.
    if (action->text().startsWith(QStringLiteral("velkor-mock"))) mockEntry = action;
  }
  ASSERT_NE(mockEntry, nullptr);
  mockEntry->trigger();
  // Both conditions are awaited, so the checks below run with the new token shown and the switch
  // finished.
  ASSERT_TRUE(test::spinUntil([&] {
    return textOf("tokenStatus.label.value") == QStringLiteral("Card B") &&
           !model_->tokenModule().switching;
  }));
  EXPECT_EQ(textOf("tokenStatus.provider.value"), "velkor-mock");
  EXPECT_EQ(textOf("tokenStatus.module.value").toStdString(), mockCopy_);
  EXPECT_EQ(textOf("tokenStatus.moduleRule.value"), "chosen in the dashboard");
  EXPECT_FALSE(shown("tokenStatus.moduleError"));
  // The module that was in use must have been finalized by the switch, not just dropped from view.
  EXPECT_FALSE(mock_.initialized());
  ASSERT_TRUE(viewModel_->operationMessage().has_value());
  EXPECT_EQ(viewModel_->operationMessage()->text, "Token module velkor-mock loaded");
}

// Chooses a text file through the menu's file entry and expects the same failure text in the
// section and, with a prefix, in the operation message.
TEST_F(TokenModuleSectionTest, AFileThatIsNoModuleShowsTheLoadFailureInTheSection) {
  build();
  ASSERT_TRUE(settled());
  const auto notes = sandbox_ / "notes.so";
  // Longer than an ELF header, so the loader reads it as one.
  std::ofstream(notes) << std::string(200, '#') << "\nplain text\n";
  // Replaces the file dialog, which would otherwise wait for a user, and answers with the prepared
  // path.
  section()->setFileChooser([notes](QWidget*) { return QString::fromStdString(notes.string()); });
  // Called for its effect only: it opens the menu and waits for the options before the file entry
  // is looked up.
  menuTexts();
  QAction* chooseFile = menuAction(QStringLiteral("tokenStatus.chooseModuleFile"));
  ASSERT_NE(chooseFile, nullptr);
  chooseFile->trigger();

  // The path appears twice because the loader's own message, which starts with the path, is
  // appended to the provider's text.
  const std::string failure = "Failed to load PKCS#11 library at " + notes.string() + ": " +
                              notes.string() + ": invalid ELF header";
  ASSERT_TRUE(test::spinUntil([&] {
    return shown("tokenStatus.moduleError") && viewModel_->operationMessage().has_value();
  }));
  EXPECT_EQ(textOf("tokenStatus.moduleError").toStdString(), failure);
  // With no registered name to show, the section takes the file name without its ending: notes.so
  // becomes "notes".
  EXPECT_EQ(textOf("tokenStatus.provider.value"), "notes");
  EXPECT_EQ(textOf("tokenStatus.module.value").toStdString(), notes.string());
  ASSERT_TRUE(viewModel_->operationMessage().has_value());
  EXPECT_EQ(viewModel_->operationMessage()->text,
            "Token module notes could not be loaded: " + failure);
  EXPECT_EQ(viewModel_->operationMessage()->style, OperationMessageStyle::failure);
  // After a failed load the button must work again, so that the user can pick another module.
  EXPECT_TRUE(enabled("tokenStatus.changeModule"));
}

}  // namespace
}  // namespace velkor
