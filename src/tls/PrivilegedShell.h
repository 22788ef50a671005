#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velkor {

// How a shell command gets administrator rights.
enum class Elevation {
  refused,  // VELKOR_NO_ADMIN=1: nothing runs and the step reports failure
  direct,   // already root: /bin/sh runs the command itself
  pkexec,   // the desktop's administrator prompt (polkit)
};

// refused when VELKOR_NO_ADMIN=1, direct when the effective user is root, else pkexec.
Elevation elevationForThisProcess();

// `text` as one single-quoted shell word: each ' becomes '\'' inside the quotes.
std::string shellQuote(std::string_view text);

// How a step that needs administrator rights ended.
struct PrivilegedRun {
  bool succeeded = false;
  std::string failure;  // why not, in words for the log; empty on success

  static PrivilegedRun success() { return {true, {}}; }
  static PrivilegedRun failed(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return succeeded; }
};

// Runs `/bin/sh -c command` with administrator rights as `elevation` says; the command travels as
// one argument, never through another shell. Succeeds exactly when it ran and exited with status
// 0; otherwise says why: administrator steps turned off, no pkexec, a dismissed or refused prompt,
// or the command's exit status.
PrivilegedRun runShellCommandWithPrivileges(const std::string& command, Elevation elevation);

}  // namespace velkor
