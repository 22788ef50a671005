/*
 * Polls the ticket security service on a timer and publishes what changed. Each tick calls
 * refresh(), which gathers three values into one reading on the work_ object's background thread,
 * then compares them with the stored fields after resuming. However many fields differ, changed()
 * goes out once, and not at all when the reading matches what is shown.
 */
#include "app/DashboardTicketStatus.h"

#include <optional>
#include <utility>

#include "BuildConfig.h"
#include "app/DashboardPresentation.h"
#include "core/config/TicketSecurityConfig.h"
#include "core/ticket/TicketSecurityService.h"

namespace velkor {

DashboardTicketStatus::DashboardTicketStatus(TicketSecurityService& service, QObject* parent)
    : QObject(parent), service_(service), lastVerification_(noValueText) {
  timer_.setInterval(refreshInterval);
  connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
}

DashboardTicketStatus::~DashboardTicketStatus() = default;

JWKSClient::Status DashboardTicketStatus::initialStatus() {
  JWKSClient::Status status;
  status.state = JWKSClient::Status::State::expired;
  status.backendURL = build::defaultBackendURL;
  status.jwksURL = Configuration::ticketJWKSURL(status.backendURL);
  return status;
}

// The guard keeps a repeated call from restarting the interval or adding another read.
void DashboardTicketStatus::start() {
  if (timer_.isActive()) return;
  timer_.start();
  refresh();
}

void DashboardTicketStatus::stop() {
  timer_.stop();
}

AsyncTask DashboardTicketStatus::refresh() {
  struct Reading {
    JWKSClient::Status status;
    std::size_t consumed = 0;
    std::optional<VerificationOutcome> outcome;
  };
  TicketSecurityService& service = service_;
  std::optional<Reading> reading;
  try {
    reading = co_await work_.run([&service] {
      return Reading{service.status(), service.consumedTicketCount(), service.lastOutcome()};
    });
  } catch (const std::exception&) {
    // The block keeps what it showed; the next tick tries again.
  }
  if (!reading) co_return;
  // Built after the wait, so the fallback text is the one shown now, not the one from when this
  // refresh began. With no outcome yet, "—" stays "—" and the comparison below finds no
  // difference.
  std::string verification = ticketVerificationText(reading->outcome, lastVerification_);
  bool different = false;
  if (!(status_ == reading->status)) {
    status_ = std::move(reading->status);
    different = true;
  }
  if (consumedCount_ != reading->consumed) {
    consumedCount_ = reading->consumed;
    different = true;
  }
  if (lastVerification_ != verification) {
    lastVerification_ = std::move(verification);
    different = true;
  }
  if (different) emit changed();
}

}  // namespace velkor
