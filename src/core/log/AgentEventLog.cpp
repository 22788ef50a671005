#include "core/log/AgentEventLog.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <optional>

#include "core/util/RandomUUID.h"
#include "core/util/UnicodeText.h"

namespace velkor {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePointer = std::unique_ptr<pcre2_code, CodeDeleter>;

// Every match of `code` in `text` replaced by "[redacted]"; nothing when matching fails (for
// example a match limit reached).
std::optional<std::string> redactMatches(const pcre2_code* code, const std::string& text) {
  std::string output(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = output.size();
    const int result = pcre2_substitute(
        code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(kRedacted.data()), kRedacted.size(),
        reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
    if (result >= 0) {
      output.resize(length);
      return output;
    }
    if (result != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    output.assign(length, '\0');  // `length` now holds the size needed
  }
  return std::nullopt;
}

}  // namespace

// The patterns compiled once per log. UTF and UCP give the Unicode meaning of \s, \S and (?i)
// that the patterns are written for; MATCH_INVALID_UTF keeps matching defined even if
// ill-formed text ever reached it.
class AgentEventLog::CompiledPatterns {
 public:
  explicit CompiledPatterns(const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      int errorCode = 0;
      PCRE2_SIZE errorOffset = 0;
      CodePointer code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &errorCode,
                                     &errorOffset, nullptr));
      if (code) codes_.push_back(std::move(code));  // a pattern that does not compile is skipped
    }
  }

  // Nothing when a pattern could not be applied: the caller then withholds the whole text.
  std::optional<std::string> redact(std::string text) const {
    for (const auto& code : codes_) {
      auto redacted = redactMatches(code.get(), text);
      if (!redacted) return std::nullopt;
      text = std::move(*redacted);
    }
    return text;
  }

 private:
  std::vector<CodePointer> codes_;
};

const std::vector<std::string>& AgentEventLog::defaultSensitivePatterns() {
  static const std::vector<std::string> patterns{
      R"re((?i)pin\s*[:=]\s*\S+)re",
      R"re((?i)\"pin\"\s*:\s*\"[^\"]*\")re",
      R"re((?i)bearer\s+[A-Za-z0-9._\-]+)re",
      R"re((?i)agent_ticket\s*[:=]\s*\S+)re",
      R"re(CKA_PRIVATE_KEY)re",
      R"re((?i)private\s+key\s+handle)re",
      R"re((?i)handle:\s*0x[0-9a-fA-F]+)re",
  };
  return patterns;
}

AgentEventLog::AgentEventLog() : AgentEventLog(SystemClock::shared()) {}

AgentEventLog::AgentEventLog(const Clock& clock)
    : AgentEventLog(clock, defaultSensitivePatterns()) {}

AgentEventLog::AgentEventLog(const Clock& clock, std::vector<std::string> sensitivePatterns)
    : clock_(clock),
      sensitivePatterns_(std::move(sensitivePatterns)),
      compiled_(std::make_unique<CompiledPatterns>(sensitivePatterns_)) {}

AgentEventLog::~AgentEventLog() = default;

AgentEventLog& AgentEventLog::shared() {
  static AgentEventLog log;
  return log;
}

std::string AgentEventLog::sanitize(std::string_view message) const {
  auto redacted = compiled_->redact(validUTF8(message));
  // A secret must never survive a failed redaction.
  if (!redacted) return std::string(kRedacted);
  std::string text = std::move(*redacted);
  if (debugMode_) return text;
  if (const auto cut = byteLengthOfFirstGraphemes(text, maxMessageCharacters)) {
    text.resize(*cut);
    text += kEllipsis;
  }
  return text;
}

void AgentEventLog::log(AgentLogLevel level, std::string_view message) {
  entries_.push_front(AgentLogEntry{randomUUID(), clock_.now(), level, sanitize(message)});
  while (entries_.size() > maxEntries) entries_.pop_back();

  // Copies: a listener may add or remove listeners while being called.
  const auto listeners = entryListeners_;
  const AgentLogEntry stored = entries_.front();
  for (const auto& [token, listener] : listeners) {
    try {
      listener(stored);
    } catch (...) {
      // A failing listener must not turn logging into a failure for the caller.
    }
  }
  notifyObservers();
}

void AgentEventLog::clear() {
  entries_.clear();
  notifyObservers();
}

void AgentEventLog::setDebugMode(bool on) {
  if (debugMode_ == on) return;
  debugMode_ = on;
  notifyObservers();
}

int AgentEventLog::addObserver(Observer observer) {
  const int token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void AgentEventLog::removeObserver(int token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

int AgentEventLog::addEntryListener(EntryListener listener) {
  const int token = nextToken_++;
  entryListeners_.emplace_back(token, std::move(listener));
  return token;
}

void AgentEventLog::removeEntryListener(int token) {
  std::erase_if(entryListeners_, [token](const auto& entry) { return entry.first == token; });
}

void AgentEventLog::notifyObservers() {
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) {
    try {
      if (observer) observer();
    } catch (...) {
      // Same as listeners: the change has happened whatever an observer does.
    }
  }
}

}  // namespace velkor
