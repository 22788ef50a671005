#pragma once

#include <string>

namespace velkor {

// The published state of the HTTPS server. Two values are equal when they are the same case and,
// for `error`, carry the same message.
class AgentServerLifecycleState {
 public:
  enum class Case { error, running, stopped, starting, stopping };

  static AgentServerLifecycleState error(std::string message) {
    return AgentServerLifecycleState(Case::error, std::move(message));
  }
  static AgentServerLifecycleState running() { return AgentServerLifecycleState(Case::running); }
  static AgentServerLifecycleState stopped() { return AgentServerLifecycleState(Case::stopped); }
  static AgentServerLifecycleState starting() { return AgentServerLifecycleState(Case::starting); }
  static AgentServerLifecycleState stopping() { return AgentServerLifecycleState(Case::stopping); }

  Case kind() const { return kind_; }
  // The error's text; empty for every other case.
  const std::string& message() const { return message_; }

  bool operator==(const AgentServerLifecycleState&) const = default;

 private:
  explicit AgentServerLifecycleState(Case kind, std::string message = {})
      : kind_(kind), message_(std::move(message)) {}

  Case kind_;
  std::string message_;
};

// What the tray icon shows.
struct AgentTrayStatus {
  enum class Case { running, stopped, transitioning, error };

  Case kind = Case::stopped;
  bool tokenPresent = false;  // meaningful for `running` only

  static AgentTrayStatus running(bool tokenPresent) { return {Case::running, tokenPresent}; }
  static AgentTrayStatus stopped() { return {Case::stopped, false}; }
  static AgentTrayStatus transitioning() { return {Case::transitioning, false}; }
  static AgentTrayStatus error() { return {Case::error, false}; }

  static AgentTrayStatus from(const AgentServerLifecycleState& state, bool tokenPresent);

  bool operator==(const AgentTrayStatus&) const = default;
};

}  // namespace velkor
