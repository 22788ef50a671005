// The dashboard's view model on a real event loop, driving the real application model: each
// action's operation message, the fields it leaves, the notifications it posts (received by a
// notification daemon on a private session bus) and what reaches the event log, against the mock
// PKCS#11 module and a SoftHSM token.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppModelHarness.h"
#include "PrivateSessionBus.h"
#include "app/DashboardViewModel.h"
#include "app/TokenViewModel.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"
#include "demo/CertificateMinting.h"
#include "fixtures/PortHolder.h"
#include "fixtures/SoftHSMToken.h"
#include "fixtures/TokenTestSupport.h"

namespace velkor {

// Readable failure output for the message checks.
void PrintTo(const OperationMessage& message, std::ostream* out) {
  // The enumerator's value is the index, so the names must stand in the declaration order of
  // OperationMessageStyle. A new enumerator needs a new name here, or the lookup reads past the
  // end of the array.
  static const char* const styles[] = {"success", "failure", "info"};
  *out << "{\"" << message.text << "\", " << styles[static_cast<int>(message.style)] << "}";
}

void PrintTo(const PINTestOutcome& outcome, std::ostream* out) {
  // Indexed by the value of kind(), under the same rule: the order has to match the enumerators of
  // PINTestOutcome::Case.
  static const char* const kinds[] = {"success", "failure", "idle"};
  *out << kinds[static_cast<int>(outcome.kind())] << "(\"" << outcome.text() << "\")";
}

namespace {

using Event = AgentNotificationEvent;
using State = AgentServerLifecycleState;
using Style = OperationMessageStyle;

// `key` picks one of the shared RSA keys, so certificates on the same token can be given different
// key pairs, as Alpha (key 0) and Beta (key 1) are in the reload test.
std::vector<std::uint8_t> certificateDER(const std::string& commonName, std::size_t key = 0) {
  return CertificateMinting::mintCertificate(test::signingProfile(commonName),
                                             test::sharedRSAKey(key), test::sharedECKey());
}

OperationMessage message(std::string text, Style style) {
  return OperationMessage{std::move(text), style};
}

// Fixture for the tests below. The view model's signals are recorded into vectors, so a test can
// check the whole sequence of values and not just the last one. Notifications take the real route
// over the private bus to `daemon_` and are read back through deliveredBodies().
class DashboardViewModelTest : public test::AppModelHarness {
 protected:
  // Builds the model on `modulePath` (the mock module when empty), waits for its bootstrap, and
  // makes the view model over it with a notification service that reaches `daemon_`.
  void open(const std::string& modulePath = "") {
    // Replaces any earlier model. A test that calls open() a second time has to destroy the view
    // model first, because that one was built on the old model.
    model_ = makeModel(dependencies(modulePath.empty() ? mock_.path() : modulePath));
    // The fatal assertions need a function that returns void, which is why open() returns nothing
    // and leaves its results in the fields.
    ASSERT_TRUE(bootstrapped(*model_));
    viewModel_ = std::make_unique<DashboardViewModel>(*model_, log_, settings_, delivered_);
    // Only messages that hold a value are recorded, so a change to no message would leave no entry
    // in `shown_`.
    QObject::connect(viewModel_.get(), &DashboardViewModel::operationMessageChanged, [this] {
      if (viewModel_->operationMessage()) shown_.push_back(*viewModel_->operationMessage());
    });
    QObject::connect(viewModel_.get(), &DashboardViewModel::isTestingPINChanged,
                     [this] { testingFlags_.push_back(viewModel_->isTestingPIN()); });
    // TokenViewModel has one general signal for its changes, so the handler stores a value only
    // when isSigning() differs from the last one stored. With nothing stored the last value counts
    // as false: readings of false, true, true, false leave {true, false}. Clear `signingFlags_`
    // only while no signing runs, or the next signal stores true again.
    QObject::connect(&token(), &TokenViewModel::changed, [this] {
      const bool last = signingFlags_.empty() ? false : signingFlags_.back();
      if (token().isSigning() != last) signingFlags_.push_back(token().isSigning());
    });
  }

  TokenViewModel& token() { return model_->viewModel(); }
  PKCS11Manager& manager() { return model_->token(); }

  // The bodies of the notifications the view model's service delivered since the last call, in
  // posting order. A final event that always passes the switches marks the end of the stream.
  std::vector<std::string> deliveredBodies() {
    // Both switches are left changed after the call. A test that depends on them has to set them
    // again before its next action, as the last test does for each row.
    settings_.setEnabled(true);
    settings_.setErrorsOnly(false);
    delivered_.post(Event::agentStopped());
    // Delivery over the bus is asynchronous, so the event loop has to run until the marker
    // arrives. The size check is needed because the marker of the previous call may still be the
    // last entry; without it a second call could return before its own marker came.
    EXPECT_TRUE(test::spinUntil([&] {
      return daemon_.received().size() > seen_ &&
             daemon_.received().back().body == "Velkor Agent durduruldu.";
    }));
    std::vector<std::string> bodies;
    // Stops one short of the end to leave the marker out. With `seen_` at 3 and 6 notifications
    // received, the bodies at 3 and 4 are returned and 5 is the marker.
    for (std::size_t index = seen_; index + 1 < daemon_.received().size(); ++index) {
      bodies.push_back(daemon_.received()[index].body.toStdString());
    }
    // Counts the marker as seen too, so the next call starts after it.
    seen_ = daemon_.received().size();
    return bodies;
  }

