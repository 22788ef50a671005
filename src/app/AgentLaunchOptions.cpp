#include "app/AgentLaunchOptions.h"

#include <cstdlib>
#include <cstring>

namespace velkor {

namespace {

bool isExactlyOne(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

AgentLaunchOptions AgentLaunchOptions::parse(const std::vector<std::string>& arguments,
                                             const Environment& environment) {
  AgentLaunchOptions options;
  options.demoToken = isExactlyOne(environment("VELKOR_DEMO_TOKEN"));
  options.openDashboard = isExactlyOne(environment("VELKOR_OPEN_DASHBOARD"));
  options.logToStandardErrorRequested = isExactlyOne(environment("VELKOR_LOG_STDERR"));
  bool listModules = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--version") {
      options.action = Action::printVersion;
      return options;
    }
    if (argument == "--help" || argument == "-h") {
      options.action = Action::printUsage;
      return options;
    }
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--demo-token") {
      options.demoToken = true;
    } else if (argument == "--list-modules") {
      listModules = true;
    } else if (argument == "--open-dashboard") {
      options.openDashboard = true;
    } else if (argument == "--module") {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        options.action = Action::usageError;
        options.usageProblem = "--module needs the path of a PKCS#11 module";
        return options;
      }
      options.modulePath = arguments[++i];
    } else {
      options.action = Action::usageError;
      options.usageProblem = "unknown argument '" + argument + "'";
      return options;
    }
  }
  if (listModules) options.action = Action::listModules;
  return options;
}

AgentLaunchOptions AgentLaunchOptions::parse(int argc, char** argv) {
  return parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
               [](const char* name) -> const char* { return std::getenv(name); });
}

const char* AgentLaunchOptions::usage() {
  return "usage: velkor-agent [--headless] [--demo-token] [--module PATH] [--open-dashboard]\n"
         "           --headless     run the agent without tray or window\n"
         "           --demo-token   without a configured token module, use a SoftHSM demo\n"
         "                          token made for trying the agent out\n"
         "           --module PATH  use this PKCS#11 module for this run (not remembered)\n"
         "           --open-dashboard  open the dashboard once the agent has started\n"
         "       velkor-agent --list-modules  list the token modules the agent can use\n"
         "       velkor-agent --version    print the version\n";
}

}  // namespace velkor
