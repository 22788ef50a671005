#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "app/AsyncTask.h"

namespace velkor {

class AgentAppModel;

// What a terminal shows of the running agent, and its ordered stop. At each start of the
// listener: where it listens and its TLS pin. Once the bootstrap has finished: readiness and the
// token, or why the token is unavailable, or (on standard error) why the start failed, which
// ends a run without a desktop with status 1. A stop prints "Stopping (why)", shuts the model
// down and ends the main loop with 0 after "Stopped".
class AgentConsole : public QObject {
  Q_OBJECT

 public:
  // `exitOnFailedStart`: without a desktop nothing else could show the failure or offer a new
  // start. The model and the application must outlive the console.
  AgentConsole(AgentAppModel& model, QCoreApplication& application, bool exitOnFailedStart,
               QObject* parent = nullptr);

  // The first call stops the agent; later ones are ignored. A bootstrap that ends after it is no
  // failure.
  void stop(const QString& why);

 private:
  void printListening();
  void reportBootstrap();
  AsyncTask reportReadiness();

  AgentAppModel& model_;
  QCoreApplication& application_;
  bool exitOnFailedStart_;
  bool stopping_ = false;
};

}  // namespace velkor