  // No line of the event log contains `secret`.
  ::testing::AssertionResult neverLogged(const std::string& secret) const {
    // This is a substring search over the whole log, so the secret should be text that cannot turn
    // up there for another reason, such as "wrong-pin-7391".
    for (const auto& line : messages()) {
      if (line.find(secret) != std::string::npos) {
        return ::testing::AssertionFailure() << "logged: " << line;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Runs an operation that is expected to throw and returns the exception's text. If it returns
  // normally, the test is marked as failed and the result is an empty string.
  std::string descriptionOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const std::exception& error) {
      return error.what();
    }
    // A non-fatal failure, because a fatal one cannot be used in a function that returns a value.
    ADD_FAILURE() << "operation did not fail";
    return {};
  }

  // The order of these members matters. The bus has to exist before the daemon and the service
  // connect to it, and destruction runs in reverse: the view model goes before the model and the
  // service it was built on, and the bus goes last.
  test::PrivateSessionBus bus_;
  test::RecordingNotificationServer daemon_{bus_.connect()};
  NotificationService delivered_{log_, settings_, bus_.connect()};
  // How many of the daemon's notifications have already been consumed, end markers included.
  std::size_t seen_ = 0;
  std::unique_ptr<AgentAppModel> model_;
  std::unique_ptr<DashboardViewModel> viewModel_;
  // The messages in the order they were shown, since the start or the last clear(). Comparing the
  // whole vector also proves that no other message appeared in between.
  std::vector<OperationMessage> shown_;
  // The values of isTestingPIN() at each of its change signals. One complete PIN test leaves
  // {true, false}.
  std::vector<bool> testingFlags_;
  std::vector<bool> signingFlags_;
};

TEST_F(DashboardViewModelTest, StartsEmptyAndSharesTheModelsTokenViewModel) {
  open();
  // Addresses are compared, not values: the view model must hand out the very objects it was
  // given, so that a change made through one is seen through the other.
  EXPECT_EQ(&viewModel_->tokenViewModel(), &model_->viewModel());
  EXPECT_EQ(&viewModel_->eventLog(), &log_);
  EXPECT_EQ(&viewModel_->notificationSettings(), &settings_);
  EXPECT_TRUE(viewModel_->pinTestInput().isEmpty());
  EXPECT_TRUE(viewModel_->signPINInput().isEmpty());
  EXPECT_EQ(viewModel_->pinTestOutcome(), PINTestOutcome::idle());
  EXPECT_FALSE(viewModel_->isTestingPIN());
  // The bootstrap is over and the mock token is present, yet the snapshot is still empty: it is
  // filled by a refresh, not by building the view model.
  EXPECT_EQ(viewModel_->tokenSnapshot(), TokenSnapshot{});
  EXPECT_EQ(viewModel_->tokenSnapshot().status, TokenSnapshot::Status::absent);
  EXPECT_FALSE(viewModel_->operationMessage().has_value());
}

TEST_F(DashboardViewModelTest, AnEqualValueDoesNotNotify) {
  open();
  QSignalSpy changed(viewModel_.get(), &DashboardViewModel::changed);
  QSignalSpy pinChanged(viewModel_.get(), &DashboardViewModel::pinTestInputChanged);
  QSignalSpy signPINChanged(viewModel_.get(), &DashboardViewModel::signPINInputChanged);
  QSignalSpy messageChanged(viewModel_.get(), &DashboardViewModel::operationMessageChanged);
  QSignalSpy snapshotChanged(viewModel_.get(), &DashboardViewModel::tokenSnapshotChanged);

  // The fields start empty, so setting an empty string is already an equal value and must stay
  // silent.
  viewModel_->setPinTestInput(QString());
  viewModel_->setSignPINInput(QString());
  EXPECT_EQ(changed.count(), 0);
  viewModel_->setPinTestInput(QStringLiteral("12"));
  viewModel_->setPinTestInput(QStringLiteral("12"));
  viewModel_->setSignPINInput(QStringLiteral("34"));
  viewModel_->setSignPINInput(QStringLiteral("34"));
  EXPECT_EQ(pinChanged.count(), 1);
  EXPECT_EQ(signPINChanged.count(), 1);
  // Six setter calls were made. Two set the empty field to empty and two repeated the value
  // already there, which leaves one change for each field.
  EXPECT_EQ(changed.count(), 2);

  // Two readings of the same token give the same snapshot: only the first one is news.
  ASSERT_TRUE(test::finish(viewModel_->refreshTokenSnapshot()));
  ASSERT_TRUE(test::finish(viewModel_->refreshTokenSnapshot()));
  EXPECT_EQ(snapshotChanged.count(), 1);
  EXPECT_EQ(viewModel_->tokenSnapshot().label, "Card A");

  // Stopping twice ends in the same state, so the same message, told once.
  ASSERT_TRUE(test::finish(viewModel_->stopServer()));
  // The second stop still runs through to its message, but the message equals the one already
  // shown, so the count below stays at 1.
  ASSERT_TRUE(test::finish(viewModel_->stopServer()));
  EXPECT_EQ(messageChanged.count(), 1);
  EXPECT_EQ(viewModel_->operationMessage(), message("HTTPS sunucusu durduruldu.", Style::info));
}

// The model is built once for all rows, so each row starts from the token state the previous one
// left, and the two counters are running totals. The rows cannot be reordered without changing
// those numbers.
TEST_F(DashboardViewModelTest, RefreshTokenReportsPresenceAndReadsTheSnapshot) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    OperationMessage expected;
    bool present;
    // Announced by the model so far (presence changes are its notifications, not the view
    // model's).
    int removedSoFar;
    // Stays 0 in the first row: a token that was already there at the start is not announced as
    // detected. It becomes 1 only when the token returns after a removal.
    int detectedSoFar;
  };
  const std::vector<Case> cases = {
      {"token present", [] {}, message("Token durumu güncellendi — token mevcut.", Style::success),
       true, 0, 0},
      {"token removed",
       [this] {
         // Slot 1 stays in the list but has no token in it, which is how a card pulled from its
         // reader looks.
         mock_.setSlots({{1, false}});
       },
       message("Token durumu güncellendi — token bulunamadı.", Style::info), false, 1, 0},
      {"still absent", [] {}, message("Token durumu güncellendi — token bulunamadı.", Style::info),
       false, 1, 0},
      {"token back",
       [this] {
         mock_.setSlots({{1, true}});
       },
       message("Token durumu güncellendi — token mevcut.", Style::success), true, 1, 1},
  };
  // The table is built before the model exists. That works because the lambdas run only inside the
  // loop, after open().
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ASSERT_TRUE(test::finish(viewModel_->refreshToken()));
    EXPECT_EQ(viewModel_->operationMessage(), c.expected);
    EXPECT_EQ(token().status().tokenPresent, c.present);
    // refreshToken() updates the snapshot as well as the status, so no separate
    // refreshTokenSnapshot() is needed here.
    const TokenSnapshot& snapshot = viewModel_->tokenSnapshot();
    if (c.present) {
      EXPECT_EQ(snapshot.status, TokenSnapshot::Status::present);
      EXPECT_EQ(snapshot.label, "Card A");
      EXPECT_EQ(snapshot.manufacturer, "Maker");
      EXPECT_EQ(snapshot.model, "Model");
      EXPECT_EQ(snapshot.serial, "0001");
      EXPECT_EQ(snapshot.slotID, std::optional<std::uint64_t>(1));
      EXPECT_TRUE(snapshot.loginRequired);
    } else {
      EXPECT_EQ(snapshot.status, TokenSnapshot::Status::absent);
      EXPECT_EQ(snapshot.label, "");
    }
    // The "still absent" row keeps this at 1: reading the same absence again is not a second
    // removal.
    EXPECT_EQ(posted(Event::tokenRemoved()), c.removedSoFar);
    EXPECT_EQ(posted(Event::tokenDetected("Card A")), c.detectedSoFar);
    EXPECT_EQ(deliveredBodies(), std::vector<std::string>{});
  }
}

