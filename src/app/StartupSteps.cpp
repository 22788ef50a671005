/*
 * Binds the model's startup steps to the hosts-file and root-CA code.
 */
#include "app/AgentAppModel.h"
#include "tls/HostsFileManager.h"
#include "tls/LocalRootCATrust.h"

namespace velkor {

// The second step captures clock by reference, so clock must outlive the returned steps.
AgentAppModel::StartupSteps AgentAppModel::StartupSteps::system(const Clock& clock) {
  return StartupSteps{
      [](const TrustEventLog& log) { HostsFileManager::performStartupStep(log); },
      [&clock](const TrustEventLog& log) { return LocalRootCATrust::ensureInstalled(log, clock); },
  };
}

}  // namespace velkor
