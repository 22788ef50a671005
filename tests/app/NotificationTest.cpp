/*
 * Checks how agent events turn into notification texts, log lines and D-Bus calls, and how stored
 * switches decide which of them are delivered. The event table comes first, then the settings
 * store on INI files in temporary folders, then the service that reads the store, writes the log
 * and calls the notification daemon. allEvents() fixes one posting order and deliveryCases() gives
 * the log lines that each settings case lets through in that order; the same table drives a check
 * without a bus and one against a recording daemon on a private bus. Delivery is asynchronous, so
 * the bus tests wait on deliveryFinished before they look at what the daemon received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PrivateSessionBus.h"
#include "app/AgentNotificationEvent.h"
#include "app/AgentSettings.h"
#include "app/NotificationService.h"
#include "app/NotificationSettingsStore.h"
#include "core/log/AgentEventLog.h"
#include "fixtures/TempDir.h"

namespace velkor {
namespace {

using test::PrivateSessionBus;
using test::RecordingNotificationServer;
using test::TempDir;
using Event = AgentNotificationEvent;

// One event and what its accessors must return. The failure flag has its own column because it
// does not cover warnings: a removed token has level warning but is no failure.
struct EventCase {
  Event event;
  std::string body;
  std::string logMessage;
  AgentLogLevel level;
  NotificationCategory category;
  bool failure;
};

// The rows also fix which payloads reach the log. The reason of a failed server restart does,
// while the reasons of a failed PIN test or signing and the 1234 ms of a successful signing show
// up in the notification body only.
TEST(AgentNotificationEventTest, EveryEventHasItsBodyLogLineLevelAndCategory) {
  using C = NotificationCategory;
  using L = AgentLogLevel;
  // Loading 0 certificates is still a success with the same wording as loading 3, so an empty
  // token is not reported as a failure.
  const std::vector<EventCase> cases{
      {Event::agentStarted(true), "Velkor Agent çalışıyor. USB token hazır.",
       "Agent started — token present", L::success, C::always, false},
      {Event::agentStarted(false), "Velkor Agent çalışıyor. USB token bekleniyor.",
       "Agent started — waiting for token", L::success, C::always, false},
      {Event::serverStarted("https://velkor-agent.local:57601"), "HTTPS sunucusu başlatıldı.",
       "HTTPS server started on https://velkor-agent.local:57601", L::success, C::serverEvents,
       false},
      {Event::serverRestartFailed("port busy"), "HTTPS sunucusu yeniden başlatılamadı: port busy",
       "HTTPS server restart failed: port busy", L::error, C::serverEvents, true},
      {Event::tokenDetected("AKIS"), "USB token algılandı: AKIS", "Token detected: AKIS",
       L::success, C::tokenEvents, false},
      {Event::certificatesLoaded(3), "Sertifikalar yüklendi: 3", "Certificates loaded: 3",
       L::success, C::tokenEvents, false},
      {Event::certificatesLoaded(0), "Sertifikalar yüklendi: 0", "Certificates loaded: 0",
       L::success, C::tokenEvents, false},
      {Event::pinTestFailed("PIN incorrect"), "PIN testi başarısız: PIN incorrect",
       "PIN test failed", L::error, C::tokenEvents, true},
      {Event::signingSuccess(1234), "İmzalama başarılı (1234 ms).", "Challenge signed successfully",
       L::success, C::signingEvents, false},
      {Event::signingFailed("token removed"), "İmzalama başarısız: token removed", "Signing failed",
       L::error, C::signingEvents, true},
      {Event::agentStopped(), "Velkor Agent durduruldu.", "Agent stopped", L::info, C::always,
       false},
      {Event::serverStopped(), "HTTPS sunucusu durduruldu.", "HTTPS server stopped", L::info,
       C::serverEvents, false},
      {Event::tokenRemoved(), "USB token kaldırıldı.", "Token removed", L::warning, C::tokenEvents,
       false},
      {Event::pinTestSuccess(), "PIN testi başarılı.", "PIN test succeeded", L::success,
       C::tokenEvents, false},
      {Event::signingStarted(), "İmzalama işlemi başladı.", "Signing started", L::info,
       C::signingEvents, false},
  };
  for (const auto& c : cases) {
    // Log lines differ between all rows, so the trace alone tells which row failed.
    SCOPED_TRACE(c.logMessage);
    EXPECT_EQ(c.event.notificationBody(), c.body);
    EXPECT_EQ(c.event.logMessage(), c.logMessage);
    EXPECT_EQ(c.event.logLevel(), c.level);
    EXPECT_EQ(c.event.category(), c.category);
    EXPECT_EQ(c.event.isFailure(), c.failure);
  }
}

TEST(AgentNotificationEventTest, PayloadTakesPartInEquality) {
  EXPECT_EQ(Event::tokenDetected("A"), Event::tokenDetected("A"));
  EXPECT_NE(Event::tokenDetected("A"), Event::tokenDetected("B"));
  EXPECT_NE(Event::agentStarted(true), Event::agentStarted(false));
  // The same payload in two kinds must still compare unequal, so equality has to look at the kind
  // as well as the text.
  EXPECT_NE(Event::pinTestFailed("x"), Event::signingFailed("x"));
  EXPECT_EQ(Event::tokenRemoved().kind(), Event::Kind::tokenRemoved);
}

// A settings file of the test's own; the user's real settings are never touched.
class SettingsFile {
 public:
  // Each call gives the caller a new QSettings on the same path. A test can hand one to a store
  // and open another later to stand for the next launch, or to look at the stored values from
  // outside.
  std::unique_ptr<QSettings> open() const {
    return std::make_unique<QSettings>(path(), QSettings::IniFormat);
  }
  QString path() const { return QString::fromStdString((folder_ / "settings.conf").string()); }

 private:
  // One folder per SettingsFile, so cases that each create their own never see each other's
  // values.
  TempDir folder_;
};

TEST(NotificationSettingsStoreTest, FreshSettingsGiveEverythingOnButErrorsOnly) {
  SettingsFile file;
  NotificationSettingsStore store(file.open());
  EXPECT_TRUE(store.enabled());
  EXPECT_TRUE(store.serverEvents());
  EXPECT_TRUE(store.tokenEvents());
  EXPECT_TRUE(store.signingEvents());
  EXPECT_FALSE(store.errorsOnly());
}

// Writes each value under two keys whose defaults are opposite, so that a wrong conversion shows
// in at least one of them. A stored 1 read as true would turn errorsOnly on, and a stored 0 read
// as false would turn enabled off; both must instead leave the defaults true and false. The match
// is strict, so "TRUE" in capitals does not count either.
TEST(NotificationSettingsStoreTest, ValuesThatAreNotBooleansReadAsTheDefault) {
  struct Case {
    QVariant stored;
    bool enabledExpected;     // default true
    bool errorsOnlyExpected;  // default false
  };
  const std::vector<Case> cases{
      {QVariant(false), false, false}, {QVariant(true), true, true},
      {QVariant(1), true, false},      {QVariant(0), true, false},
      {QVariant("yes"), true, false},  {QVariant("no"), true, false},
      {QVariant(""), true, false},     {QVariant("TRUE"), true, false},
      {QVariant(2.5), true, false},    {QVariant(QStringList{"a", "b"}), true, false},
  };
  for (const auto& c : cases) {
    // The type name is part of the trace because a number or a string can have the same text as
    // another kind of value.
    SCOPED_TRACE(c.stored.toString().toStdString() + " of type " + c.stored.typeName());
    SettingsFile file;
    {
      // The inner scope destroys the writer before the store opens the file, and the destructor of
      // QSettings writes out pending changes.
      auto writer = file.open();
      writer->setValue(NotificationSettingsStore::enabledKey, c.stored);
      writer->setValue(NotificationSettingsStore::errorsOnlyKey, c.stored);
    }
    // Read back from the file, as on the next launch.
    NotificationSettingsStore store(file.open());
    EXPECT_EQ(store.enabled(), c.enabledExpected);
    EXPECT_EQ(store.errorsOnly(), c.errorsOnlyExpected);
  }
}

TEST(NotificationSettingsStoreTest, EachSwitchIsStoredAtOnceUnderItsKey) {
  // A switch as data: its key, its setter and getter as member pointers, and its default, so one
  // loop can run the same steps on all five.
  struct Switch {
    const char* key;
    void (NotificationSettingsStore::*set)(bool);
    bool (NotificationSettingsStore::*get)() const;
    bool defaultValue;
  };
  using S = NotificationSettingsStore;
  // The keys are spelled out rather than taken from the store's constants. A renamed key would
  // lose what users have already stored, and it fails here.
  const std::vector<Switch> switches{
      {"velkor.notifications.enabled", &S::setEnabled, &S::enabled, true},
      {"velkor.notifications.serverEvents", &S::setServerEvents, &S::serverEvents, true},
      {"velkor.notifications.tokenEvents", &S::setTokenEvents, &S::tokenEvents, true},
      {"velkor.notifications.signingEvents", &S::setSigningEvents, &S::signingEvents, true},
      {"velkor.notifications.errorsOnly", &S::setErrorsOnly, &S::errorsOnly, false},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.key);
    SettingsFile file;
    NotificationSettingsStore store(file.open());
    QSignalSpy anyChange(&store, &NotificationSettingsStore::settingsChanged);

    // Setting the current value still writes it, and says nothing.
    (store.*s.set)(s.defaultValue);
    // Reads through a second QSettings while the store is still open. A missing key would give an
    // empty string, so this shows that setting the current value does create the key.
    EXPECT_EQ(QSettings(file.path(), QSettings::IniFormat).value(s.key).toString(),
              s.defaultValue ? "true" : "false");
    EXPECT_EQ(anyChange.count(), 0);

    (store.*s.set)(!s.defaultValue);
    EXPECT_EQ((store.*s.get)(), !s.defaultValue);
    EXPECT_EQ(QSettings(file.path(), QSettings::IniFormat).value(s.key).toString(),
              !s.defaultValue ? "true" : "false");
    // Still one signal in total: the first call changed nothing and the second changed the value
    // once.
    EXPECT_EQ(anyChange.count(), 1);

    // The next launch sees it; the other switches keep their defaults.
    NotificationSettingsStore reopened(file.open());
    EXPECT_EQ((reopened.*s.get)(), !s.defaultValue);
    for (const auto& other : switches) {
      // Compares pointers, not text. That is enough because both sides come from the same table,
      // so a row is equal to itself only.
      if (other.key != s.key) {
        EXPECT_EQ((reopened.*other.get)(), other.defaultValue) << other.key;
      }
    }
  }
}

// Starting from the default true, the calls false, false, true, true hold two real changes, so two
// signals must come, carrying false and then true. The other switch's signal must stay silent.
TEST(NotificationSettingsStoreTest, OnlyRealChangesAreSignalled) {
  SettingsFile file;
  NotificationSettingsStore store(file.open());
  QSignalSpy tokenChanges(&store, &NotificationSettingsStore::tokenEventsChanged);
  QSignalSpy enabledChanges(&store, &NotificationSettingsStore::enabledChanged);
  store.setTokenEvents(false);
  store.setTokenEvents(false);
  store.setTokenEvents(true);
  store.setTokenEvents(true);
  // An assertion rather than an expectation, since the next lines index the first two signals.
  ASSERT_EQ(tokenChanges.count(), 2);
  EXPECT_FALSE(tokenChanges.at(0).at(0).toBool());
  EXPECT_TRUE(tokenChanges.at(1).at(0).toBool());
  EXPECT_EQ(enabledChanges.count(), 0);
}

TEST(NotificationSettingsStoreTest, DefaultStoreUsesTheAgentSettingsInTheUserConfigFolder) {
  // The test main points XDG_CONFIG_HOME at a folder of this run.
  const std::filesystem::path configHome = std::getenv("XDG_CONFIG_HOME");
  EXPECT_EQ(agentSettings()->fileName().toStdString(),
            (configHome / "VelkorAgent" / "VelkorAgent.conf").string());
  {
    // The store is destroyed before the file is read, so the check sees what a finished process
    // would leave behind.
    NotificationSettingsStore store;
    store.setSigningEvents(false);
  }
  QSettings written((configHome / "VelkorAgent" / "VelkorAgent.conf").c_str(),
                    QSettings::IniFormat);
  EXPECT_EQ(written.value("velkor.notifications.signingEvents").toString(), "false");
  NotificationSettingsStore reopened;
  EXPECT_FALSE(reopened.signingEvents());
  // This file is shared by the whole run, unlike a SettingsFile, so the switch goes back to its
  // default for other users of the default store.
  reopened.setSigningEvents(true);
}

// The defaults equal those of a fresh store, so a case names only the switches it turns, as in
// {.errorsOnly = true}.
struct SwitchSettings {
  bool enabled = true;
  bool serverEvents = true;
  bool tokenEvents = true;
  bool signingEvents = true;
  bool errorsOnly = false;

  // Sets all five switches, so the result does not depend on what the store held before.
  void applyTo(NotificationSettingsStore& store) const {
    store.setEnabled(enabled);
    store.setServerEvents(serverEvents);
    store.setTokenEvents(tokenEvents);
    store.setSigningEvents(signingEvents);
    store.setErrorsOnly(errorsOnly);
  }
};

// One event of each kind in a fixed order. Three rules hold the tests together: the order matches
// the lists in deliveryCases(), the payloads match the texts there, and the log messages are
// distinct so that an event can be found again by its message. A new event here needs its line in
// those lists too.
std::vector<Event> allEvents() {
  return {Event::agentStarted(true),       Event::serverStarted("https://h:1"),
          Event::serverRestartFailed("r"), Event::tokenDetected("T"),
          Event::certificatesLoaded(2),    Event::pinTestFailed("r"),
          Event::signingSuccess(5),        Event::signingFailed("r"),
          Event::agentStopped(),           Event::serverStopped(),
          Event::tokenRemoved(),           Event::pinTestSuccess(),
          Event::signingStarted()};
}

// The log lines of the events that each settings case lets through, in posting order.
struct DeliveryCase {
  const char* name;
  SwitchSettings settings;
  std::vector<std::string> delivered;
};

// The rows spell out the order in which the switches are asked. With enabled off nothing passes,
// not even start and stop. Otherwise errorsOnly lets just the three failures through, whatever the
// categories say. Otherwise the category decides, and a failure in a category that is off is
// dropped like the rest. Turning token events off, for example, removes 5 of the 13 events and
// leaves 8, while start and stop have no switch of their own.
std::vector<DeliveryCase> deliveryCases() {
  // Must keep the order of allEvents(), because results are compared as whole vectors.
  const std::vector<std::string> everything{"Agent started — token present",
                                            "HTTPS server started on https://h:1",
                                            "HTTPS server restart failed: r",
                                            "Token detected: T",
                                            "Certificates loaded: 2",
                                            "PIN test failed",
                                            "Challenge signed successfully",
                                            "Signing failed",
                                            "Agent stopped",
                                            "HTTPS server stopped",
                                            "Token removed",
                                            "PIN test succeeded",
                                            "Signing started"};
  const std::vector<std::string> failures{"HTTPS server restart failed: r", "PIN test failed",
                                          "Signing failed"};
  return {
      {"defaults", {}, everything},
      {"master switch off", {.enabled = false}, {}},
      {"master switch off beats errors-only", {.enabled = false, .errorsOnly = true}, {}},
      {"errors only", {.errorsOnly = true}, failures},
      {"errors only ignores the category switches",
       {.serverEvents = false, .tokenEvents = false, .signingEvents = false, .errorsOnly = true},
       failures},
      {"server events off",
       {.serverEvents = false},
       {"Agent started — token present", "Token detected: T", "Certificates loaded: 2",
        "PIN test failed", "Challenge signed successfully", "Signing failed", "Agent stopped",
        "Token removed", "PIN test succeeded", "Signing started"}},
      {"token events off",
       {.tokenEvents = false},
       {"Agent started — token present", "HTTPS server started on https://h:1",
        "HTTPS server restart failed: r", "Challenge signed successfully", "Signing failed",
        "Agent stopped", "HTTPS server stopped", "Signing started"}},
      {"signing events off",
       {.signingEvents = false},
       {"Agent started — token present", "HTTPS server started on https://h:1",
        "HTTPS server restart failed: r", "Token detected: T", "Certificates loaded: 2",
        "PIN test failed", "Agent stopped", "HTTPS server stopped", "Token removed",
        "PIN test succeeded"}},
      {"all categories off: only start and stop",
       {.serverEvents = false, .tokenEvents = false, .signingEvents = false},
       {"Agent started — token present", "Agent stopped"}},
  };
}

// The log keeps its newest entry first, so walking it backwards gives posting order, which can be
// compared with the expected lists directly.
std::vector<std::string> logMessagesNewestLast(const AgentEventLog& log) {
  std::vector<std::string> messages;
  for (auto it = log.entries().rbegin(); it != log.entries().rend(); ++it) {
    messages.push_back(it->message);
  }
  return messages;
}

// What the log must hold once each event has been posted, whatever the settings let through.
std::vector<std::string> allLogMessages() {
  std::vector<std::string> messages;
  for (const auto& event : allEvents()) messages.push_back(event.logMessage());
  return messages;
}

TEST(NotificationServiceTest, SettingsDecideWhatIsDeliveredWithoutABus) {
  for (const auto& c : deliveryCases()) {
    SCOPED_TRACE(c.name);
    SettingsFile file;
    NotificationSettingsStore settings(file.open());
    c.settings.applyTo(settings);
    AgentEventLog log;
    // The name belongs to no opened connection, so Qt gives back a disconnected QDBusConnection.
    // shouldDeliverNotification() has to answer from the settings alone.
    NotificationService service(log, settings, QDBusConnection(QStringLiteral("not-connected")));
    std::vector<std::string> allowed;
    for (const auto& event : allEvents()) {
      if (service.shouldDeliverNotification(event)) allowed.push_back(event.logMessage());
    }
    EXPECT_EQ(allowed, c.delivered);
  }
}

// Gives each test a private bus plus a store and a log for the service. Services and recording
// daemons are locals of the tests, so they are gone before these members, and the bus, declared
// first, is destroyed last.
class NotificationDeliveryTest : public testing::Test {
 protected:
  // Posts every event, then waits until the bus has answered every call that was made. D-Bus
  // keeps the order of one connection's calls, so the answers arrive in posting order.
  void postAllAndWait(NotificationService& service, std::size_t expectedCalls) {
    // The spy has to exist before the first post, or an early answer would be missed.
    QSignalSpy finished(&service, &NotificationService::deliveryFinished);
    for (const auto& event : allEvents()) service.post(event);
    // wait() returns after the next signal, or false on its timeout, hence the loop. With
    // expectedCalls 0 it is skipped and the helper returns at once, so a caller that expects
    // nothing needs a barrier of its own to notice a stray call.
    while (static_cast<std::size_t>(finished.count()) < expectedCalls) {
      // A failed assertion leaves this helper only; the calling test goes on, with no answers
      // added.
      ASSERT_TRUE(finished.wait()) << "after " << finished.count() << " answers";
    }
    for (const auto& answer : finished) {
      // The signal carries the notification's identifier and whether it was delivered.
      answers.emplace_back(answer.at(0).toString(), answer.at(1).toBool());
    }
  }

  PrivateSessionBus bus;
  SettingsFile file;
  // Declared after file, because its initializer opens that file.
  NotificationSettingsStore settings{file.open()};
  AgentEventLog log;
  // Filled by postAllAndWait(), which appends, so a test that calls it repeatedly clears this
  // first.
  std::vector<std::pair<QString, bool>> answers;
};

TEST_F(NotificationDeliveryTest, OnlyWhatTheSettingsAllowArrivesWithTitleBodyAndOwnIdentifier) {
  for (const auto& c : deliveryCases()) {
    SCOPED_TRACE(c.name);
    answers.clear();
    // Lives for one round. Its destructor gives the bus name back, which lets the next round's
    // daemon take it on the same bus.
    RecordingNotificationServer daemon(bus.connect());
    SettingsFile caseFile;
    NotificationSettingsStore caseSettings(caseFile.open());
    c.settings.applyTo(caseSettings);
    AgentEventLog caseLog;
    NotificationService service(caseLog, caseSettings, bus.connect());

    postAllAndWait(service, c.delivered.size());
    // A last event that always goes through: once it is answered, nothing else is on its way.
    caseSettings.setEnabled(true);
    // Both switches must be reset: enabled off would block the last event, and errorsOnly would
    // drop it because stopping is no failure. The categories can stay, since no category switch
    // governs it.
    caseSettings.setErrorsOnly(false);
    QSignalSpy barrier(&service, &NotificationService::deliveryFinished);
    service.post(Event::agentStopped());
    ASSERT_TRUE(barrier.wait());

    // Every event is logged, delivered or not.
    auto expectedLog = allLogMessages();
    expectedLog.push_back("Agent stopped");
    EXPECT_EQ(logMessagesNewestLast(caseLog), expectedLog);

    const auto& received = daemon.received();
    // The extra one is the last event. All defaults give 13 + 1 = 14 notifications, the master
    // switch off gives 0 + 1 = 1. The loop below indexes received, so a wrong count has to end the
    // test here.
    ASSERT_EQ(received.size(), c.delivered.size() + 1);
    std::set<QString> identifiers;
    // A version 4 UUID in capitals without braces, after a fixed prefix: the 4 is the version
    // digit, and 8, 9, A or B marks the variant.
    const QRegularExpression identifierForm(
        "^velkor\\.agent\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (std::size_t index = 0; index < c.delivered.size(); ++index) {
      SCOPED_TRACE(c.delivered[index]);
      // Kept in a local because allEvents() returns by value and the iterator found below must
      // point into a vector that is still alive.
      const auto events = allEvents();
      const auto event =
          std::ranges::find(events, c.delivered[index], &AgentNotificationEvent::logMessage);
      ASSERT_NE(event, events.end());
      const auto& notification = received[index];
      EXPECT_EQ(notification.appName, "Velkor Agent");
      EXPECT_EQ(notification.summary, "Velkor Agent");
      EXPECT_EQ(notification.body.toStdString(), event->notificationBody());
      // In the desktop notification protocol, 0 asks for a new notification instead of replacing
      // an earlier one, and a timeout of -1 leaves the duration to the daemon.
      EXPECT_EQ(notification.replacesId, 0u);
      EXPECT_EQ(notification.expireTimeout, -1);
      EXPECT_EQ(notification.hints.value("desktop-entry").toString(), "velkor-agent");
      const QString identifier = notification.hints.value("x-velkor-identifier").toString();
      EXPECT_TRUE(identifierForm.match(identifier).hasMatch()) << identifier.toStdString();
      // Answers come in posting order, so the same index gives the same notification, and the
      // signal must name the identifier that was sent in the hint.
      EXPECT_EQ(answers.at(index).first, identifier);
      EXPECT_TRUE(answers.at(index).second);
      identifiers.insert(identifier);
    }
    EXPECT_EQ(received.back().body, "Velkor Agent durduruldu.");
    // A set drops duplicates, so equal sizes mean that no identifier was used twice.
    EXPECT_EQ(identifiers.size(), c.delivered.size());
  }
}

// Two equal events posted back to back must not be merged or replace each other, which the daemon
// could do only if they shared an identifier or a replaced id.
TEST_F(NotificationDeliveryTest, TwoQuickEventsOfOneKindBothArriveUnderDifferentIdentifiers) {
  RecordingNotificationServer daemon(bus.connect());
  NotificationService service(log, settings, bus.connect());
  QSignalSpy finished(&service, &NotificationService::deliveryFinished);
  service.post(Event::tokenRemoved());
  service.post(Event::tokenRemoved());
  while (finished.count() < 2) ASSERT_TRUE(finished.wait());
  ASSERT_EQ(daemon.received().size(), 2u);
  EXPECT_NE(daemon.received()[0].hints.value("x-velkor-identifier"),
            daemon.received()[1].hints.value("x-velkor-identifier"));
  EXPECT_NE(finished.at(0).at(0), finished.at(1).at(0));
}

TEST_F(NotificationDeliveryTest, WithoutANotificationServiceEventsAreOnlyLogged) {
  // Nobody owns the notification name on this bus and it has no service to start, so each call is
  // answered with an error. The 13 answers still come, all with delivered false.
  NotificationService service(log, settings, bus.connect());
  service.prepareOnLaunch();
  postAllAndWait(service, allEvents().size());
  EXPECT_EQ(logMessagesNewestLast(log), allLogMessages());
  for (const auto& [identifier, delivered] : answers) {
    EXPECT_FALSE(delivered) << identifier.toStdString();
  }
}

TEST(NotificationServiceTest, WithoutASessionBusEventsAreOnlyLoggedAndNothingIsCalled) {
  SettingsFile file;
  NotificationSettingsStore settings(file.open());
  AgentEventLog log;
  NotificationService service(log, settings, QDBusConnection(QStringLiteral("not-connected")));
  QSignalSpy finished(&service, &NotificationService::deliveryFinished);
  service.prepareOnLaunch();
  for (const auto& event : allEvents()) service.post(event);
  // Lets queued signals arrive, so that the zero count below means none were sent rather than none
  // were processed yet.
  QCoreApplication::processEvents();
  EXPECT_EQ(logMessagesNewestLast(log), allLogMessages());
  // Unlike a bus without a daemon, a missing bus leads to no call at all, so there is not even a
  // failed answer, and the launch request does not count as made.
  EXPECT_EQ(finished.count(), 0);
  EXPECT_FALSE(service.didRequestAuthorization());
}

// "Notification service available" asks for the service itself: a bus alone (a minimal window
// manager's session) shows nothing.
TEST(NotificationServiceTest, TheServiceIsAvailableWhenItsNameIsOwnedOrActivatable) {
  // A row with daemon set needs bus set too, because the daemon is built on a connection of that
  // bus.
  struct Case {
    const char* name;
    bool bus;
    QStringList activatable;
    bool daemon;
    bool available;
  };
  const std::vector<Case> cases = {
      {"no session bus", false, {}, false, false},
      {"a bus without a notification daemon", true, {}, false, false},
      {"a bus that starts another service", true, {"org.example.Other"}, false, false},
      {"a running daemon", true, {}, true, true},
      {"a daemon the bus starts on demand", true, {"org.freedesktop.Notifications"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile file;
    NotificationSettingsStore settings(file.open());
    AgentEventLog log;
    // Declared before the daemon, so the bus outlives it.
    std::optional<PrivateSessionBus> bus;
    if (c.bus) bus.emplace(c.activatable);
    std::optional<RecordingNotificationServer> daemon;
    if (c.daemon) daemon.emplace(bus->connect());
    NotificationService service(
        log, settings, bus ? bus->connect() : QDBusConnection(QStringLiteral("not-connected")));
    EXPECT_EQ(service.canReachNotificationService(), c.available);
    // A daemon that leaves takes the service with it.
    daemon.reset();
    // The service is asked again, so a cached answer would fail. For the running daemon the result
    // turns from true to false; for the one started on demand it stays true, since the bus still
    // lists the name as activatable.
    EXPECT_EQ(service.canReachNotificationService(), c.available && !c.daemon);
  }
}

// The second call must not ask the daemon again, so its counter stays at 1 after two calls.
TEST_F(NotificationDeliveryTest, PrepareOnLaunchReachesTheDaemonOncePerProcess) {
  RecordingNotificationServer daemon(bus.connect());
  NotificationService service(log, settings, bus.connect());
  service.prepareOnLaunch();
  service.prepareOnLaunch();
  EXPECT_TRUE(service.didRequestAuthorization());
  // Barrier: an event delivered after both calls.
  QSignalSpy finished(&service, &NotificationService::deliveryFinished);
  service.post(Event::agentStopped());
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(daemon.serverInformationRequests(), 1);
  // One entry only, from the barrier event: preparing adds nothing to the log.
  EXPECT_TRUE(log.entries().size() == 1 && log.entries().front().message == "Agent stopped");
}

// The flag is a latch: setting it to false after true is ignored, so a later caller cannot undo
// the record that the start was announced.
TEST(NotificationServiceTest, AgentStartedFlagOnlyGoesFromFalseToTrue) {
  SettingsFile file;
  NotificationSettingsStore settings(file.open());
  AgentEventLog log;
  NotificationService service(log, settings, QDBusConnection(QStringLiteral("not-connected")));
  EXPECT_FALSE(service.didNotifyAgentStarted());
  service.setDidNotifyAgentStarted(true);
  EXPECT_TRUE(service.didNotifyAgentStarted());
  service.setDidNotifyAgentStarted(false);
  EXPECT_TRUE(service.didNotifyAgentStarted());
}

// The service reads the store at each decision instead of copying it when built. The failure
// passes at first, is blocked once token events are off, and passes again under errorsOnly, which
// skips the category check. The start event, otherwise free of any category switch, is then
// blocked because it is no failure.
TEST(NotificationServiceTest, SettingsChangedAfterConstructionApplyToTheNextPost) {
  SettingsFile file;
  NotificationSettingsStore settings(file.open());
  AgentEventLog log;
  NotificationService service(log, settings, QDBusConnection(QStringLiteral("not-connected")));
  const auto failure = Event::pinTestFailed("locked");
  EXPECT_TRUE(service.shouldDeliverNotification(failure));
  settings.setTokenEvents(false);
  EXPECT_FALSE(service.shouldDeliverNotification(failure));
  settings.setErrorsOnly(true);
  EXPECT_TRUE(service.shouldDeliverNotification(failure));
  EXPECT_FALSE(service.shouldDeliverNotification(Event::agentStarted(true)));
}

}  // namespace
}  // namespace velkor