TEST_F(DashboardViewModelTest, ASnapshotThatCannotBeReadIsTheEmptySnapshot) {
  open();
  ASSERT_TRUE(test::finish(viewModel_->refreshTokenSnapshot()));
  // Makes sure there is a filled snapshot to lose. Otherwise the final comparison would also pass
  // if the failed reading had done nothing at all.
  ASSERT_EQ(viewModel_->tokenSnapshot().label, "Card A");
  // The slot still holds a token and only its details cannot be read. The result must be the empty
  // snapshot, with no label left over from the earlier reading.
  mock_.failCall("C_GetTokenInfo", CKR_DEVICE_ERROR);
  ASSERT_TRUE(test::finish(viewModel_->refreshTokenSnapshot()));
  EXPECT_EQ(viewModel_->tokenSnapshot(), TokenSnapshot{});
}

TEST_F(DashboardViewModelTest, ReloadCertificatesMessagesFollowTheListing) {
  // Only an expired certificate at first: nothing can be listed without a PIN.
  mock_.addCertificate(
      {0x09}, "Old",
      CertificateMinting::mintCertificate(test::expiredProfile("Old"), test::sharedRSAKey(2),
                                          test::sharedECKey()));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    OperationMessage expected;
    std::size_t certificates;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      // The manager reports an empty listing as a failed one, so the user is pointed to the PIN
      // test here too.
      {"nothing listable",
       [] {},
       message("Sertifikalar PIN gerektiriyor. PIN Test bölümünü kullanın.", Style::info),
       0,
       {}},
      {"two listed",
       [this] {
         // The token now holds three certificates with the expired one from the start, but the
         // expected count is 2, because the expired one is not listed.
         mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha", 0));
         mock_.addCertificate({0x02}, "Beta", certificateDER("Beta", 1));
       },
       message("2 sertifika yüklendi.", Style::success),
       2,
       {"Sertifikalar yüklendi: 2"}},
      {"listing fails",
       [this] { mock_.failCall("C_FindObjectsInit", CKR_DEVICE_ERROR); },
       message("Sertifikalar PIN gerektiriyor. PIN Test bölümünü kullanın.", Style::info),
       0,
       {}},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Cleared for each row, so the comparison below demands exactly one message from this reload.
    shown_.clear();
    ASSERT_TRUE(test::finish(viewModel_->reloadCertificates()));
    EXPECT_EQ(shown_, std::vector<OperationMessage>{c.expected});
    // In the last row this falls from 2 to 0: a failed listing drops the certificates of the
    // earlier one instead of keeping them.
    EXPECT_EQ(token().certificates().size(), c.certificates);
    EXPECT_EQ(token().certificatesRequirePIN(), c.certificates == 0);
    EXPECT_EQ(deliveredBodies(), c.bodies);
  }
}

