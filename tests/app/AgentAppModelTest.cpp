// The application model on a real event loop: bootstrap, the server's lifecycle, token presence
// and shutdown, against the mock PKCS#11 module, a real HTTPS listener and the real event log and
// notification service.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AppModelHarness.h"
#include "app/AgentAppModel.h"
#include "app/AgentSingleInstanceGuard.h"
#include "core/ticket/JWKSDiskCacheStore.h"
#include "core/ticket/JWKSDocument.h"
#include "core/util/OpenSSLSupport.h"
#include "fixtures/HTTPSClient.h"
#include "fixtures/JWKSTestServer.h"
#include "fixtures/PortHolder.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TicketMinter.h"
#include "server/HTTPServer.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using State = AgentServerLifecycleState;
using Event = AgentNotificationEvent;

// A real listener whose stop can be made to fail, as a close error would.
class StopFailingServer final : public AgentServerHandle {
 public:
  // Keeps a reference to the flag, not its value, so that a test can switch the failure on after
  // the model has built the server. The flag must therefore outlive this object.
  StopFailingServer(const AgentServerConfiguration& configuration, std::vector<APIRoute> routes,
                    AgentTLSIdentity identity, const bool& failStop)
      : server_(configuration, std::move(routes), std::move(identity)), failStop_(failStop) {}
  void start() override { server_.start(); }
  void stop() override {
    // Thrown before the real listener is touched, so the port stays bound and requests are still
    // answered after the failed stop.
    if (failStop_) throw std::runtime_error("listener close failed");
    server_.stop();
  }

 private:
  HTTPServer server_;
  const bool& failStop_;
};

