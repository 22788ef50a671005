#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// What a launch asks for, read once from the command line and the environment.
struct AgentLaunchOptions {
  // Run the agent, or print one thing and leave.
  enum class Action { run, listModules, printVersion, printUsage, usageError };

  // Reads an environment variable; null when it is unset.
  using Environment = std::function<const char*(const char* name)>;

  Action action = Action::run;
  bool headless = false;
  // --demo-token, or VELKOR_DEMO_TOKEN exactly "1".
  bool demoToken = false;
  // --module PATH: the token module for this run only.
  std::optional<std::string> modulePath;
  // --open-dashboard, or VELKOR_OPEN_DASHBOARD exactly "1" (not "true", not "yes").
  bool openDashboard = false;
  // VELKOR_LOG_STDERR exactly "1".
  bool logToStandardErrorRequested = false;
  // What is wrong with the command line (usageError), as the agent prints it.
  std::string usageProblem;

  // `arguments` without the program name. Arguments are read in order: --version and --help
  // answer at once, the first wrong one is the usage error.
  static AgentLaunchOptions parse(const std::vector<std::string>& arguments,
                                  const Environment& environment);
  // The process's command line and environment.
  static AgentLaunchOptions parse(int argc, char** argv);

  // The text --help prints (and a usage error after its problem).
  static const char* usage();

  // Whether event-log lines also go to standard error: in a headless run (its terminal, or the
  // journal of a service), or when asked for. A desktop run keeps them in memory for the
  // dashboard: its standard error is the session's journal, where any web page could otherwise
  // add lines.
  bool logsToStandardError(bool runsHeadless) const {
    return runsHeadless || logToStandardErrorRequested;
  }
};

}  // namespace velkor