TEST_F(DashboardViewModelTest, ServerActionsTakeTheirMessageFromTheResultingState) {
  open();
  // The bootstrap has already started the server, which is why the first row can test a start that
  // is ignored.
  ASSERT_EQ(model_->serverLifecycleState(), State::running());
  // Lives outside the table because the port has to stay taken over several rows: one row binds
  // it, the next two run into it, and the last one releases it.
  std::optional<test::PortHolder> holder;
  const std::string taken = "Port " + std::to_string(port_) +
                            " is already in use. Velkor Agent may already be running on this "
                            "computer.";
  struct Case {
    const char* what;
    std::function<AsyncTask()> action;
    State after;
    std::optional<OperationMessage> expected;
  };
  const std::vector<Case> cases = {
      {"start while running: ignored, still the running message",
       [&] { return viewModel_->startServer(); }, State::running(),
       message("HTTPS sunucusu başlatıldı.", Style::success)},
      {"restart while running", [&] { return viewModel_->restartServer(); }, State::running(),
       message("HTTPS sunucusu yeniden başlatıldı.", Style::success)},
      {"stop", [&] { return viewModel_->stopServer(); }, State::stopped(),
       message("HTTPS sunucusu durduruldu.", Style::info)},
      {"stop while stopped: ignored, still the stopped message",
       [&] { return viewModel_->stopServer(); }, State::stopped(),
       message("HTTPS sunucusu durduruldu.", Style::info)},
      {"restart while stopped: the stopped message is left",
       [&] {
         shown_.clear();
         return viewModel_->restartServer();
       },
       State::running(), message("HTTPS sunucusu yeniden başlatıldı.", Style::success)},
      {"stop, then start on a taken port",
       [&] {
         // Stopped through the model, so the view model's message is left alone. The stop has to
         // come first: the server must give up the port before the holder can bind it, and a start
         // while running would be ignored.
         EXPECT_TRUE(test::finish(model_->stopServer()));
         holder.emplace(port_);
         EXPECT_TRUE(holder->bound());
         return viewModel_->startServer();
       },
       State::error(taken), message("Sunucu başlatılamadı: " + taken, Style::failure)},
      {"restart on a taken port", [&] { return viewModel_->restartServer(); }, State::error(taken),
       message("Yeniden başlatma başarısız: " + taken, Style::failure)},
      {"stop in the error state: ignored, the error is reported as the stop's",
       [&] { return viewModel_->stopServer(); }, State::error(taken),
       message("Sunucu durdurulamadı: " + taken, Style::failure)},
      {"start once the port is free",
       [&] {
         // Releases the port before the start, so the server can leave the error state.
         holder.reset();
         return viewModel_->startServer();
       },
       State::running(), message("HTTPS sunucusu başlatıldı.", Style::success)},
  };
  // The rows form one sequence, each beginning in the state the previous one ended in. The message
  // is chosen by that resulting state, so an ignored action still reports the state it finds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::finish(c.action()));
    EXPECT_EQ(model_->serverLifecycleState(), c.after);
    EXPECT_EQ(viewModel_->operationMessage(), c.expected);
  }
}

TEST_F(DashboardViewModelTest, AnActionIgnoredDuringATransitionLeavesTheMessageUnchanged) {
  open();
  ASSERT_TRUE(test::finish(viewModel_->stopServer()));
  const auto before = viewModel_->operationMessage();
  ASSERT_EQ(before, message("HTTPS sunucusu durduruldu.", Style::info));

  // The model's start waits on its background work; meanwhile the state is `starting`, which
  // none of the three actions has a message for.
  AsyncTask start = model_->startServer();
  // The event loop has not run since the start was called, so the model is still in the
  // transition. Nothing that spins the loop may be put between here and the three calls below.
  ASSERT_EQ(model_->serverLifecycleState(), State::starting());
  // Drops the message of the first stop, so that `shown_` holds only what the ignored actions
  // might add.
  shown_.clear();
  std::vector<AsyncTask> ignored = {viewModel_->stopServer(), viewModel_->restartServer(),
                                    viewModel_->startServer()};
  // The tasks are finished without the loop having run, so each action returned at once instead of
  // queueing behind the start.
  for (const auto& task : ignored) EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(viewModel_->operationMessage(), before);
  EXPECT_TRUE(shown_.empty());
  // Lets the pending start complete. That it ends in the running state also shows that the ignored
  // stop and restart left nothing behind to take effect later.
  ASSERT_TRUE(test::finish(start));
  EXPECT_EQ(model_->serverLifecycleState(), State::running());
}

