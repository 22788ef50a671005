#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/AgentEventLog.h"
#include "core/log/AgentEventLogBridge.h"
#include "core/util/AgentAPIValidation.h"
#include "core/util/UnicodeText.h"
#include "fixtures/SerialExecutor.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::SerialExecutor;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeated(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

TEST(AgentLogLevelTest, TextValuesRoundTripAndNothingElseParses) {
  const std::vector<std::pair<AgentLogLevel, std::string>> levels{
      {AgentLogLevel::info, "info"},
      {AgentLogLevel::success, "success"},
      {AgentLogLevel::warning, "warning"},
      {AgentLogLevel::error, "error"}};
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(rawValue(level), text);
    EXPECT_EQ(agentLogLevelFromRawValue(text), level);
  }
  for (const std::string text : {"", "Info", "ERROR", "warn", "info "}) {
    EXPECT_EQ(agentLogLevelFromRawValue(text), std::nullopt) << text;
  }
}

TEST(AgentEventLogTest, SensitivePatternsAreTheSevenInOrder) {
  const std::vector<std::string> expected{
      "(?i)pin\\s*[:=]\\s*\\S+",
      "(?i)\\\"pin\\\"\\s*:\\s*\\\"[^\\\"]*\\\"",
      "(?i)bearer\\s+[A-Za-z0-9._\\-]+",
      "(?i)agent_ticket\\s*[:=]\\s*\\S+",
      "CKA_PRIVATE_KEY",
      "(?i)private\\s+key\\s+handle",
      "(?i)handle:\\s*0x[0-9a-fA-F]+",
  };
  EXPECT_EQ(AgentEventLog::defaultSensitivePatterns(), expected);
  EXPECT_EQ(AgentEventLog().sensitivePatterns(), expected);
}

TEST(AgentEventLogTest, RedactsEverySecretAndLeavesTheRest) {
  struct Case {
    std::string message;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"Bearer abc.DEF_12-x9 rest", "[redacted] rest"},
      {"Authorization: bearer \t eyJ.a-b_c.9 done", "Authorization: [redacted] done"},
      {"header ends with Bearer", "header ends with Bearer"},
      {"Bearer ", "Bearer "},
      {"pin=1234 accepted", "[redacted] accepted"},
      {"PIN : 1234 accepted", "[redacted] accepted"},
      {"user Pin:\t9876", "user [redacted]"},
      {"pinned certificate, 3 pins", "pinned certificate, 3 pins"},
      {"body {\"pin\":\"12 34\",\"x\":1}", "body {[redacted],\"x\":1}"},
      {"{\"PIN\" : \"\"}", "{[redacted]}"},
      {"agent_ticket=eyJ.a.b next", "[redacted] next"},
      {"AGENT_TICKET : eyJ.a.b", "[redacted]"},
      {"found CKA_PRIVATE_KEY object", "found [redacted] object"},
      {"lower cka_private_key stays", "lower cka_private_key stays"},
      {"Private  Key\tHandle missing", "[redacted] missing"},
      {"object handle: 0x1A2b found", "object [redacted] found"},
      {"HANDLE:0xff", "[redacted]"},
      {"handle:0xZZ", "handle:0xZZ"},
      {"pin=1234 and agent_ticket=abc.def.ghi", "[redacted] and [redacted]"},
      // Unicode white space counts as white space on both sides of the separator.
      {"pin\xC2\xA0=\xC2\xA0"
       "1234 ok",
       "[redacted] ok"},
      {"nothing secret here", "nothing secret here"},
      {"", ""},
  };
  AgentEventLog log;
  for (const auto& c : cases) EXPECT_EQ(log.sanitize(c.message), c.stored) << c.message;
  log.setDebugMode(true);
  for (const auto& c : cases) EXPECT_EQ(log.sanitize(c.message), c.stored) << c.message;
}

TEST(AgentEventLogTest, LongMessagesAreCutAtUserPerceivedCharacters) {
  const std::string eAcute = "e\xCC\x81";                                     // 2 code points
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  const std::string flag = "\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7";                // two indicators
  struct Case {
    std::string unit;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{"a", "ASCII"},
                                         {"\xC3\xA7", "two-byte"},
                                         {eAcute, "combining"},
                                         {family, "ZWJ"},
                                         {flag, "flag"}}) {
    AgentEventLog log;
    const std::string exact = repeated(c.unit, 512);
    const std::string longer = repeated(c.unit, 513);
    EXPECT_EQ(log.sanitize(exact), exact) << c.name;
    EXPECT_EQ(log.sanitize(longer), exact + kEllipsis) << c.name;
    log.setDebugMode(true);
    EXPECT_EQ(log.sanitize(longer), longer) << c.name;
  }
}

TEST(AgentEventLogTest, RedactionComesBeforeTheCut) {
  AgentEventLog log;
  // Cut first, the JSON value would lose its closing quote, escape redaction and show "123".
  const std::string json = std::string(500, 'a') + "{\"pin\":\"123456\"}";
  EXPECT_EQ(log.sanitize(json), std::string(500, 'a') + "{[redacted]}");

  const std::string bearer = std::string(505, 'b') + " Bearer abcdefghij";
  EXPECT_EQ(log.sanitize(bearer), std::string(505, 'b') + " [redac" + kEllipsis);
}

TEST(AgentEventLogTest, IllFormedUTF8IsReplacedAndStillRedacted) {
  AgentEventLog log;
  EXPECT_EQ(log.sanitize("pin=\xFF\xFE ok \xC3"), "[redacted] ok " + kReplacement);
  EXPECT_EQ(log.sanitize("a\xED\xA0\x80z"), "a" + repeated(kReplacement, 3) + "z");  // surrogate
  EXPECT_EQ(log.sanitize(std::string(600, '\xFF')), repeated(kReplacement, 512) + kEllipsis);
  EXPECT_EQ(validUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(AgentEventLogTest, PatternThatDoesNotCompileIsSkipped) {
  const ManualClock clock;
  AgentEventLog log(clock, {"(unclosed", "secret", "[z-a]", "(?i)token"});
  EXPECT_EQ(log.sanitize("a secret (unclosed TOKEN"), "a [redacted] (unclosed [redacted]");
}

TEST(AgentEventLogTest, EntriesAreNewestFirstAndBoundedTo200) {
  ManualClock clock(std::chrono::system_clock::time_point(1'700'000'000s));
  AgentEventLog log(clock);
  for (int i = 0; i < 201; ++i) {
    log.log(i % 2 ? AgentLogLevel::warning : AgentLogLevel::info, "message " + std::to_string(i));
    clock.advance(1s);
  }
  const auto& entries = log.entries();
  ASSERT_EQ(entries.size(), AgentEventLog::maxEntries);
  EXPECT_EQ(entries.front().message, "message 200");
  EXPECT_EQ(entries.front().level, AgentLogLevel::info);
  EXPECT_EQ(entries.front().timestamp, std::chrono::system_clock::time_point(1'700'000'200s));
  EXPECT_EQ(entries.back().message, "message 1");
  EXPECT_EQ(entries.back().level, AgentLogLevel::warning);

  std::set<std::string> ids;
  for (const auto& entry : entries) {
    EXPECT_TRUE(AgentAPIValidation::isUUID(entry.id)) << entry.id;
    EXPECT_EQ(entry.id.find_first_of("ABCDEF"), std::string::npos) << entry.id;
    ids.insert(entry.id);
  }
  EXPECT_EQ(ids.size(), entries.size());
}

TEST(AgentEventLogTest, ClearEmptiesWithoutALineAndLoggingStartsAgain) {
  AgentEventLog log;
  log.log(AgentLogLevel::info, "one");
  log.log(AgentLogLevel::error, "two");
  int changes = 0;
  int stored = 0;
  log.addObserver([&] { ++changes; });
  log.addEntryListener([&](const AgentLogEntry&) { ++stored; });

  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stored, 0);

  log.log(AgentLogLevel::success, "three");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries().front().message, "three");
}

TEST(AgentEventLogTest, DebugModeTellsObserversOnlyOnARealChange) {
  AgentEventLog log;
  std::vector<bool> seen;
  log.addObserver([&] { seen.push_back(log.debugMode()); });
  log.setDebugMode(false);
  log.setDebugMode(true);
  log.setDebugMode(true);
  log.setDebugMode(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(AgentEventLogTest, ObserversAndListenersSeeTheStoredEntry) {
  AgentEventLog log;
  std::vector<std::string> observed;
  std::vector<AgentLogEntry> listened;
  const int observer = log.addObserver([&] {
    observed.push_back(log.entries().empty() ? "<empty>" : log.entries().front().message);
  });
  log.addEntryListener([&](const AgentLogEntry& entry) {
    // Listeners run before observers and see the entry already stored.
    EXPECT_EQ(log.entries().front(), entry);
    listened.push_back(entry);
  });
  // A listener that throws, and one that removes itself, do not disturb the others.
  log.addEntryListener([](const AgentLogEntry&) { throw std::runtime_error("listener failed"); });
  int selfRemoving = 0;
  int selfToken = 0;
  selfToken = log.addObserver([&] {
    ++selfRemoving;
    log.removeObserver(selfToken);
  });

  log.log(AgentLogLevel::error, "pin=1234 wrong");
  log.log(AgentLogLevel::info, "second");
  log.removeObserver(observer);
  log.log(AgentLogLevel::info, "third");

  EXPECT_EQ(observed, (std::vector<std::string>{"[redacted] wrong", "second"}));
  ASSERT_EQ(listened.size(), 3u);
  EXPECT_EQ(listened[0].message, "[redacted] wrong");
  EXPECT_EQ(listened[0].level, AgentLogLevel::error);
  EXPECT_EQ(listened[2].message, "third");
  EXPECT_EQ(selfRemoving, 1);
}

TEST(AgentEventLogBridgeTest, LinesArriveInOrderOnTheLogThread) {
  AgentEventLog log;
  std::thread::id logThread;
  {
    // Declared before the executor: its destructor still runs tasks that fill it.
    std::vector<std::thread::id> listenerThreads;
    SerialExecutor executor;
    executor.post([&] { logThread = std::this_thread::get_id(); });
    executor.post([&] {
      log.addEntryListener(
          [&](const AgentLogEntry&) { listenerThreads.push_back(std::this_thread::get_id()); });
    });
    AgentEventLogBridge bridge(log, executor.executor());
    for (int i = 0; i < 50; ++i) bridge.log(AgentLogLevel::info, "line " + std::to_string(i));
    bridge.log(AgentLogLevel::warning, "Bearer secret.token");
    executor.post([&] {
      EXPECT_EQ(listenerThreads.size(), 51u);
      for (const auto& id : listenerThreads) EXPECT_EQ(id, logThread);
    });
  }  // the executor runs what is queued, then joins
  EXPECT_NE(logThread, std::this_thread::get_id());
  ASSERT_EQ(log.entries().size(), 51u);
  EXPECT_EQ(log.entries().front().message, "[redacted]");
  EXPECT_EQ(log.entries().front().level, AgentLogLevel::warning);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(log.entries()[50 - i].message, "line " + std::to_string(i));
}

TEST(AgentEventLogBridgeTest, ManyThreadsNeverWaitAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 25;  // 200 in all: exactly what the log keeps
  AgentEventLog log;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    SerialExecutor executor;
    // The log's thread is stuck until every writer has returned: a bridge call that waited
    // for its line to be stored could never return.
    executor.post([opened] { opened.wait(); });
    AgentEventLogBridge bridge(log, executor.executor());
    auto writers = std::async(std::launch::async, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&bridge, t] {
          for (int i = 0; i < kLinesEach; ++i) {
            bridge.log(AgentLogLevel::info, std::to_string(t) + ":" + std::to_string(i));
          }
        });
      }
      for (auto& thread : threads) thread.join();
    });
    const bool returned = writers.wait_for(120s) == std::future_status::ready;
    gate.set_value();
    writers.wait();
    ASSERT_TRUE(returned) << "bridge calls waited for the log's thread";
  }
  ASSERT_EQ(log.entries().size(), static_cast<std::size_t>(kThreads * kLinesEach));
  // Every line is there once, and each writer's lines keep their order (oldest is last).
  std::map<int, int> nextExpected;
  for (auto it = log.entries().rbegin(); it != log.entries().rend(); ++it) {
    const auto colon = it->message.find(':');
    const int thread = std::stoi(it->message.substr(0, colon));
    const int line = std::stoi(it->message.substr(colon + 1));
    EXPECT_EQ(line, nextExpected[thread]++) << it->message;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextExpected[t], kLinesEach);
}

TEST(AgentEventLogBridgeTest, AnExecutorThatFailsNeverReachesTheCaller) {
  AgentEventLog log;
  int attempts = 0;
  const AgentEventLogBridge throwing(log, [&](std::function<void()>) {
    ++attempts;
    throw std::runtime_error("queue closed");
  });
  throwing.log(AgentLogLevel::error, "lost");
  EXPECT_EQ(attempts, 1);
  const AgentEventLogBridge empty(log, nullptr);
  empty.log(AgentLogLevel::error, "lost too");
  EXPECT_TRUE(log.entries().empty());
}

TEST(SerialExecutorTest, RunsEveryQueuedTaskInOrderEvenAfterAFailure) {
  std::vector<int> ran;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    SerialExecutor executor;
    executor.post([opened] { opened.wait(); });
    executor.post([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 100; ++i) executor.post([&ran, i] { ran.push_back(i); });
    // A task may post more work; it runs after what was already queued.
    executor.post([&] { executor.post([&ran] { ran.push_back(1000); }); });
    gate.set_value();
  }
  ASSERT_EQ(ran.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(ran.back(), 1000);
}

}  // namespace
}  // namespace velkor
