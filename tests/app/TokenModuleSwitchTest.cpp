// Choosing the token module while the agent runs: the application model's switch against the
// mock module and SoftHSM behind a real HTTPS listener, what clients see before, during and
// after it, what is remembered, and the remembered setting's bad values.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QSettings>
#include <QStringList>
#include <memory>

#include "AppModelHarness.h"
#include "app/TokenModuleSettings.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/SoftHSMToken.h"

namespace velkor {
namespace {

using State = AgentServerLifecycleState;

// Adds a second mock module and a settings file to the harness's first module. What is remembered
// is read back through a settings object of its own, so the checks do not rely on what the model
// says about itself.
class TokenModuleSwitchTest : public test::AppModelHarness {
 protected:
  // The label "Card B" is what tells this module's answers from those of the first one, which
  // reports "Card A".
  TokenModuleSwitchTest() {
    second_.setTokenInfo(
        test::MockPKCS11::makeTokenInfo("Card B", "Maker", "Model", "0002", CKF_TOKEN_INITIALIZED));
  }

  // Each call opens the same file anew and gives the object to the caller. QSettings writes
  // pending changes when it is destroyed, so a value is stored once its short-lived owner is gone.
  std::unique_ptr<QSettings> settingsFile() const {
    return std::make_unique<QSettings>(
        QString::fromStdString((sandbox_ / "config" / "agent.conf").string()),
        QSettings::IniFormat);
  }

  // The model over the first mock module, remembering choices in its own settings file.
  std::unique_ptr<AgentAppModel> startedModel() {
    auto dependencies = this->dependencies(mock_.path());
    // Starts from a rule other than the dashboard's, so that a switch visibly changes it.
    dependencies.moduleRule = PKCS11ModuleRule::environment;
    // The callback keeps a pointer to the fixture, so the model must not outlive the test that
    // made it.
    dependencies.rememberModule = [this](const std::string& path) {
      TokenModuleSettings(settingsFile()).remember(path);
    };
    auto model = makeModel(std::move(dependencies));
    EXPECT_TRUE(bootstrapped(*model));
    EXPECT_TRUE(model->bootstrapOutcome()->succeeded());
    return model;
  }

  test::HTTPSReply get(const std::string& route) const {
    test::HTTPSClient client(tlsDirectory() / "root-ca.crt.pem", 10);
    return client.get("https://127.0.0.1:" + std::to_string(port_) + "/api/v1" + route);
  }

  // The token status route's data (or the envelope's message when it failed).
  nlohmann::json tokenStatus() const {
    // A failed reply comes back as the whole envelope, which has no "label". Looking one up with
    // at() then throws and fails the test instead of comparing a wrong value.
    const auto reply = get("/token/status");
    const auto body = nlohmann::json::parse(reply.body);
    return reply.status == 200 ? body.at("data") : body;
  }

  std::optional<std::string> remembered() const {
    return TokenModuleSettings(settingsFile()).remembered().path;
  }

  // Only builds the path; no file is created there.
  std::string copyPath(const std::string& name) const { return (sandbox_ / name).string(); }