TEST_F(DashboardViewModelTest, PINTestFailuresByError) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string pin;
    // Empty: the error's own description.
    std::string outcome;
    std::string body;
    OperationMessage expected;
    bool snapshotLocked;
  };
  const std::vector<Case> cases = {
      {"wrong PIN", [] {}, "wrong-pin-7391", "Incorrect PIN", "PIN testi başarısız: Yanlış PIN",
       message("PIN testi başarısız — yanlış PIN.", Style::failure), false},
      {"locked token",
       [this] {
         mock_.setTokenInfo(
             test::MockPKCS11::makeTokenInfo("Card A", "Maker", "Model", "0001",
                                             CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                                                 CKF_LOGIN_REQUIRED | CKF_USER_PIN_LOCKED));
       },
       "locked-pin-2468", "Token PIN is locked", "PIN testi başarısız: Token kilitli",
       message("PIN testi başarısız — token kilitli.", Style::failure), true},
      {"session cannot be opened", [this] { mock_.failCall("C_OpenSession", CKR_DEVICE_ERROR); },
       "any-pin-1357", "", "PIN testi başarısız: Bağlantı hatası",
       message("PIN testi başarısız.", Style::failure), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh mock and a fresh model. The reset removes what the previous row
    // arranged, and the token info is then set again without the locked flag.
    mock_.reset();
    mock_.setTokenInfo(test::MockPKCS11::makeTokenInfo(
        "Card A", "Maker", "Model", "0001",
        CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED));
    // The view model has to go first, since it was built on the model destroyed in the next line.
    viewModel_.reset();
    model_.reset();
    // The recording vectors belong to the fixture and outlive the view model, so values from the
    // previous row have to be removed by hand.
    testingFlags_.clear();
    open();
    // Arranged after open(), so the bootstrap meets a working token and the fault is there only
    // for the PIN test.
    c.arrange();

    // The event log is not emptied between rows, so the check further down is for one more event
    // than before and not for a fixed total.
    const int failedBefore = posted(Event::pinTestFailed(""));
    viewModel_->setPinTestInput(QString::fromStdString(c.pin));
    // The task is kept rather than finished at once, so that the state in the middle of the test
    // can be checked before the event loop runs.
    AsyncTask task = viewModel_->testPIN();
    // Taken at once: the field is empty while the token works.
    EXPECT_TRUE(viewModel_->pinTestInput().isEmpty());
    EXPECT_TRUE(viewModel_->isTestingPIN());
    EXPECT_FALSE(viewModel_->canTestPIN());
    ASSERT_TRUE(test::finish(task));

    // For a row without a fixed text, the same failure is provoked directly on the manager and its
    // description is the expected value. This relies on the failure set on the mock still being in
    // force for a second call.
    const std::string outcome =
        c.outcome.empty() ? descriptionOf([&] { manager().readCertificates(c.pin); }) : c.outcome;
    EXPECT_EQ(viewModel_->pinTestOutcome(), PINTestOutcome::failure(outcome));
    EXPECT_EQ(viewModel_->operationMessage(), c.expected);
    EXPECT_EQ(testingFlags_, (std::vector<bool>{true, false}));
    EXPECT_EQ(deliveredBodies(), std::vector<std::string>{c.body});
    EXPECT_EQ(posted(Event::pinTestFailed("")), failedBefore + 1);
    EXPECT_EQ(levelOf("PIN test failed"), AgentLogLevel::error);
    // The locked flag was set only after open(), so a true value here must come from a reading
    // made during the PIN test: the snapshot is refreshed after a failed test too.
    EXPECT_EQ(viewModel_->tokenSnapshot().pinLocked, c.snapshotLocked);
    EXPECT_TRUE(viewModel_->pinTestInput().isEmpty());
    EXPECT_TRUE(neverLogged(c.pin));
    // A failed test must not leave a session open or the token logged in.
    EXPECT_EQ(mock_.openSessions(), 0);
    EXPECT_FALSE(mock_.loggedIn());
  }
}

TEST_F(DashboardViewModelTest, AnEmptyPINIsRefusedWithoutTouchingTheToken) {
  open();
  // Forgets the calls made while the model started, so the empty log expected below speaks only
  // for the refused test.
  mock_.clearCallLog();
  QSignalSpy testing(viewModel_.get(), &DashboardViewModel::isTestingPINChanged);
  EXPECT_FALSE(viewModel_->canTestPIN());
  AsyncTask task = viewModel_->testPIN();
  // The refusal is decided before anything asynchronous starts, so the task comes back already
  // finished.
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(viewModel_->pinTestOutcome(), PINTestOutcome::failure("PIN is required"));
  EXPECT_EQ(viewModel_->operationMessage(), message("PIN girilmedi.", Style::failure));
  // The flag is not even raised briefly, so a view bound to it would not flicker.
  EXPECT_EQ(testing.count(), 0);
  EXPECT_EQ(mock_.callLog(), std::vector<std::string>{});
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{});
  EXPECT_EQ(posted(Event::pinTestFailed("")), 0);
}

TEST_F(DashboardViewModelTest, ANewPINTestClearsTheLastOutcomeWhileItRuns) {
  open();
  viewModel_->setPinTestInput(QStringLiteral("bad"));
  ASSERT_TRUE(test::finish(viewModel_->testPIN()));
  ASSERT_EQ(viewModel_->pinTestOutcome().kind(), PINTestOutcome::Case::failure);

  // Connected only after the failed test, so the vector holds the changes of the second test
  // alone. The idle value has to come first; without the clearing, the old failure would stay
  // visible until the new result replaced it.
  std::vector<PINTestOutcome> outcomes;
  QObject::connect(viewModel_.get(), &DashboardViewModel::pinTestOutcomeChanged,
                   [&] { outcomes.push_back(viewModel_->pinTestOutcome()); });
  viewModel_->setPinTestInput(QStringLiteral("1234"));
  ASSERT_TRUE(test::finish(viewModel_->testPIN()));
  EXPECT_EQ(outcomes, (std::vector<PINTestOutcome>{
                          PINTestOutcome::idle(),
                          PINTestOutcome::success("PIN accepted — token login successful")}));
}

// Runs the same checks against a real PKCS#11 module. The token is created in the constructor, so
// it exists before openOnSoftHSM() loads the module.
class DashboardSoftHSMTest : public DashboardViewModelTest {
 protected:
  DashboardSoftHSMTest() : token_(test::SoftHSMToken::withSigningCertificate()) {}

  void openOnSoftHSM() {
    open(test::SoftHSMToken::modulePath());
    // The first listing selects the token's one certificate.
    ASSERT_TRUE(test::finish(token().loadCertificatesWithoutPIN()));
    ASSERT_EQ(token().certificates().size(), 1u);
    ASSERT_TRUE(token().selectedCertificate().has_value());
    // Skips the notifications received during the setup, so the next deliveredBodies() starts with
    // those of the test itself.
    seen_ = daemon_.received().size();
  }

  std::unique_ptr<test::SoftHSMToken> token_;
};

