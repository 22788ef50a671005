#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

struct ChildProcessResult {
  bool started = false;  // false: the program could not be run at all (see `output`)
  int exitStatus = -1;   // -1 when it did not exit normally
  std::string output;    // standard output and standard error, interleaved

  bool succeeded() const { return started && exitStatus == 0; }
};

// Runs `arguments` (the program, looked up in PATH, then its arguments) without a shell, feeds it
// `input` on standard input and waits for it. Never throws for a failing program.
ChildProcessResult runChildProcess(const std::vector<std::string>& arguments,
                                   std::string_view input = {});

}  // namespace velkor
