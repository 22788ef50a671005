// The application model's token-module operations: what the dashboard offers and the switch.
#include <filesystem>

#include "app/AgentAppModel.h"
#include "core/log/AgentEventLog.h"
#include "core/model/AgentError.h"

namespace velkor {

std::vector<PKCS11ModuleOption> AgentAppModel::offeredTokenModules() const {
  std::error_code ec;
  const bool vendorInstalled = std::filesystem::exists(vendorModule_.libraryPath, ec);
  return offeredPKCS11Modules(registeredModules_(), vendorModule_, vendorInstalled);
}

void AgentAppModel::noteBootstrapModuleFailure() {
  if (!bootstrapOutcome_ || bootstrapOutcome_->succeeded() || !server_) return;
  try {
    std::rethrow_exception(bootstrapOutcome_->error);
  } catch (const AgentError& error) {
    tokenModule_.failure = error.errorDescription();
    emit tokenModuleChanged();
  } catch (...) {
    // Not the module's failure: the server's own, shown by the lifecycle state.
  }
}

AsyncTask AgentAppModel::switchTokenModule(PKCS11Provider provider) {
  if (tokenModule_.switching) co_return;
  tokenModule_.switching = true;
  emit tokenModuleChanged();
  runtime_->markInitializing();
  viewModel_->forgetToken();
  logLine(AgentLogLevel::info,
          "Switching the token module to " + provider.name + " (" + provider.libraryPath + ")");

  std::optional<std::string> failure;
  try {
    // The work only points into this frame (see DashboardViewModel's TakenPIN for why).
    const PKCS11Provider* next = &provider;
    co_await work_.run([this, next] { token_.switchModule(*next); });
  } catch (const AgentError& error) {
    failure = error.errorDescription();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  tokenModule_ = TokenModuleState{provider, PKCS11ModuleRule::dashboard, failure, false};
  if (failure) {
    logLine(AgentLogLevel::error, "Token module " + provider.name +
                                      " could not be loaded: " + *failure +
                                      "; no token module is in use and the remembered choice "
                                      "is unchanged");
  } else {
    if (rememberModule_) rememberModule_(provider.libraryPath);
    runtime_->markReady();
    // A start that stopped only at the module is complete now.
    if (server_ && state_.kind() == AgentServerLifecycleState::Case::error) {
      setState(AgentServerLifecycleState::running());
    }
    logLine(AgentLogLevel::success, "Token module " + provider.name + " (" + provider.libraryPath +
                                        ") loaded, " +
                                        std::string(describe(PKCS11ModuleRule::dashboard)));
  }
  emit tokenModuleChanged();
  emit changed();
  co_await work_.wait(refreshTokenFromMenu());
}

}  // namespace velkor
