#pragma once

#include <string>
#include <vector>

namespace velkor {

// Options read at launch.
class AgentLaunchOptions {
 public:
  // True when an argument after the program name is exactly "--open-dashboard", or when
  // VELKOR_OPEN_DASHBOARD is exactly "1" (not "true", not "yes"). Reads the QCoreApplication's
  // arguments and the process environment.
  static bool shouldAutoOpenDashboard();
  // The same rule on given arguments (program name excluded) and environment value (null when
  // the variable is unset).
  static bool shouldAutoOpenDashboard(const std::vector<std::string>& arguments,
                                      const char* openDashboardVariable);

  // Whether event-log lines also go to standard error: in a headless run (its terminal, or the
  // journal of a service), or when VELKOR_LOG_STDERR is exactly "1". A desktop run keeps them in
  // memory for the dashboard: its standard error is the session's journal, where any web page
  // could otherwise add lines. Reads the process environment.
  static bool shouldLogToStandardError(bool headless);
  // The same rule on a given environment value (null when the variable is unset).
  static bool shouldLogToStandardError(bool headless, const char* logVariable);
};

}  // namespace velkor
