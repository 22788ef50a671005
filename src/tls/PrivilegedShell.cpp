#include "tls/PrivilegedShell.h"

#include <unistd.h>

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

bool runShellCommandWithPrivileges(const std::string& command, Elevation elevation) {
  switch (elevation) {
    case Elevation::refused:
      return false;
    case Elevation::direct:
      return runChildProcess({"/bin/sh", "-c", command}).succeeded();
    case Elevation::pkexec:
      // pkexec wants an absolute program path; the prompt names /bin/sh and shows the command.
      return runChildProcess({"pkexec", "/bin/sh", "-c", command}).succeeded();
  }
  return false;
}

}  // namespace velkor
