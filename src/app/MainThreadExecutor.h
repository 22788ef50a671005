#pragma once

#include <QObject>

#include "core/log/AgentEventLogBridge.h"

namespace velkor {

// An executor for AgentEventLogBridge that queues each task to `target`'s thread (the Qt main
// thread) and returns at once. `target` must outlive every thread that posts (the application
// object does); tasks still queued when it goes are dropped.
AgentEventLogBridge::Executor mainThreadExecutor(QObject* target);

}  // namespace velkor
