#pragma once

#include <QObject>
#include <deque>

#include "core/log/AgentEventLog.h"

namespace velkor {

// The event log for Qt observers: `changed` after every change of its entries or of debug mode.
// Main thread only, like the log itself; the log must outlive this object.
class EventLogModel : public QObject {
  Q_OBJECT

 public:
  explicit EventLogModel(AgentEventLog& log, QObject* parent = nullptr);
  ~EventLogModel() override;

  AgentEventLog& log() const { return log_; }
  const std::deque<AgentLogEntry>& entries() const { return log_.entries(); }
  bool debugMode() const { return log_.debugMode(); }
  void setDebugMode(bool on) { log_.setDebugMode(on); }
  void clear() { log_.clear(); }

 signals:
  void changed();

 private:
  AgentEventLog& log_;
  int observer_ = 0;
};

}  // namespace velkor
