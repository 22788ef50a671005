#include "tls/PrivilegedShell.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tls/ChildProcess.h"

namespace velkor {

Elevation elevationForThisProcess() {
  const char* noAdmin = std::getenv("VELKOR_NO_ADMIN");
  if (noAdmin != nullptr && std::strcmp(noAdmin, "1") == 0) return Elevation::refused;
  return geteuid() == 0 ? Elevation::direct : Elevation::pkexec;
}

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace {

PrivilegedRun outcomeOf(const ChildProcessResult& result, bool throughPkexec) {
  if (result.succeeded()) return PrivilegedRun::success();
  if (!result.started) {
    if (throughPkexec && result.startError == ENOENT) {
      return PrivilegedRun::failed("no pkexec on this computer: install the package pkexec");
    }
    return PrivilegedRun::failed("could not run " + result.output);
  }
  // pkexec's own statuses: 126 for a dismissed prompt, 127 when it did not get the rights (its
  // message says why; a command that is not found ends with 127 too).
  if (throughPkexec && result.exitStatus == 126) {
    return PrivilegedRun::failed("the administrator prompt was dismissed");
  }
  if (throughPkexec && result.exitStatus == 127) {
    if (result.output.find("authentication agent") != std::string::npos) {
      return PrivilegedRun::failed(
          "pkexec found no polkit authentication agent in this session to ask for the password");
    }
    if (result.output.find("Not authorized") != std::string::npos) {
      return PrivilegedRun::failed("the administrator prompt refused the rights: not authorized");
    }
  }
  if (result.exitStatus < 0) return PrivilegedRun::failed("the command did not finish normally");
  return PrivilegedRun::failed("the command failed with status " +
                               std::to_string(result.exitStatus));
}

}  // namespace

PrivilegedRun runShellCommandWithPrivileges(const std::string& command, Elevation elevation) {
  switch (elevation) {
    case Elevation::refused:
      return PrivilegedRun::failed("administrator steps are turned off by VELKOR_NO_ADMIN=1");
    case Elevation::direct:
      return outcomeOf(runChildProcess({"/bin/sh", "-c", command}), false);
    case Elevation::pkexec:
      // pkexec wants an absolute program path; the prompt names /bin/sh and shows the command.
      return outcomeOf(runChildProcess({"pkexec", "/bin/sh", "-c", command}), true);
  }
  return PrivilegedRun::failed("unknown elevation");
}

}  // namespace velkor