// Shut until opened; waiters give up after `limit`, so that a test whose main thread froze ends
// in failed expectations instead of hanging.
class Gate {
 public:
  void open() {
    {
      // Setting the flag under the mutex keeps a waiter from missing it between checking the
      // predicate and going to sleep. The inner scope ends before the notification, so woken
      // threads need not wait for this one to unlock.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // True once opened, false when the limit passed first.
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The predicate makes a wait on an already open gate return at once and sends a spuriously
    // woken thread back to sleep until the limit.
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Threads that end once `gate` opens; the gate is opened and the threads joined on every way out.
struct GatedThreads {
  Gate& gate;
  std::vector<std::thread> threads;
  ~GatedThreads() {
    // Opening comes first, since the joins would otherwise wait for threads that wait for the
    // gate. Joining is required too: destroying a std::thread that is still joinable terminates
    // the program.
    gate.open();
    for (auto& thread : threads) thread.join();
  }
};

class AgentAppModelTest : public test::AppModelHarness {
 protected:
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  test::HTTPSReply get(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       long timeoutSeconds = 10) const {
    return test::HTTPSClient(tlsDirectory() / "root-ca.crt.pem", timeoutSeconds)
        .get(url(path), headers);
  }

  long ping() const { return get("/ping").status; }

  // A certificate with its RSA key on the mock token; returns the certificate's SHA-256
  // thumbprint, the id a signing names.
  std::string addSigningCertificate() {
    const auto der = CertificateMinting::mintCertificate(
        test::signingProfile("Model Signer"), test::sharedRSAKey(0), test::sharedECKey());
    const std::vector<std::uint8_t> id{0x10};
    mock_.setPIN("1234");
    mock_.addCertificate(id, "Model Signer", der);
    // Certificate and private key carry the same id, 0x10, which is how PKCS#11 pairs the two
    // objects on a token. The key is also the one the certificate was minted with, so signatures
    // made with it fit the certificate.
    mock_.addPrivateKey(test::MockPrivateKey{
        .id = id, .label = "Model Signer", .signingKey = test::sharedRSAKey(0)});
    return openssl::hexLower(openssl::sha256(der));
  }

  // Challenge id and purpose come from the minter's defaults, so that the request agrees with a
  // ticket minted from the same defaults. The PIN is the one addSigningCertificate sets on the
  // mock.
  static SignRequest signRequest(test::TicketMinter& minter, const std::string& thumbprint) {
    const auto& defaults = minter.defaults();
    return SignRequest{defaults.challengeID, std::string(32, 'a'), defaults.purpose,
                       std::string(64, 'b'), thumbprint,           "1234"};
  }

  // Log lines that begin with `prefix`.
  int loggedWithPrefix(const std::string& prefix) const {
    int count = 0;
    // rfind with position 0 can match nowhere but at the start of the line, which makes it a
    // prefix test.
    for (const auto& line : messages()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // The answer comes from trying to bind the port, not from asking the model, so it can contradict
  // the model's own view. The probe lives just for this call; a server may be started on the port
  // right afterwards.
  bool portIsFree() const {
    test::PortHolder probe(port_);
    return probe.bound();
  }

  // Compared as a whole with both the error state's message and the log line, so it has to match
  // the model's wording character for character.
  std::string portInUseText() const {
    return "Port " + std::to_string(port_) +
           " is already in use. Velkor Agent may already be running on this computer.";
  }
};

TEST_F(AgentAppModelTest, BootstrapRunsTheStepsInOrderAndEndsRunningAndReady) {
  auto model = makeModel();
  // The bootstrap needs the event loop, which has not turned yet, so the model is still in its
  // initial state here.
  EXPECT_EQ(model->serverLifecycleState(), State::starting());
  ASSERT_TRUE(bootstrapped(*model));

  EXPECT_TRUE(model->bootstrapOutcome()->succeeded());
  // Starting is the state the model was created in, not a change, so the recorded sequence holds
  // nothing but running.
  EXPECT_EQ(states_, std::vector<State>{State::running()});
  // The hosts step, then the trust step, both before the server certificate exists.
  EXPECT_EQ(steps_, (std::vector<std::string>{"hosts", "trust"}));
  ASSERT_TRUE(model->certificateStore().has_value());
  EXPECT_EQ(model->trustResults().size(), 1u);
  EXPECT_TRUE(model->isServerRunning());
  EXPECT_TRUE(model->runtime().isReady());
  EXPECT_EQ(ping(), 200);

  const auto lines = messages();
  // Gives the line's index, or the number of lines when it is absent. The ASSERT below makes sure
  // the last line of the chain exists. An earlier line that was missing would get the largest
  // index and fail its comparison, so the chain proves presence as well as order.
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/api/v1";
  EXPECT_EQ(model->serverBaseURL(), url);
  ASSERT_LT(at(Event::agentStarted(true).logMessage()), static_cast<long>(lines.size()));
  EXPECT_LT(at("Velkor Agent starting"), at("hosts checked"));
  EXPECT_LT(at("hosts checked"), at("trust checked"));
  EXPECT_LT(at("trust checked"), at(Event::serverStarted(url).logMessage()));
  EXPECT_LT(at(Event::serverStarted(url).logMessage()), at(Event::agentStarted(true).logMessage()));

  // The first token check records presence and announces nothing.
  EXPECT_EQ(model->lastKnownTokenPresent(), std::optional<bool>(true));
  EXPECT_EQ(posted(Event::tokenDetected("Card A")), 0);
  EXPECT_EQ(model->trayStatus(), AgentTrayStatus::running(true));
  EXPECT_EQ(dashboardRequests_, 0);
}

TEST_F(AgentAppModelTest, ATakenPortFailsTheBootstrapAndAUserStartFinishesTheStartUp) {
  // The port is occupied before the model exists, so the listener's very first bind fails. The
  // test then goes through a failed bootstrap, a failed start by the user and, with the port
  // released, a successful one.
  test::PortHolder holder(port_);
  ASSERT_TRUE(holder.bound());
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));

  EXPECT_EQ(states_, std::vector<State>{State::error(portInUseText())});
  EXPECT_FALSE(model->isServerRunning());
  EXPECT_FALSE(model->runtime().isReady());
  // One failure, one line.
  EXPECT_EQ(logged("Agent bootstrap failed: " + portInUseText()), 1);
  // The bootstrap reports the failed listener under its own heading. The line that belongs to a
  // start by the user must not appear beside it.
  EXPECT_EQ(logged("HTTPS server start failed: " + portInUseText()), 0);
  EXPECT_EQ(levelOf("Agent bootstrap failed: " + portInUseText()), AgentLogLevel::error);
  EXPECT_EQ(posted(Event::serverStarted(model->serverBaseURL())), 0);
  EXPECT_EQ(posted(Event::agentStarted(true)), 0);
  EXPECT_EQ(model->trayStatus(), AgentTrayStatus::error());

  // Still taken: the user's start fails the same way.
  states_.clear();
  ASSERT_TRUE(test::finish(model->startServer()));
  EXPECT_EQ(states_, (std::vector<State>{State::starting(), State::error(portInUseText())}));
  // Now the user's start is what failed, so the line that was absent after the bootstrap appears
  // once.
  EXPECT_EQ(logged("HTTPS server start failed: " + portInUseText()), 1);
  EXPECT_FALSE(model->runtime().isReady());

  // Nothing but the port changes between the failing and the succeeding start; the model stays the
  // same.
  holder.release();
  states_.clear();
  ASSERT_TRUE(test::finish(model->startServer()));
  EXPECT_EQ(states_, (std::vector<State>{State::starting(), State::running()}));
  EXPECT_EQ(logged("HTTPS server started by user"), 1);
  EXPECT_EQ(posted(Event::serverStarted(model->serverBaseURL())), 1);
  EXPECT_EQ(ping(), 200);
  // The start finished what the bootstrap left undone: the module is loaded, the runtime ready
  // and the token read once (recorded, not announced), so token requests are answered.
  EXPECT_TRUE(model->runtime().isReady());
  EXPECT_TRUE(mock_.initialized());
  EXPECT_EQ(model->lastKnownTokenPresent(), std::optional<bool>(true));
  EXPECT_EQ(posted(Event::tokenDetected("Card A")), 0);
  const test::HTTPSReply status = get("/api/v1/token/status");
  EXPECT_EQ(status.status, 200) << status.body;
  // The failed bootstrap held this notification back, as the count of 0 above shows. It comes with
  // the start that completes the start-up.
  EXPECT_EQ(posted(Event::agentStarted(true)), 1);
}

// The listener comes up before the module is loaded. A library that cannot be found thus leaves an
// error state together with a server that answers, which is why the state and isServerRunning are
// checked separately.
TEST_F(AgentAppModelTest, AMissingModuleFailsTheBootstrapButLeavesTheServerRunning) {
  auto model = makeModel(dependencies("/nonexistent/libtoken.so"));
  ASSERT_TRUE(bootstrapped(*model));
  const std::string description = "PKCS#11 library not found at /nonexistent/libtoken.so";
  EXPECT_EQ(model->serverLifecycleState(), State::error(description));
  EXPECT_EQ(model->bootstrapOutcome()->description, description);
  EXPECT_TRUE(model->isServerRunning());
  EXPECT_FALSE(model->runtime().isReady());
  EXPECT_EQ(ping(), 200);
  EXPECT_EQ(logged("Agent bootstrap failed: " + description), 1);
  EXPECT_EQ(loggedWithPrefix("HTTPS server start failed"), 0) << "the server did start";
  EXPECT_EQ(posted(Event::agentStarted(false)), 0);
}

// The listener is up in the error state; Start keeps it and Restart renews it, and both load the
// module the bootstrap could not.
TEST_F(AgentAppModelTest, StartAndRestartInTheErrorStateUseTheListenerAndFinishTheStartUp) {
  struct Case {
    const char* what;
    // Takes the model as a parameter because each case builds its own inside the loop, after this
    // table exists.
    std::function<AsyncTask(AgentAppModel&)> operation;
    std::vector<State> before;  // the states an operation passes through before its outcome
    std::string failureLine;    // the one line of a failing attempt
  };
  const std::vector<Case> cases = {
      {"start",
       [](AgentAppModel& m) { return m.startServer(); },
       {State::starting()},
       "Agent bootstrap failed: "},
      {"restart",
       [](AgentAppModel& m) { return m.restartServer(); },
       {State::stopping(), State::starting()},
       "HTTPS server restart failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A directory of its own per case: the path starts out without a library, and the second half
    // of the case puts one there. Sharing a path would let the second case find the first one's
    // copy.
    const auto modulePath = sandbox_ / c.what / "libtoken.so";
    std::filesystem::create_directories(modulePath.parent_path());
    auto model = makeModel(dependencies(modulePath.string()));
    ASSERT_TRUE(bootstrapped(*model));
    const std::string missing = "PKCS#11 library not found at " + modulePath.string();
    ASSERT_EQ(model->serverLifecycleState(), State::error(missing));
    ASSERT_TRUE(model->isServerRunning());

    // The module is still missing: the attempt reports that, not its own listener's port.
    states_.clear();
    ASSERT_TRUE(test::finish(c.operation(*model)));
    auto expected = c.before;
    expected.push_back(State::error(missing));
    EXPECT_EQ(states_, expected);
    // The log still holds the bootstrap's own failure. Start reports with the same heading and
    // brings the count to 2; restart has a heading of its own and is counted once.
    EXPECT_EQ(logged(c.failureLine + missing), c.failureLine == "Agent bootstrap failed: " ? 2 : 1);
    EXPECT_EQ(loggedWithPrefix("HTTPS server start failed"), 0);
    EXPECT_TRUE(model->isServerRunning());
    EXPECT_EQ(ping(), 200);
    EXPECT_FALSE(model->runtime().isReady());

    // Copies the module to the very path that failed before, so the same operation on the same
    // model can now succeed.
    test::MockPKCS11::copyModule(test::MockModuleVariant::standard, modulePath);
    test::MockPKCS11 module(modulePath.string());
    states_.clear();
    ASSERT_TRUE(test::finish(c.operation(*model)));
    expected = c.before;
    expected.push_back(State::running());
    EXPECT_EQ(states_, expected);
    EXPECT_TRUE(model->runtime().isReady());
    EXPECT_TRUE(module.initialized());
    EXPECT_EQ(model->lastKnownTokenPresent(), std::optional<bool>(true));
    const test::HTTPSReply status = get("/api/v1/token/status");
    EXPECT_EQ(status.status, 200) << status.body;
    // The failed attempt earlier in this case wrote no such line. Restart ends with the same
    // wording as start, so both cases expect exactly one.
    EXPECT_EQ(logged("HTTPS server started by user"), 1);
    // Once per process, at the first start-up that finished.
    EXPECT_EQ(posted(Event::agentStarted(true)), &c == &cases.front() ? 1 : 0);
    // An explicit shutdown lets the finalised module be checked while the model still exists.
    ASSERT_TRUE(test::finish(model->shutdown()));
    EXPECT_FALSE(module.initialized());
  }
}

TEST_F(AgentAppModelTest, StopAndRestartFollowTheirStateSequencesAndIgnoreCallsOutOfTurn) {
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  const std::string url = model->serverBaseURL();

  struct Case {
    const char* what;
    std::function<AsyncTask()> operation;
    std::vector<State> expected;
    bool runningAfter;
  };
  // The cases share one model and each begins in the state the one before it left behind, so their
  // order matters: the ignored stop needs the stop before it, and the first restart needs a
  // stopped server.
  const std::vector<Case> cases = {
      {"start while running is ignored", [&] { return model->startServer(); }, {}, true},
      {"stop", [&] { return model->stopServer(); }, {State::stopping(), State::stopped()}, false},
      {"stop while stopped is ignored", [&] { return model->stopServer(); }, {}, false},
      {"restart from stopped",
       [&] { return model->restartServer(); },
       {State::stopping(), State::starting(), State::running()},
       true},
      {"restart from running",
       [&] { return model->restartServer(); },
       {State::stopping(), State::starting(), State::running()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    states_.clear();
    ASSERT_TRUE(test::finish(c.operation()));
    EXPECT_EQ(states_, c.expected);
    EXPECT_EQ(model->isServerRunning(), c.runningAfter);
    // Checks the socket itself beside the model's answer: a stopped server must have given the
    // port back, a running one must hold it.
    EXPECT_EQ(portIsFree(), !c.runningAfter);
  }
  EXPECT_EQ(logged("HTTPS server stopped by user"), 1);
  // Just the explicit stop posts this. The two restarts pass through stopping without announcing
  // that the server stopped.
  EXPECT_EQ(posted(Event::serverStopped()), 1);
  EXPECT_EQ(logged("HTTPS server restart requested"), 2);
  // Both come from the restarts, which finish with the same line as a start. The ignored start
  // adds none, nor does the bootstrap.
  EXPECT_EQ(logged("HTTPS server started by user"), 2);
  // One from the bootstrap, one per restart.
  EXPECT_EQ(posted(Event::serverStarted(url)), 3);
  EXPECT_EQ(posted(Event::agentStarted(true)), 1);
  EXPECT_EQ(ping(), 200);
}

TEST_F(AgentAppModelTest, AStartInProgressIgnoresASecondStart) {
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  ASSERT_TRUE(test::finish(model->stopServer()));
  states_.clear();
  // The first start waits for its background work; the second click meanwhile does nothing.
  AsyncTask first = model->startServer();
  AsyncTask second = model->startServer();
  // No event loop turn lies between the two calls, so the second one meets the starting state that
  // the first has already set. An ignored call returns a task that is finished from the outset.
  EXPECT_TRUE(second.isFinished());
  ASSERT_TRUE(test::finish(first));
  EXPECT_EQ(states_, (std::vector<State>{State::starting(), State::running()}));
  EXPECT_EQ(logged("HTTPS server started by user"), 1);
}

TEST_F(AgentAppModelTest, AFailingStopLeavesTheServerInPlaceWithTheErrorState) {
  bool failStop = false;
  auto dependencies = this->dependencies(mock_.path());
  // The factory is the way to put the test's server in the place of the real one. It passes
  // failStop on by reference, so setting the variable later reaches the server already built.
  dependencies.serverFactory = [&failStop](const AgentServerConfiguration& configuration,
                                           std::vector<APIRoute> routes,
                                           AgentTLSIdentity identity) {
    return std::make_unique<StopFailingServer>(configuration, std::move(routes),
                                               std::move(identity), failStop);
  };
  auto model = makeModel(std::move(dependencies));
  ASSERT_TRUE(bootstrapped(*model));
  // Gives the later uptime check something to tell apart: a server still counted as running would
  // report 5 seconds, whereas the error state must report 0.
  clock_.advance(5s);
  failStop = true;

  states_.clear();
  ASSERT_TRUE(test::finish(model->stopServer()));
  EXPECT_EQ(states_,
            (std::vector<State>{State::stopping(), State::error("listener close failed")}));
  EXPECT_EQ(logged("HTTPS server stop failed: listener close failed"), 1);
  EXPECT_TRUE(model->isServerRunning());
  EXPECT_EQ(ping(), 200);
  EXPECT_EQ(posted(Event::serverStopped()), 0);
  EXPECT_EQ(model->serverUptimeSeconds(), 0) << "not running";

  states_.clear();
  ASSERT_TRUE(test::finish(model->restartServer()));
  // A restart whose stopping half fails ends there. Starting is absent from the sequence because
  // no second listener may be opened while the old one still holds the port.
  EXPECT_EQ(states_,
            (std::vector<State>{State::stopping(), State::error("listener close failed")}));
  // The notification's own line and the model's error line read the same.
  ASSERT_EQ(Event::serverRestartFailed("listener close failed").logMessage(),
            "HTTPS server restart failed: listener close failed");
  EXPECT_EQ(logged("HTTPS server restart failed: listener close failed"), 1);
  EXPECT_EQ(levelOf("HTTPS server restart failed: listener close failed"), AgentLogLevel::error);
  EXPECT_TRUE(model->isServerRunning());

  // Start in this error state keeps the listener that would not close.
  states_.clear();
  ASSERT_TRUE(test::finish(model->startServer()));
  EXPECT_EQ(states_, (std::vector<State>{State::starting(), State::running()}));
  EXPECT_EQ(loggedWithPrefix("HTTPS server start failed"), 0);
  EXPECT_EQ(ping(), 200);

  // Quitting goes on past the failure.
  ASSERT_TRUE(test::finish(model->shutdown()));
  EXPECT_EQ(model->serverLifecycleState(), State::stopped());
  EXPECT_EQ(levelOf("HTTPS server stop failed: listener close failed"), AgentLogLevel::warning);
  EXPECT_EQ(messages().back(), "PKCS#11 finalized");
  EXPECT_FALSE(mock_.initialized());
  // failStop is still set, and the throwing stop leaves the inner listener alone. The port can
  // therefore become free just because the shutdown lets go of the server object, whose
  // destruction closes the listener.
  EXPECT_TRUE(portIsFree());
}

TEST_F(AgentAppModelTest, TokenInsertionAndRemovalAreEachNotifiedOnceAtTheNextRefresh) {
  // Slot 1 begins without a token, so the first check records its absence and the insertion
  // further down counts as a change.
  mock_.setSlots({{1, false}});
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  EXPECT_EQ(model->lastKnownTokenPresent(), std::optional<bool>(false));
  EXPECT_EQ(posted(Event::agentStarted(false)), 1);

  struct Step {
    const char* what;
    std::optional<bool> tokenInserted;  // nullopt: leave the slot as it is
    // Both counts are running totals since the start of the test, not changes per step. Removing
    // the token thus leaves detected at 1 and raises removed to 1, and the second insertion ends
    // at 2 and 1.
    int detected;
    int removed;
  };
  const std::vector<Step> steps = {
      {"no token, no change", std::nullopt, 0, 0}, {"inserted", true, 1, 0},
      {"still there", std::nullopt, 1, 0},         {"removed", false, 1, 1},
      {"still gone", std::nullopt, 1, 1},          {"inserted again", true, 2, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.tokenInserted) mock_.setSlots({{1, *step.tokenInserted}});
    ASSERT_TRUE(test::finish(model->refreshTokenFromMenu()));
    EXPECT_EQ(posted(Event::tokenDetected("Card A")), step.detected);
    EXPECT_EQ(posted(Event::tokenRemoved()), step.removed);
    EXPECT_EQ(model->trayStatus(),
              AgentTrayStatus::running(model->viewModel().status().tokenPresent));
  }
}

TEST_F(AgentAppModelTest, ATokenWithoutALabelIsAnnouncedAsUSBToken) {
  mock_.setSlots({{1, false}});
  auto model = makeModel();
  ASSERT_TRUE(bootstrapped(*model));
  // The token's details change while the slot is still empty, so the model meets this token for
  // the first time without a label.
  mock_.setTokenInfo(test::MockPKCS11::makeTokenInfo(
      "", "Maker", "Model", "0001", CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
  mock_.setSlots({{1, true}});
  // The status has to be read first, because the change is announced from what that read found.
  // Run separately here, the two steps leave out the menu's command.
  ASSERT_TRUE(test::finish(model->viewModel().refreshStatus()));
  ASSERT_TRUE(test::finish(model->processTokenStateChange()));
  EXPECT_EQ(posted(Event::tokenDetected("USB Token")), 1);
}

TEST_F(AgentAppModelTest, AgentStartedIsPostedOncePerProcess) {
  {
    auto first = makeModel();
    ASSERT_TRUE(bootstrapped(*first));
    ASSERT_TRUE(test::finish(first->restartServer()));
    ASSERT_TRUE(test::finish(first->shutdown()));
  }
  EXPECT_TRUE(notifications_.didNotifyAgentStarted());
  // A later model of the same process (the same notification service) does not post it again.
  auto second = makeModel();
  ASSERT_TRUE(bootstrapped(*second));
  EXPECT_TRUE(second->bootstrapOutcome()->succeeded());
  // One in total, counting the first model's bootstrap and restart as well as the second model's
  // bootstrap.
  EXPECT_EQ(posted(Event::agentStarted(true)), 1);
}

TEST_F(AgentAppModelTest, ShutdownStopsTheServerFinalisesTheModuleAndLogsLast) {
  // Runs the shutdown from a stopped server too, where there is no listener left to close. The log
  // afterwards has to be the same in both runs.
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "server stopped before quitting" : "server running");
    log_.clear();
    int released = 0;
    auto dependencies = this->dependencies(mock_.path());
    // The hook writes into the same log as the model, which makes the moment of the release
    // visible between the other lines.
    dependencies.releaseInstanceLock = [&] {
      ++released;
      log_.log(AgentLogLevel::info, "lock released");
    };
    auto model = makeModel(std::move(dependencies));
    ASSERT_TRUE(bootstrapped(*model));
    ASSERT_TRUE(mock_.initialized());
    if (stopFirst) {
      ASSERT_TRUE(test::finish(model->stopServer()));
    }

    // Drops the lines of the bootstrap and of the early stop, because the comparison below covers
    // the entire log, not selected lines.
    log_.clear();
    // Quit twice (the menu and a signal at once): one ordered stop, which both wait for.
    AsyncTask quit = model->shutdown();
    AsyncTask again = model->shutdown();
    ASSERT_TRUE(test::finish(quit));
    ASSERT_TRUE(test::finish(again));
    EXPECT_EQ(messages(), (std::vector<std::string>{Event::agentStopped().logMessage(),
                                                    "lock released", "PKCS#11 finalized"}));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(model->serverLifecycleState(), State::stopped());
    EXPECT_FALSE(model->isServerRunning());
    EXPECT_TRUE(portIsFree());
    EXPECT_FALSE(mock_.initialized());
    EXPECT_TRUE(mock_.nothingLeaked());
  }
}

// Two requests hold the server's route workers: a signing inside the module's C_Sign and a ticket
// check waiting for a JWKS server that does not answer. Stop, Restart and Quit close the listener
// at once and wait for them off the main thread, whose loop keeps turning: only the main loop
// lets the requests go, so a teardown on the main thread would never end (a watchdog opens the
// gate after 20 s, and the expectations then fail).
TEST_F(AgentAppModelTest, StopRestartAndQuitKeepTheMainLoopTurningWhileRequestsHoldTheServer) {
  const std::string thumbprint = addSigningCertificate();
  test::TicketMinter minter("key-1");
  // Its key is published nowhere, so its ticket makes the agent ask the JWKS server.
  test::TicketMinter stranger("key-2");
  struct Case {
    const char* what;
    std::function<AsyncTask(AgentAppModel&)> operation;
    State after;
    bool listeningAfter;
  };
  const std::vector<Case> cases = {
      {"stop", [](AgentAppModel& m) { return m.stopServer(); }, State::stopped(), false},
      {"restart", [](AgentAppModel& m) { return m.restartServer(); }, State::running(), true},
      {"quit", [](AgentAppModel& m) { return m.shutdown(); }, State::stopped(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening this one gate frees both requests: the JWKS handler waits on it directly, and a
    // helper thread lifts the hold on the signing once it opens.
    Gate release;
    test::JWKSTestServer backend;
    backend.setHandler([&](const test::JWKSRecordedRequest&) {
      release.wait();
      return test::JWKSTestResponse::json(minter.jwks().dump(), std::string("max-age=600"));
    });
    // The signing's key comes from this backend's cache file, so the one fetch is the stranger's.
    const auto now = std::chrono::system_clock::now();
    JWKSDiskCacheStore(sandbox_ / "data" / "VelkorAgent" / JWKSDiskCacheStore::kFileName)
        .save(CachedJWKS{now, now + 1h, std::nullopt,
                         JWKSCodec::decodeDocument(minter.jwks().dump()), backend.url()});
    auto dependencies = this->dependencies(mock_.path());
    dependencies.configuration.ticketSecurity.jwksURL = backend.url();
    dependencies.configuration.ticketSecurity.allowsInsecureJWKS = true;
    auto model = makeModel(std::move(dependencies));
    ASSERT_TRUE(bootstrapped(*model));
    ASSERT_TRUE(model->bootstrapOutcome()->succeeded());
    log_.clear();

    mock_.holdSign(true);
    // Declared after the gate, the backend and the model, hence destroyed before them. When an
    // ASSERT leaves the test early, the gate opens and the threads are joined while those three
    // still exist.
    GatedThreads held{release, {}};
    // The hold is lifted from a thread of its own, so that it ends with the gate even when the
    // main thread is stuck in a teardown.
    held.threads.emplace_back([&] {
      release.wait();
      mock_.holdSign(false);
    });
    const std::string origin = minter.defaults().origin;
    const SignRequest sign = signRequest(minter, thumbprint);
    const std::string body = nlohmann::json{{"challenge_id", sign.challengeID},
                                            {"nonce", sign.nonce},
                                            {"purpose", sign.purpose},
                                            {"payload_hash", sign.payloadHash},
                                            {"certificate_id", sign.certificateThumbprint},
                                            {"pin", std::string(sign.pin.view())}}
                                 .dump();
    const std::string signTicket = minter.mint(now);
    const std::string strangerTicket = stranger.mint(now);
    held.threads.emplace_back([&] {
      // The client's timeout of 60 seconds is longer than the gate's 20, so the hold ends before
      // the client gives up and drops the request.
      test::HTTPSClient(tlsDirectory() / "root-ca.crt.pem", 60)
          .request("POST", url("/api/v1/sign"),
                   {{"Authorization", "Bearer " + signTicket}, {"Origin", origin}}, body);
    });
    // The signing has to be inside the module before the test goes on; otherwise the operation
    // below could begin while nothing holds the server yet.
    ASSERT_EQ(mock_.waitForSignsWaiting(1, 30000), 1);
    held.threads.emplace_back([&] {
      get("/api/v1/certificates",
          {{"Authorization", "Bearer " + strangerTicket}, {"Origin", origin}}, 60);
    });
    // A counted fetch shows that the second request has got as far as the JWKS server and is now
    // waiting for the answer that the gate holds back.
    ASSERT_TRUE(test::spinUntil([&] { return backend.fetchCount() == 1; }));

    states_.clear();
    AsyncTask operation = c.operation(*model);
    // Back at once with the listener closed; the teardown waits for the requests.
    EXPECT_FALSE(operation.isFinished());
    EXPECT_EQ(model->serverLifecycleState(), State::stopping());
    // The port is already free although the requests are still held, so closing the listener does
    // not wait for them.
    EXPECT_TRUE(portIsFree());

    // The main loop turns meanwhile: a timer's ticks arrive one after another.
    QTimer timer;
    int ticks = 0;
    auto lastTick = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestGap{};
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const auto tick = std::chrono::steady_clock::now();
      longestGap = std::max(longestGap, tick - lastTick);
      lastTick = tick;
      ++ticks;
    });
    timer.start(10ms);
    // Twenty ticks at 10 ms take about 0.2 s on a loop that turns, which leaves the 2 s limit
    // below ample room on a slow machine.
    ASSERT_TRUE(test::spinUntil([&] { return ticks >= 20; }));
    timer.stop();
    // A frozen loop shows the whole hold (the watchdog's 20 s) as one gap.
    EXPECT_LT(longestGap, 2s);
    EXPECT_FALSE(operation.isFinished());
    EXPECT_EQ(model->serverLifecycleState(), State::stopping());
    // With a limit of 0 this asks for the present count without waiting. It rules out that the
    // operation was pending for some reason other than the held request.
    EXPECT_EQ(mock_.waitForSignsWaiting(1, 0), 1) << "the signing is still held";
    EXPECT_FALSE(release.isOpen());

    release.open();
    ASSERT_TRUE(test::finish(operation));
    EXPECT_EQ(model->serverLifecycleState(), c.after);
    EXPECT_EQ(portIsFree(), !c.listeningAfter);
    ASSERT_FALSE(states_.empty());
    // Just the two ends are compared, because the cases differ in between: restart passes through
    // starting, while stop and quit do not.
    EXPECT_EQ(states_.front(), State::stopping());
    EXPECT_EQ(states_.back(), c.after);
    if (c.listeningAfter) {
      EXPECT_EQ(ping(), 200);
    }
    if (std::string(c.what) == "quit") {
      // The ordered shutdown: the module is finalised after the held signing ended.
      EXPECT_EQ(messages().back(), "PKCS#11 finalized");
      EXPECT_FALSE(mock_.initialized());
      EXPECT_TRUE(mock_.nothingLeaked());
    }
  }
}

// A quit while the bootstrap waits (in the hosts step, the trust step, or for the token behind a
// signing) ends the bootstrap without a verdict: no failure line, no listener started after it,
// and the module finalised after the bootstrap's last use of it.
TEST_F(AgentAppModelTest, AQuitDuringTheBootstrapEndsItQuietlyAndFinalisesTheModuleLast) {
  const std::string thumbprint = addSigningCertificate();
  test::TicketMinter minter;
  enum class At { hosts, trust, token };
  for (At at : {At::hosts, At::trust, At::token}) {
    SCOPED_TRACE(at == At::hosts ? "hosts" : at == At::trust ? "trust" : "token");
    log_.clear();
    // Two gates form a handshake. The first tells the test that the bootstrap has reached the
    // chosen step, the second lets that step continue.
    Gate entered;
    Gate release;
    auto dependencies = this->dependencies(mock_.path());
    auto pause = [&](bool here) {
      if (!here) return;
      entered.open();
      release.wait();
    };
    dependencies.startupSteps.hosts = [&, pause](const TrustEventLog&) { pause(at == At::hosts); };
    // The harness's own trust step is kept and runs inside the replacement, so its results still
    // reach the bootstrap; the pause comes after its work is done.
    auto trust = std::move(dependencies.startupSteps.trust);
    dependencies.startupSteps.trust = [&, pause, trust](const TrustEventLog& report) {
      auto results = trust(report);
      // Pauses here in the token case as well. That gives the test time to put a signing on the
      // token before the bootstrap comes to its module step.
      pause(at != At::hosts);
      return results;
    };
    auto model = makeModel(std::move(dependencies));
    int serversStarted = 0;
    QObject::connect(model.get(), &AgentAppModel::serverStarted, [&] { ++serversStarted; });
    // Holds no threads and is there for its destructor: if the test leaves early, the gate opens
    // and the paused step can end.
    GatedThreads paused{release, {}};
    Gate signingEnds;
    GatedThreads signing{signingEnds, {}};
    ASSERT_TRUE(test::spinUntil([&] { return entered.isOpen(); }));

    if (at == At::token) {
      // A signing holds the token; the bootstrap's module step queues behind it.
      mock_.holdSign(true);
      // This thread is ready before the signing begins, so the hold can be ended by opening
      // signingEnds, on an early exit as well as in the normal course.
      signing.threads.emplace_back([&] {
        signingEnds.wait();
        mock_.holdSign(false);
      });
      signing.threads.emplace_back([&] {
        try {
          model->token().sign(signRequest(minter, thumbprint));
        } catch (const std::exception&) {
          // Only its hold matters here.
        }
      });
      ASSERT_EQ(mock_.waitForSignsWaiting(1, 30000), 1);
      release.open();
      // The listener starts after the trust step and before the module is loaded. Once it is up,
      // what remains of the bootstrap needs the token, which the signing still occupies.
      ASSERT_TRUE(test::spinUntil([&] { return model->isServerRunning(); }));
    }

    AsyncTask quit = model->shutdown();
    if (at == At::token) {
      // The quit waits for the module step; the main loop still turns.
      for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      EXPECT_FALSE(quit.isFinished());
      EXPECT_TRUE(portIsFree()) << "the listener closed at once";
      // This has to precede the wait for the quit, which cannot end while the signing still holds
      // the token.
      signingEnds.open();
    }
    ASSERT_TRUE(test::finish(quit));
    // In the hosts and trust cases the quit has finished while the step was still paused. The
    // bootstrap resumes only now, into a model already shut down, and has to notice that instead
    // of starting a listener. In the token case the gate is open already and this changes nothing.
    release.open();
    ASSERT_TRUE(test::spinUntil([&] { return model->bootstrapTask()->isFinished(); }));
    // A few more turns for anything the bootstrap might still post.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    EXPECT_EQ(loggedWithPrefix("Agent bootstrap failed"), 0);
    EXPECT_EQ(loggedWithPrefix("HTTPS server start failed"), 0);
    EXPECT_FALSE(model->bootstrapOutcome().has_value());
    EXPECT_EQ(model->serverLifecycleState(), State::stopped());
    EXPECT_FALSE(model->isServerRunning());
    EXPECT_TRUE(portIsFree());
    // In the token case the server was up before the quit, hence one start. In the other two the
    // quit came before the listener's turn, so there must be none.
    EXPECT_EQ(serversStarted, at == At::token ? 1 : 0);
    EXPECT_FALSE(model->runtime().isReady());
    EXPECT_FALSE(mock_.initialized());
    EXPECT_TRUE(mock_.nothingLeaked());
    EXPECT_EQ(logged("PKCS#11 finalized"), 1);
    EXPECT_EQ(messages().back(), "PKCS#11 finalized");
  }
}

TEST_F(AgentAppModelTest, UptimeCountsWholeSecondsOnlyWhileRunning) {
  auto model = makeModel();
  EXPECT_EQ(model->serverUptimeSeconds(), 0);
  ASSERT_TRUE(bootstrapped(*model));
  // 90.7 seconds count as 90: the fraction is cut off, not rounded up to 91.
  clock_.advance(90700ms);
  EXPECT_EQ(model->serverUptimeSeconds(), 90);
  ASSERT_TRUE(test::finish(model->restartServer()));
  EXPECT_EQ(model->serverUptimeSeconds(), 0) << "counts from the last start";
  clock_.advance(2s);
  EXPECT_EQ(model->serverUptimeSeconds(), 2);
  ASSERT_TRUE(test::finish(model->stopServer()));
  clock_.advance(10s);
  // Zero rather than the 2 seconds reached before the stop or the 12 that would have passed by
  // now; a stopped server keeps no old reading.
  EXPECT_EQ(model->serverUptimeSeconds(), 0);
}

TEST_F(AgentAppModelTest, CopyableValuesFollowTheTLSIdentityAndTheUIsActionsAreLogged) {
  using Value = AgentAppModel::CopyableValue;
  auto model = makeModel();
  // Before the bootstrap has run there is neither a TLS identity nor a root CA file.
  EXPECT_EQ(model->copyableText(Value::spkiPin), std::optional<std::string>("\u2014"));
  EXPECT_EQ(model->copyableText(Value::rootCAPath), std::nullopt);
  EXPECT_EQ(model->localRootCAPath(), std::nullopt);

  ASSERT_TRUE(bootstrapped(*model));
  const auto root = tlsDirectory() / "root-ca.crt.pem";
  EXPECT_EQ(model->copyableText(Value::agentURL), model->serverBaseURL());
  EXPECT_EQ(model->copyableText(Value::spkiPin), model->certificateStore()->spkiSHA256Hex);
  // SHA-256 yields 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(model->certificateStore()->spkiSHA256Hex.size(), 64u);
  EXPECT_EQ(model->copyableText(Value::rootCAPath), root.string());
  EXPECT_EQ(model->localRootCAPath(), root);

  struct Note {
    std::function<void()> call;
    const char* line;
    AgentLogLevel level;
  };
  for (const Note& note : {
           Note{[&] { model->noteCopied(Value::agentURL); }, "Agent URL copied to clipboard",
                AgentLogLevel::info},
           Note{[&] { model->noteCopied(Value::spkiPin); }, "TLS SPKI hash copied to clipboard",
                AgentLogLevel::info},
           Note{[&] { model->noteCopied(Value::rootCAPath); },
                "Local Root CA path copied to clipboard", AgentLogLevel::info},
           Note{[&] { model->noteLocalRootCARevealed(); },
                "Revealed Local Root CA in the file manager", AgentLogLevel::info},
           Note{[&] { model->noteLocalRootCAMissing(); }, "Local Root CA file not found",
                AgentLogLevel::warning},
       }) {
    // Counting before and after the call ties the line to this call; the bootstrap or an earlier
    // note cannot have written it.
    EXPECT_EQ(logged(note.line), 0) << note.line;
    note.call();
    EXPECT_EQ(logged(note.line), 1) << note.line;
    EXPECT_EQ(levelOf(note.line), note.level) << note.line;
  }
}

// The running instance's guard wired to the model as the agent wires them; a second launch asks
// over the guard's socket.
TEST_F(AgentAppModelTest, ASecondLaunchOpensTheDashboardOfTheRunningInstance) {
  auto model = makeModel();
  const auto folder = sandbox_ / "instance";
  AgentSingleInstanceGuard running(log_, folder);
  ASSERT_TRUE(running.acquireOrNotifyExistingInstance());
  // The model is the receiver, so Qt cuts the connection when the model is destroyed. The last
  // part of this test relies on that.
  QObject::connect(&running, &AgentSingleInstanceGuard::activationRequested, model.get(),
                   &AgentAppModel::activateFromSecondLaunch);

  // A separate log, as a second process would have, keeps the second guard's lines out of the log
  // whose entry is checked below.
  AgentEventLog secondLog;
  AgentSingleInstanceGuard second(secondLog, folder);
  EXPECT_FALSE(second.acquireOrNotifyExistingInstance());
  ASSERT_TRUE(test::spinUntil([&] { return dashboardRequests_ == 1; }));
  EXPECT_EQ(levelOf("Existing Agent instance activated from second launch"), AgentLogLevel::info);

  // A launch after the model has gone reaches nothing.
  QSignalSpy activations(&running, &AgentSingleInstanceGuard::activationRequested);
  model.reset();
  AgentEventLog thirdLog;
  AgentSingleInstanceGuard third(thirdLog, folder);
  EXPECT_FALSE(third.acquireOrNotifyExistingInstance());
  ASSERT_TRUE(activations.wait());
  EXPECT_EQ(dashboardRequests_, 1);
}

TEST_F(AgentAppModelTest, TheDashboardIsAskedForAutomaticallyOnlyAfterASuccessfulBootstrap) {
  for (bool portTaken : {true, false}) {
    SCOPED_TRACE(portTaken ? "port taken" : "port free");
    dashboardRequests_ = 0;
    test::PortHolder holder(port_);
    // Giving the port up at once turns the same setup into the run that succeeds.
    if (!portTaken) holder.release();
    auto dependencies = this->dependencies(mock_.path());
    // Switched on in both runs, so the outcome of the bootstrap is all that decides whether the
    // dashboard is asked for.
    dependencies.autoOpenDashboard = true;
    auto model = makeModel(std::move(dependencies));
    ASSERT_TRUE(bootstrapped(*model));
    EXPECT_EQ(model->bootstrapOutcome()->succeeded(), !portTaken);
    EXPECT_EQ(dashboardRequests_, portTaken ? 0 : 1);
  }
}

TEST_F(AgentAppModelTest, AFailingTrustStepFailsTheBootstrapWithItsDescription) {
  auto dependencies = this->dependencies(mock_.path());
  dependencies.startupSteps.trust = [](const TrustEventLog&) -> std::vector<TrustStoreResult> {
    throw std::runtime_error("root CA unreadable");
  };
  auto model = makeModel(std::move(dependencies));
  ASSERT_TRUE(bootstrapped(*model));
  EXPECT_EQ(model->serverLifecycleState(), State::error("root CA unreadable"));
  EXPECT_FALSE(model->isServerRunning());
  EXPECT_FALSE(model->certificateStore().has_value());
  // The server certificate is made after the trust step, so a failure there must leave neither a
  // loaded store nor a file on disk.
  EXPECT_FALSE(std::filesystem::exists(tlsDirectory() / "agent.crt.pem"));
}

TEST_F(AgentAppModelTest, JWKSEventsFromARequestThreadReachTheLogOnTheMainThread) {
  test::TicketMinter minter("key-1");
  struct Case {
    test::JWKSTestResponse answer;
    std::string linePrefix;
    AgentLogLevel level;
  };
  const std::vector<Case> cases = {
      {test::JWKSTestResponse::json(minter.jwks().dump(), std::string("max-age=600")),
       "JWKS fetched", AgentLogLevel::success},
      {test::JWKSTestResponse::withStatus(500), "JWKS refresh failed: ", AgentLogLevel::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linePrefix);
    // The first case may leave its fetched keys in this file. With them at hand the second case
    // might find its key without a fetch, and no failure would be reported.
    std::filesystem::remove(sandbox_ / "data" / "VelkorAgent" / "jwks-cache.json");
    test::JWKSTestServer backend;
    backend.setDefaultResponse(c.answer);
    auto dependencies = this->dependencies(mock_.path());
    dependencies.configuration.ticketSecurity.jwksURL = backend.url();
    dependencies.configuration.ticketSecurity.allowsInsecureJWKS = true;
    auto model = makeModel(std::move(dependencies));
    ASSERT_TRUE(bootstrapped(*model));
    log_.clear();

    std::thread request([&] {
      // Whether the ticket is accepted is not looked at; the check is made from another thread
      // solely for the fetch it causes.
      const auto now = std::chrono::system_clock::now();
      model->ticketSecurity().verifyProtectedRequest("Bearer " + minter.mint(now),
                                                     minter.defaults().origin, "sign", now);
    });
    // Joining blocks the main thread without turning its event loop. An event handed over by the
    // request thread is thus still queued when the log is inspected, and it appears once spinUntil
    // lets the loop run.
    request.join();
    EXPECT_TRUE(log_.entries().empty()) << "the line waits for the main loop";
    ASSERT_TRUE(test::spinUntil([&] { return !log_.entries().empty(); }));
    const auto& entry = log_.entries().front();
    EXPECT_EQ(entry.message.rfind(c.linePrefix, 0), 0u) << entry.message;
    EXPECT_EQ(entry.level, c.level);
  }
}

TEST(AgentServerLifecycleStateTest, EqualityComparesTheCaseAndTheErrorMessage) {
  EXPECT_EQ(State::error("a"), State::error("a"));
  EXPECT_NE(State::error("a"), State::error("b"));
  EXPECT_NE(State::running(), State::stopped());
  EXPECT_NE(State::starting(), State::stopping());
  // Even an empty message keeps the error case distinct; the comparison must look at the case and
  // not at the text alone.
  EXPECT_NE(State::error(""), State::stopped());
}

TEST(AgentServerLifecycleStateTest, TrayStatusFollowsTheState) {
  struct Case {
    State state;
    bool tokenPresent;
    AgentTrayStatus expected;
  };
  // The token flag makes a difference while the server runs and nowhere else. The stopped,
  // starting and error rows pass true and still expect a status without a token part.
  const std::vector<Case> cases = {
      {State::running(), true, AgentTrayStatus::running(true)},
      {State::running(), false, AgentTrayStatus::running(false)},
      {State::stopped(), true, AgentTrayStatus::stopped()},
      {State::starting(), true, AgentTrayStatus::transitioning()},
      {State::stopping(), false, AgentTrayStatus::transitioning()},
      {State::error("x"), true, AgentTrayStatus::error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentTrayStatus::from(c.state, c.tokenPresent), c.expected)
        << static_cast<int>(c.state.kind());
  }
}

}  // namespace
}  // namespace velkor
