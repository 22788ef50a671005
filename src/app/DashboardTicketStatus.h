#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <string>

#include "app/AsyncTask.h"
#include "core/ticket/JWKSClient.h"

namespace velkor {

class TicketSecurityService;

// The Server Status section's ticket/JWKS block: the JWKS status, the number of consumed tickets
// and the last verification's outcome, read from the ticket security service off the main thread.
// Starts from the values before any refresh (status `expired` for the configured backend, no keys,
// no dates, 0 tickets, "—"); while running it refreshes at once and then every refreshInterval. A
// refresh that finishes after a later one still wins: the last completion is shown.
class DashboardTicketStatus : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds refreshInterval{15000};

  // `service` must outlive this object.
  explicit DashboardTicketStatus(TicketSecurityService& service, QObject* parent = nullptr);
  ~DashboardTicketStatus() override;

  // The status before the first refresh, for the build's default backend.
  static JWKSClient::Status initialStatus();

  const JWKSClient::Status& status() const { return status_; }
  std::size_t consumedCount() const { return consumedCount_; }
  const std::string& lastVerification() const { return lastVerification_; }

  // The block is shown: refresh now and on every tick. Calling it again while running does nothing.
  void start();
  // The block is hidden: no more ticks (a refresh under way still lands).
  void stop();
  bool isRunning() const { return timer_.isActive(); }

  AsyncTask refresh();

 signals:
  // After any field took a different value.
  void changed();

 private:
  TicketSecurityService& service_;
  JWKSClient::Status status_ = initialStatus();
  std::size_t consumedCount_ = 0;
  std::string lastVerification_;
  QTimer timer_;
  // Last: destroyed first, so no refresh resumes into a destroyed object.
  BackgroundWork work_{1};
};

}  // namespace velkor
