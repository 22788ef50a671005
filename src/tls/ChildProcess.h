#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

struct ChildProcessResult {
  bool started = false;  // false: the program could not be run at all (see `output`)
  int startError = 0;    // the errno of a failed start (ENOENT: no such program)
  int exitStatus = -1;   // -1 when it did not exit normally
  std::string output;    // standard output and standard error, interleaved

  bool succeeded() const { return started && exitStatus == 0; }
};

// One variable the child gets in place of the agent's own value (or in addition to its
// environment).
struct EnvironmentOverride {
  std::string name;
  std::string value;
};

// Runs `arguments` (the program, looked up in PATH, then its arguments) without a shell, with the
// agent's environment changed by `environment`, feeds it `input` on standard input and waits for
// it. Never throws for a failing program.
ChildProcessResult runChildProcess(const std::vector<std::string>& arguments,
                                   std::string_view input = {},
                                   const std::vector<EnvironmentOverride>& environment = {});

}  // namespace velkor
