#pragma once

#include <string>
#include <string_view>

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

// Runs `/bin/sh -c command` with administrator rights as `elevation` says; the command travels as
// one argument, never through another shell. True exactly when it ran and exited with status 0
// (a dismissed prompt is a failure).
bool runShellCommandWithPrivileges(const std::string& command, Elevation elevation);

}  // namespace velkor
