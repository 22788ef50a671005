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
};

}  // namespace velkor
