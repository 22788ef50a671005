#include "app/AgentConsole.h"

#include <QPointer>

#include <cstdio>
#include <exception>
#include <string>

#include "app/AgentAppModel.h"
#include "core/model/AgentError.h"
#include "core/token/PKCS11Manager.h"

namespace velkor {

namespace {

void printTokenState(const TokenSnapshot& snapshot, const std::string& providerName) {
  if (snapshot.status == TokenSnapshot::Status::absent) {
    std::printf("Token: none present (provider %s)\n", providerName.c_str());
  } else {
    std::printf("Token: %s \"%s\" in slot %llu (provider %s)\n",
                TokenSnapshot::rawValue(snapshot.status).c_str(), snapshot.label.c_str(),
                static_cast<unsigned long long>(snapshot.slotID.value_or(0)), providerName.c_str());
  }
  std::fflush(stdout);
}

void printTokenUnavailable(const std::exception_ptr& failure, const std::string& modulePath) {
  try {
    std::rethrow_exception(failure);
  } catch (const AgentError& error) {
    std::printf("Token: unavailable: %s\n", error.errorDescription().c_str());
    if (error.kind() == AgentError::Case::libraryNotFound) {
      std::printf("%s\n", moduleMissingHelp(error.path()).c_str());
    } else if (error.kind() == AgentError::Case::initializationFailed) {
      std::printf("%s\n", moduleInitializationHelp(modulePath).c_str());
    }
  } catch (const std::exception& error) {
    std::printf("Token: unavailable: %s\n", error.what());
  }
  std::fflush(stdout);
}

}  // namespace

AgentConsole::AgentConsole(AgentAppModel& model, QCoreApplication& application,
                           bool exitOnFailedStart, QObject* parent)
    : QObject(parent),
      model_(model),
      application_(application),
      exitOnFailedStart_(exitOnFailedStart) {
  connect(&model, &AgentAppModel::serverStarted, this, &AgentConsole::printListening);
  connect(&model, &AgentAppModel::bootstrapFinished, this, &AgentConsole::reportBootstrap);
}

void AgentConsole::printListening() {
  const auto& configuration = model_.configuration();
  std::printf("Velkor Agent %s listening on https://%s:%lld\n", configuration.agentVersion.c_str(),
              configuration.host.c_str(), static_cast<long long>(configuration.port));
  if (model_.certificateStore()) {
    std::printf("TLS certificate SPKI SHA-256 pin: %s\n",
                model_.certificateStore()->spkiSHA256Hex.c_str());
  }
  std::fflush(stdout);
}

// Readiness, then the token as read once the bootstrap has finished. A stop that comes while the
// token is read has the last word: "Stopped" follows "Stopping" directly.
AsyncTask AgentConsole::reportReadiness() {
  std::printf("Agent ready\n");
  std::fflush(stdout);
  PKCS11Manager& manager = model_.token();
  QPointer<AgentConsole> self(this);
  try {
    TokenSnapshot snapshot =
        co_await model_.backgroundWork().run([&manager] { return manager.tokenSnapshot(); });
    if (self && !stopping_) printTokenState(snapshot, manager.providerNameValue());
  } catch (const std::exception&) {
    if (self && !stopping_) {
      printTokenUnavailable(std::current_exception(), manager.provider().libraryPath);
    }
  }
}

void AgentConsole::reportBootstrap() {
  if (stopping_) return;
  const auto& outcome = *model_.bootstrapOutcome();
  if (outcome.succeeded()) {
    reportReadiness();
  } else if (model_.isServerRunning()) {
    // The server keeps answering ping and health; token requests get "Agent is initializing".
    printTokenUnavailable(outcome.error, model_.tokenModule().provider.libraryPath);
  } else {
    std::fprintf(stderr, "%s\n", outcome.description.c_str());
    // On the desktop the menu shows the failure and offers to start the server again.
    if (exitOnFailedStart_) application_.exit(1);
  }
}

void AgentConsole::stop(const QString& why) {
  if (stopping_) return;
  stopping_ = true;
  std::printf("Stopping (%s)\n", why.toUtf8().constData());
  std::fflush(stdout);
  // The event log reports each step ("PKCS#11 finalized" last); this line only closes the
  // "Stopping" one.
  model_.shutdown().future().then(this, [this] {
    std::printf("Stopped\n");
    std::fflush(stdout);
    application_.exit(0);
  });
}

}  // namespace velkor
