#include "app/AgentLaunchOptions.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velkor {

bool AgentLaunchOptions::shouldAutoOpenDashboard() {
  std::vector<std::string> arguments;
  if (QCoreApplication::instance()) {
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdString());
  }
  return shouldAutoOpenDashboard(arguments, std::getenv("VELKOR_OPEN_DASHBOARD"));
}

bool AgentLaunchOptions::shouldAutoOpenDashboard(const std::vector<std::string>& arguments,
                                                 const char* openDashboardVariable) {
  if (std::ranges::find(arguments, "--open-dashboard") != arguments.end()) return true;
  return openDashboardVariable && std::strcmp(openDashboardVariable, "1") == 0;
}

bool AgentLaunchOptions::shouldLogToStandardError(bool headless) {
  return shouldLogToStandardError(headless, std::getenv("VELKOR_LOG_STDERR"));
}

bool AgentLaunchOptions::shouldLogToStandardError(bool headless, const char* logVariable) {
  return headless || (logVariable && std::strcmp(logVariable, "1") == 0);
}

}  // namespace velkor