  // Copies the module before second_ is constructed from the path, so these two members must stay
  // in this order. The copy has to be a file of its own: loading the same file twice in one
  // process gives the same library with the same globals, and the two modules would share their
  // state.
  std::string secondPath_ = [this] {
    test::MockPKCS11::copyModule(test::MockModuleVariant::standard, sandbox_ / "second.so");
    return (sandbox_ / "second.so").string();
  }();
  test::MockPKCS11 second_{secondPath_};
};

TEST_F(TokenModuleSwitchTest, SwitchesModulesWhileTheServerRunsAndRemembersTheChoice) {
  const auto token = test::SoftHSMToken::withSigningCertificate();
  auto model = startedModel();
  EXPECT_EQ(tokenStatus().at("label"), "Card A");
  EXPECT_EQ(nlohmann::json::parse(get("/health").body).at("data").at("provider"), "Mock");
  EXPECT_EQ(model->tokenModule().rule, PKCS11ModuleRule::environment);

  ASSERT_TRUE(test::finish(
      model->switchTokenModule(PKCS11Provider{"softhsm2", test::SoftHSMToken::modulePath()})));

  EXPECT_EQ(tokenStatus().at("label"), test::SoftHSMToken::label);
  EXPECT_EQ(tokenStatus().at("model"), "SoftHSM v2");
  EXPECT_EQ(nlohmann::json::parse(get("/health").body).at("data").at("provider"), "softhsm2");
  EXPECT_FALSE(mock_.initialized()) << "the first module was not finalised";
  EXPECT_TRUE(mock_.nothingLeaked());
  // The whole state is compared: the new provider, the dashboard as the rule, no failure and no
  // switch in progress.
  EXPECT_EQ(model->tokenModule(),
            (AgentAppModel::TokenModuleState{{"softhsm2", test::SoftHSMToken::modulePath()},
                                             PKCS11ModuleRule::dashboard,
                                             std::nullopt,
                                             false}));
  EXPECT_EQ(remembered(), test::SoftHSMToken::modulePath());
  EXPECT_EQ(model->serverLifecycleState(), State::running());
  EXPECT_EQ(model->viewModel().status().tokenLabel, "softhsm2");
  EXPECT_EQ(logged("Token module softhsm2 (" + test::SoftHSMToken::modulePath() +
                   ") loaded, chosen in the dashboard"),
            1);
}

TEST_F(TokenModuleSwitchTest, RequestsDuringTheSwitchAreToldTheAgentIsInitializing) {
  auto model = startedModel();
  // Keeps the second module inside C_Initialize, which holds the switch half done for as long as
  // the checks need.
  second_.holdInitialize(true);
  AsyncTask switching = model->switchTokenModule(PKCS11Provider{"Second", secondPath_});
  // The first module is finalised and the second sits in C_Initialize.
  ASSERT_TRUE(test::spinUntil([&] { return !mock_.initialized(); }));
  EXPECT_TRUE(model->tokenModule().switching);

  // The route has to refuse at once. If it waited for the module, this thread would never reach
  // the call below that lets C_Initialize go on.
  const auto during = get("/token/status");
  EXPECT_EQ(during.status, 503);
  EXPECT_EQ(
      nlohmann::json::parse(during.body),
      (nlohmann::json{{"code", 9001}, {"success", false}, {"message", "Agent is initializing"}}));
  // Health does not depend on the token module, so it answers even in the middle of a switch.
  EXPECT_EQ(get("/health").status, 200);

  // Must come before finish(), which would otherwise wait for a switch that cannot end.
  second_.holdInitialize(false);
  ASSERT_TRUE(test::finish(switching));
  EXPECT_EQ(tokenStatus().at("label"), "Card B");
  EXPECT_FALSE(model->tokenModule().switching);
}

TEST_F(TokenModuleSwitchTest, AFailingChoiceShowsWhyKeepsThePreviousSettingAndKeepsServing) {
  auto model = startedModel();
  // A successful switch first, so that the remembered path differs both from the starting module
  // and from the choice about to fail.
  ASSERT_TRUE(test::finish(model->switchTokenModule(PKCS11Provider{"Second", secondPath_})));
  ASSERT_EQ(remembered(), secondPath_);

  const std::string gone = copyPath("uninstalled.so");
  ASSERT_TRUE(test::finish(model->switchTokenModule(PKCS11Provider{"Gone", gone})));
  const std::string description = "PKCS#11 library not found at " + gone;
  EXPECT_EQ(model->tokenModule().failure, description);
  // The state names the choice that failed, not the last module that worked, so the failure and
  // the path belong together.
  EXPECT_EQ(model->tokenModule().provider.libraryPath, gone);
  EXPECT_EQ(remembered(), secondPath_) << "a failed load overwrote the remembered choice";
  // The previous module was finalised before the new one was tried and is not brought back, so no
  // module is in use now.
  EXPECT_FALSE(second_.initialized());
  EXPECT_EQ(logged("Token module Gone could not be loaded: " + description +
                   "; no token module is in use and the remembered choice is unchanged"),
            1);
  EXPECT_EQ(levelOf("Token module Gone could not be loaded: " + description +
                    "; no token module is in use and the remembered choice is unchanged"),
            AgentLogLevel::error);
  // Ping and health answer; token routes wait for a module that loads.
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(get("/token/status").status, 503);
  EXPECT_FALSE(model->viewModel().status().libraryLoaded);

  // The next good choice recovers without a restart.
  ASSERT_TRUE(test::finish(model->switchTokenModule(PKCS11Provider{"First", mock_.path()})));
  // A successful load also clears the failure kept from the attempt before.
  EXPECT_FALSE(model->tokenModule().failure.has_value());
  EXPECT_EQ(tokenStatus().at("label"), "Card A");
  EXPECT_EQ(remembered(), mock_.path());
}

TEST_F(TokenModuleSwitchTest, AModuleMissingAtStartIsShownAsTheModulesFailureUntilASwitch) {
  // The missing module is the model's starting module here, so the failure comes from the start
  // itself and not from a switch.
  auto dependencies = this->dependencies("/nonexistent/libtoken.so");
  auto model = makeModel(std::move(dependencies));
  ASSERT_TRUE(bootstrapped(*model));
  EXPECT_EQ(model->tokenModule().failure, "PKCS#11 library not found at /nonexistent/libtoken.so");
  ASSERT_TRUE(test::finish(model->switchTokenModule(PKCS11Provider{"Second", secondPath_})));
  // The start that stopped only at the module is complete now.
  EXPECT_EQ(model->serverLifecycleState(), State::running());
  // Readiness was held back by the module alone; the switch supplies it and no second start is
  // needed.
  EXPECT_TRUE(model->runtime().isReady());
  EXPECT_EQ(tokenStatus().at("label"), "Card B");
}

// One stored value and the result expected from reading it. In the table a path and a problem
// never occur together, and both are absent when nothing is stored. The problem is given only by
// its beginning.
struct StoredValue {
  const char* name;
  QVariant value;  // invalid: nothing stored
  std::optional<std::string> path;
  std::optional<std::string> problemStart;
};

class RememberedModuleValues : public ::testing::TestWithParam<StoredValue> {};

TEST_P(RememberedModuleValues, ReadAsAPathOrReportedAndIgnored) {
  test::TempDir folder;
  const QString file = QString::fromStdString((folder.path() / "agent.conf").string());
  // The temporary QSettings is destroyed at the end of the statement and so writes the file before
  // it is read below.
  if (GetParam().value.isValid()) {
    QSettings(file, QSettings::IniFormat)
        .setValue(QLatin1String(TokenModuleSettings::modulePathKey), GetParam().value);
  }
  const auto read =
      TokenModuleSettings(std::make_unique<QSettings>(file, QSettings::IniFormat)).remembered();
  EXPECT_EQ(read.path, GetParam().path);
  // Has to be an ASSERT: the block below dereferences the expected problem whenever one was read,
  // and this makes sure that there is one.
  ASSERT_EQ(read.problem.has_value(), GetParam().problemStart.has_value())
      << read.problem.value_or("");
  if (read.problem) {
    EXPECT_EQ(read.problem->rfind(*GetParam().problemStart, 0), 0u) << *read.problem;
    EXPECT_NE(read.problem->find("velkor.token.modulePath"), std::string::npos);
  }
}

// An empty string is a valid QVariant and is therefore stored and reported, while QVariant()
// stores nothing and is no problem. Spaces and tabs around a path are dropped, so "  /opt/x.so \t"
// reads as "/opt/x.so" and a value of spaces alone counts as empty. The names become part of the
// test names, which gtest requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Settings, RememberedModuleValues,
    ::testing::Values(StoredValue{"Unset", QVariant(), std::nullopt, std::nullopt},
                      StoredValue{"APath", QVariant(QStringLiteral("/opt/card/libcard.so")),
                                  "/opt/card/libcard.so", std::nullopt},
                      StoredValue{"SpacesAroundAPath", QVariant(QStringLiteral("  /opt/x.so \t")),
                                  "/opt/x.so", std::nullopt},
                      StoredValue{"Empty", QVariant(QString()), std::nullopt,
                                  "The remembered token module setting is empty"},
                      StoredValue{"OnlySpaces", QVariant(QStringLiteral("   ")), std::nullopt,
                                  "The remembered token module setting is empty"},
                      StoredValue{
                          "AList",
                          QVariant(QStringList{QStringLiteral("/a.so"), QStringLiteral("/b.so")}),
                          std::nullopt, "The remembered token module setting is not a path"},
                      StoredValue{"Bytes", QVariant(QByteArray("\x01\x02", 2)), std::nullopt,
                                  "The remembered token module setting is not a path"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor
