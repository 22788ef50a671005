#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/AgentLogEntry.h"
#include "core/log/AgentLogLevel.h"
#include "core/util/Clock.h"

namespace velkor {

// The agent's in-memory event log: short lines for the dashboard, newest first, at most
// `maxEntries`, with PINs, tickets, bearer credentials and key handles redacted before a line is
// stored. Nothing is written to disk.
//
// Thread safety: none. One thread (the application's main thread) owns the log; every other
// thread writes through AgentEventLogBridge.
class AgentEventLog {
 public:
  static constexpr std::size_t maxEntries = 200;
  // Messages longer than this many user-perceived characters are cut unless in debug mode.
  static constexpr std::size_t maxMessageCharacters = 512;

  // The seven redaction patterns, in the order they are applied.
  static const std::vector<std::string>& defaultSensitivePatterns();

  AgentEventLog();
  explicit AgentEventLog(const Clock& clock);
  // Patterns that do not compile are skipped.
  AgentEventLog(const Clock& clock, std::vector<std::string> sensitivePatterns);
  ~AgentEventLog();
  AgentEventLog(const AgentEventLog&) = delete;
  AgentEventLog& operator=(const AgentEventLog&) = delete;

  // The process-wide log, created empty on first use.
  static AgentEventLog& shared();

  void log(AgentLogLevel level, std::string_view message);
  // Empties the list; adds no line of its own.
  void clear();
  const std::deque<AgentLogEntry>& entries() const { return entries_; }

  bool debugMode() const { return debugMode_; }
  // Observers are told only when the value really changes.
  void setDebugMode(bool on);

  const std::vector<std::string>& sensitivePatterns() const { return sensitivePatterns_; }

  // Called after every change of entries or debugMode, on the log's thread.
  using Observer = std::function<void()>;
  int addObserver(Observer observer);
  void removeObserver(int token);

  // Called with each stored entry right after it is stored.
  using EntryListener = std::function<void(const AgentLogEntry&)>;
  int addEntryListener(EntryListener listener);
  void removeEntryListener(int token);

  // Redaction, then (outside debug mode) the length cut. Ill-formed UTF-8 is replaced by U+FFFD
  // first, so stored messages are always well-formed.
  std::string sanitize(std::string_view message) const;

 private:
  class CompiledPatterns;

  void notifyObservers();

  const Clock& clock_;
  std::vector<std::string> sensitivePatterns_;
  std::unique_ptr<CompiledPatterns> compiled_;
  std::deque<AgentLogEntry> entries_;
  bool debugMode_ = false;
  int nextToken_ = 1;
  std::vector<std::pair<int, Observer>> observers_;
  std::vector<std::pair<int, EntryListener>> entryListeners_;
};

}  // namespace velkor