TEST_F(DashboardSoftHSMTest, ACorrectPINPassesAndReloadsTheCertificates) {
  openOnSoftHSM();
  // Removes the selection made by the first listing. The selection found at the end can then only
  // come from the listing that the PIN test triggers.
  token().setSelectedCertificateID(std::nullopt);
  viewModel_->setPinTestInput(QString::fromLatin1(test::SoftHSMToken::userPIN));
  ASSERT_TRUE(test::finish(viewModel_->testPIN()));

  EXPECT_EQ(viewModel_->pinTestOutcome(),
            PINTestOutcome::success("PIN accepted — token login successful"));
  // The later refreshes and the listing do not replace the PIN test's message.
  EXPECT_EQ(shown_, std::vector<OperationMessage>{message("PIN testi başarılı.", Style::success)});
  // The order counts: the PIN result is posted before the certificates are reloaded.
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{"PIN testi başarılı.", "Sertifikalar yüklendi: 1"}));
  EXPECT_EQ(viewModel_->tokenSnapshot().label, test::SoftHSMToken::label);
  EXPECT_EQ(viewModel_->tokenSnapshot().status, TokenSnapshot::Status::present);
  EXPECT_EQ(token().certificates().size(), 1u);
  EXPECT_TRUE(token().selectedCertificate().has_value()) << "the listing selects the first";
  EXPECT_FALSE(viewModel_->isTestingPIN());
  EXPECT_EQ(testingFlags_, (std::vector<bool>{true, false}));
}

TEST_F(DashboardSoftHSMTest, AWrongPINOnARealTokenIsIncorrectPIN) {
  openOnSoftHSM();
  viewModel_->setPinTestInput(QStringLiteral("9876"));
  ASSERT_TRUE(test::finish(viewModel_->testPIN()));
  // The outcome, message and notification are the same as for the mock's wrong PIN, so both
  // modules' errors are mapped alike.
  EXPECT_EQ(viewModel_->pinTestOutcome(), PINTestOutcome::failure("Incorrect PIN"));
  EXPECT_EQ(viewModel_->operationMessage(),
            message("PIN testi başarısız — yanlış PIN.", Style::failure));
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{"PIN testi başarısız: Yanlış PIN"});
  EXPECT_TRUE(viewModel_->pinTestInput().isEmpty());
  EXPECT_TRUE(neverLogged("9876"));
}

TEST_F(DashboardSoftHSMTest, ADemoSigningSignsTheFixedChallengeAndLogsItsTrace) {
  openOnSoftHSM();
  viewModel_->setSignPINInput(QString::fromLatin1(test::SoftHSMToken::userPIN));
  EXPECT_TRUE(viewModel_->canSignDemoChallenge());
  // The search for the success line starts at this position, so older lines in the log cannot
  // match.
  const std::size_t logBefore = messages().size();

  AsyncTask task = viewModel_->signDemoChallenge();
  // These checks come before the event loop runs: the PIN has been taken out of the field, the
  // flag is up and a second signing is blocked as soon as the call returns.
  EXPECT_TRUE(viewModel_->signPINInput().isEmpty());
  EXPECT_TRUE(token().isSigning());
  EXPECT_FALSE(viewModel_->canSignDemoChallenge());
  // A certificate chosen while the token works does not change what is signed.
  token().setSelectedCertificateID(std::string("another"));
  ASSERT_TRUE(test::finish(task));

  ASSERT_TRUE(token().signResult().has_value());
  const SignResult& result = *token().signResult();
  // The signature has to match the certificate selected when the signing began, although the
  // selection was changed to "another" in the meantime.
  EXPECT_TRUE(test::verifiesWithCertificate(token_->entries().front().certificateDER, result));
  EXPECT_EQ(result.challengeID, "12345678-1234-1234-1234-123456789012");
  // Compared byte for byte: the keys are in alphabetical order and there are no spaces. Another
  // order or spacing would be a different text and give a different signature.
  EXPECT_EQ(result.dtbsUTF8,
            std::string(R"({"challenge_id":"12345678-1234-1234-1234-123456789012",)") +
                R"("nonce":"0123456789abcdef","payload_hash":")" +
                TokenViewModel::demoPayloadHash() + R"(","purpose":"login","version":1})");
  // A 2048-bit RSA signature has 256 bytes. Base64 turns every started group of 3 bytes into 4
  // characters: 86 groups, so 344 characters.
  EXPECT_EQ(result.signatureBase64.size(), 344u);
  EXPECT_FALSE(token().errorMessage().has_value());
  EXPECT_FALSE(token().isSigning());
  EXPECT_EQ(signingFlags_, (std::vector<bool>{true, false}));

  // The duration differs from run to run, so the expected text takes it from the result. This also
  // checks that the message and the notification show the same number.
  const std::string expectedMessage =
      "Demo challenge imzalandı (" + std::to_string(result.executionTimeMs) + " ms).";
  EXPECT_EQ(viewModel_->operationMessage(), message(expectedMessage, Style::success));
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{
                "İmzalama işlemi başladı.",
                "İmzalama başarılı (" + std::to_string(result.executionTimeMs) + " ms)."}));

  // After the success line, one info line per trace entry, in the trace's order.
  ASSERT_FALSE(result.pkcs11Traces.empty());
  const auto lines = messages();
  const auto success = std::find(lines.begin() + static_cast<std::ptrdiff_t>(logBefore),
                                 lines.end(), "Challenge signed successfully");
  ASSERT_NE(success, lines.end());
  std::vector<std::string> expectedTrace;
  for (const auto& trace : result.pkcs11Traces) {
    expectedTrace.push_back(trace.operation + ": " + trace.formattedCode());
  }
  // Makes sure enough lines follow before the range below is built, as it would otherwise run past
  // the end. With 20 lines and the success line at index 14, 20 - 14 - 1 = 5 lines are left for
  // the trace.
  ASSERT_GE(lines.end() - success - 1, static_cast<std::ptrdiff_t>(expectedTrace.size()));
  EXPECT_EQ(std::vector<std::string>(
                success + 1, success + 1 + static_cast<std::ptrdiff_t>(expectedTrace.size())),
            expectedTrace);
  // The comparison above would also accept a trace without the signing call, so C_Sign with its
  // success code is looked for separately.
  EXPECT_NE(std::find(expectedTrace.begin(), expectedTrace.end(), "C_Sign: 0x00000000"),
            expectedTrace.end());
}

