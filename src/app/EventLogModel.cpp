/*
 * Relays the log's observer callback as a Qt signal, from construction until the destructor
 * removes it.
 */
#include "app/EventLogModel.h"

namespace velkor {

EventLogModel::EventLogModel(AgentEventLog& log, QObject* parent) : QObject(parent), log_(log) {
  observer_ = log_.addObserver([this] { emit changed(); });
}

EventLogModel::~EventLogModel() {
  log_.removeObserver(observer_);
}

}  // namespace velkor
