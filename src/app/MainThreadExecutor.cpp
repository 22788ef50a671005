/*
 * Turns Qt's queued invocation into a task executor.
 */
#include "app/MainThreadExecutor.h"

#include <QMetaObject>
#include <utility>

namespace velkor {

AgentEventLogBridge::Executor mainThreadExecutor(QObject* target) {
  return [target](std::function<void()> task) {
    // Queued even from the target's own thread, so a task never runs inside the posting call.
    QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
  };
}

}  // namespace velkor