TEST_F(DashboardSoftHSMTest, AFailedDemoSigningClearsTheLastResultAndReportsTheError) {
  openOnSoftHSM();
  viewModel_->setSignPINInput(QString::fromLatin1(test::SoftHSMToken::userPIN));
  ASSERT_TRUE(test::finish(viewModel_->signDemoChallenge()));
  ASSERT_TRUE(token().signResult().has_value());
  // Called only to consume the notifications of the first, successful signing; the returned bodies
  // are not needed.
  deliveredBodies();
  signingFlags_.clear();

  viewModel_->setSignPINInput(QStringLiteral("wrong-pin-5512"));
  ASSERT_TRUE(test::finish(viewModel_->signDemoChallenge()));
  // The result of the first signing must not stay visible beside the error of the second one.
  EXPECT_FALSE(token().signResult().has_value());
  EXPECT_EQ(token().errorMessage(), std::optional<std::string>(AgentError::wrongPIN().what()));
  EXPECT_EQ(viewModel_->operationMessage(), message("İmzalama başarısız.", Style::failure));
  // The notification gives only a general failure text. That the PIN was wrong can be read from
  // errorMessage(), not from the notification.
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{"İmzalama işlemi başladı.",
                                      "İmzalama başarısız: İşlem tamamlanamadı"}));
  EXPECT_EQ(signingFlags_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(token().isSigning());
  EXPECT_TRUE(viewModel_->signPINInput().isEmpty());
  EXPECT_TRUE(neverLogged("wrong-pin-5512"));
}

TEST_F(DashboardViewModelTest, DemoSigningNeedsACertificateAndAPINBeforeItStarts) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    OperationMessage expected;
  };
  // The lambdas run only after the listing below. That matters for the last row, which takes the
  // id of the first certificate and needs a list that is not empty.
  const std::vector<Case> cases = {
      {"no certificate selected",
       [this] {
         token().setSelectedCertificateID(std::nullopt);
         viewModel_->setSignPINInput(QStringLiteral("1234"));
       },
       AgentError::certificateNotFound("none").errorDescription(),
       message("İmzalama için sertifika seçilmedi.", Style::failure)},
      {"selected certificate no longer listed",
       [this] {
         // An id that matches no listed certificate counts as no selection, so this row expects
         // the same error and message as the one before it.
         token().setSelectedCertificateID(std::string("gone"));
         viewModel_->setSignPINInput(QStringLiteral("1234"));
       },
       AgentError::certificateNotFound("none").errorDescription(),
       message("İmzalama için sertifika seçilmedi.", Style::failure)},
      {"no PIN",
       [this] {
         token().setSelectedCertificateID(token().certificates().front().id);
         viewModel_->setSignPINInput(QString());
       },
       AgentError::loginFailed("PIN is required for signing").errorDescription(),
       message("İmzalama için PIN gerekli.", Style::failure)},
  };
  open();
  ASSERT_TRUE(test::finish(token().loadCertificatesWithoutPIN()));
  ASSERT_EQ(token().certificates().size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    signingFlags_.clear();
    // Cleared after the row's arrangement, so the log shows only what the refused signing did.
    mock_.clearCallLog();
    EXPECT_FALSE(viewModel_->canSignDemoChallenge());
    AsyncTask task = viewModel_->signDemoChallenge();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(token().errorMessage(), std::optional<std::string>(c.error));
    EXPECT_EQ(viewModel_->operationMessage(), c.expected);
    EXPECT_TRUE(signingFlags_.empty()) << "isSigning was never raised";
    EXPECT_EQ(deliveredBodies(), std::vector<std::string>{}) << "no signingStarted";
    EXPECT_EQ(mock_.callLog(), std::vector<std::string>{});
  }
  // A total over all the rows: no refused signing announced that it had started.
  EXPECT_EQ(posted(Event::signingStarted()), 0);
}

TEST_F(DashboardViewModelTest, ADemoSigningRefusedByTheTokenEndsAsFailure) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  open();
  ASSERT_TRUE(test::finish(token().loadCertificatesWithoutPIN()));
  ASSERT_TRUE(token().selectedCertificate().has_value());
  // The certificate has no private key on this token.
  viewModel_->setSignPINInput(QStringLiteral("1234"));
  ASSERT_TRUE(test::finish(viewModel_->signDemoChallenge()));
  // Only the presence of an error text is checked, not its wording.
  ASSERT_TRUE(token().errorMessage().has_value());
  EXPECT_FALSE(token().errorMessage()->empty());
  EXPECT_FALSE(token().signResult().has_value());
  EXPECT_EQ(viewModel_->operationMessage(), message("İmzalama başarısız.", Style::failure));
  // Unlike a refusal for a missing PIN or certificate, this signing did start, so the flag goes up
  // and has to come down again after the failure.
  EXPECT_EQ(signingFlags_, (std::vector<bool>{true, false}));
  EXPECT_EQ(posted(Event::signingFailed("")), 1);
  EXPECT_EQ(mock_.openSessions(), 0);
  EXPECT_FALSE(mock_.loggedIn());
}

TEST_F(DashboardViewModelTest, TheButtonsFollowTheFlagsAndTheFields) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  open();
  ASSERT_TRUE(test::finish(token().loadCertificatesWithoutPIN()));
  // One character is enough: the buttons ask whether a field is empty, not whether its content
  // could be a valid PIN.
  const QString typed = QStringLiteral("1");
  struct Case {
    const char* what;
    QString pinTest;
    QString signPIN;
    bool selected;
    bool signing;
    bool canTest;
    bool canSign;
  };
  // Testing a PIN depends here only on its own field, so it stays possible while a signing runs.
  // Signing needs three things together: a signing PIN, a selected certificate and no signing in
  // progress.
  const std::vector<Case> cases = {
      {"nothing typed", {}, {}, true, false, false, false},
      {"both typed", typed, typed, true, false, true, true},
      {"no certificate", typed, typed, false, false, true, false},
      {"signing", typed, typed, true, true, true, false},
      {"no signing PIN", typed, {}, true, false, true, false},
      {"no PIN to test", {}, typed, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    viewModel_->setPinTestInput(c.pinTest);
    viewModel_->setSignPINInput(c.signPIN);
    token().setSelectedCertificateID(
        c.selected ? std::optional<std::string>(token().certificates().front().id) : std::nullopt);
    // The flag is set by hand, so the state during a signing can be checked without the token
    // doing any work.
    token().setIsSigning(c.signing);
    EXPECT_EQ(viewModel_->canTestPIN(), c.canTest);
    EXPECT_EQ(viewModel_->canSignDemoChallenge(), c.canSign);
  }
  token().setIsSigning(false);
}

TEST_F(DashboardViewModelTest, RefreshAllEndsWithItsOwnMessage) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  open();
  ASSERT_TRUE(test::finish(viewModel_->refreshAll()));
  // The single refreshes still show their own messages on the way, in this order, and the general
  // message comes last and stays.
  EXPECT_EQ(shown_, (std::vector<OperationMessage>{
                        message("Token durumu güncellendi — token mevcut.", Style::success),
                        message("1 sertifika yüklendi.", Style::success),
                        message("Tüm durum bilgileri güncellendi.", Style::info),
                    }));
  EXPECT_EQ(viewModel_->tokenSnapshot().label, "Card A");
}

TEST_F(DashboardViewModelTest, ShowingTheDashboardLogsAndReadsTheSnapshot) {
  open();
  // Remembers whether the flag was ever up at a change signal. Reading isInitializing() at the end
  // would miss a load that had already finished.
  bool initialized = false;
  QObject::connect(&token(), &TokenViewModel::changed,
                   [&] { initialized = initialized || token().isInitializing(); });
  ASSERT_TRUE(token().status().libraryLoaded);
  ASSERT_TRUE(test::finish(viewModel_->dashboardShown()));
  EXPECT_EQ(logged("Dashboard opened"), 1);
  EXPECT_EQ(levelOf("Dashboard opened"), AgentLogLevel::info);
  EXPECT_FALSE(initialized) << "a loaded module is not loaded again";
  EXPECT_EQ(viewModel_->tokenSnapshot().label, "Card A");
}

TEST_F(DashboardViewModelTest, ShowingTheDashboardWithoutAModuleTriesToLoadIt) {
  // The bootstrap completes even though the module cannot be loaded, so a dashboard without a
  // token library is a normal state to open in.
  open("/nonexistent/libtoken.so");
  ASSERT_FALSE(token().status().libraryLoaded);
  bool initialized = false;
  QObject::connect(&token(), &TokenViewModel::changed,
                   [&] { initialized = initialized || token().isInitializing(); });
  ASSERT_TRUE(test::finish(viewModel_->dashboardShown()));
  // A load was attempted again when the dashboard was shown. The next check is that the flag came
  // down after the attempt failed.
  EXPECT_TRUE(initialized);
  EXPECT_FALSE(token().isInitializing());
  EXPECT_EQ(token().errorMessage(),
            std::optional<std::string>("PKCS#11 library not found at /nonexistent/libtoken.so"));
  EXPECT_EQ(viewModel_->tokenSnapshot(), TokenSnapshot{});
  EXPECT_EQ(logged("Dashboard opened"), 1);
}

TEST_F(DashboardViewModelTest, TheSwitchesDecideWhichOfTheDashboardsEventsAreShown) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  struct Case {
    const char* what;
    bool enabled, tokenEvents, errorsOnly;
    std::vector<std::string> bodies;
  };
  // With token events off even the failed PIN test stays hidden: being an error does not carry it
  // past the switch for its group.
  const std::vector<Case> cases = {
      {"all on",
       true,
       true,
       false,
       {"Sertifikalar yüklendi: 1", "PIN testi başarısız: Yanlış PIN"}},
      {"token events off", true, false, false, {}},
      {"errors only", true, true, true, {"PIN testi başarısız: Yanlış PIN"}},
      {"notifications off", false, true, false, {}},
      // The master switch wins over the others, whose values it leaves alone.
      {"off with errors only", false, true, true, {}},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, because deliveredBodies() turns notifications on and the errors-only
    // switch off. By then the row's events have been posted, so the switches decide at posting
    // time and a hidden event does not appear later.
    settings_.setEnabled(c.enabled);
    settings_.setTokenEvents(c.tokenEvents);
    settings_.setErrorsOnly(c.errorsOnly);
    EXPECT_EQ(viewModel_->notificationSettings().tokenEvents(), c.tokenEvents);
    ASSERT_TRUE(test::finish(viewModel_->reloadCertificates()));
    // A wrong PIN on purpose: each row then produces one ordinary event, the loaded certificates,
    // and one error event, the failed test.
    viewModel_->setPinTestInput(QStringLiteral("0000"));
    ASSERT_TRUE(test::finish(viewModel_->testPIN()));
    EXPECT_EQ(deliveredBodies(), c.bodies);
  }
  // Every event reached the log whatever the switches said.
  EXPECT_EQ(posted(Event::certificatesLoaded(1)), static_cast<int>(cases.size()));
  EXPECT_EQ(posted(Event::pinTestFailed("")), static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace velkor
