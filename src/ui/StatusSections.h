#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/DashboardComponents.h"
#include "ui/FileManager.h"

class QLabel;
class QMenu;
class QPushButton;
class QProgressBar;

namespace velkor {
class AgentAppModel;
class DashboardTicketStatus;
class DashboardViewModel;
}  // namespace velkor

namespace velkor {

// The server's state, version, port, URL, uptime, TLS pin, the browser trust block and the
// ticket/JWKS block. Object names under "serverStatus.".
class ServerStatusSection : public SectionCard {
  Q_OBJECT

 public:
  ServerStatusSection(AgentAppModel& model, QWidget* parent = nullptr);
  ~ServerStatusSection() override;

  void refresh();
  DashboardTicketStatus& ticketStatus() { return *ticketStatus_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refreshUptime();
  void refreshTicketBlock();

  AgentAppModel& model_;
  FileManager fileManager_;
  StatusBadge* badge_;
  QLabel* error_;
  CopyableValueRow* version_;
  CopyableValueRow* port_;
  CopyableValueRow* url_;
  CopyableValueRow* uptime_;
  CopyableValueRow* spki_;
  CopyableValueRow* rootCA_;
  StatusBadge* jwksBadge_;
  DetailRow* activeKids_;
  DetailRow* lastRefresh_;
  DetailRow* cacheExpires_;
  DetailRow* consumed_;
  DetailRow* lastVerification_;
  QLabel* jwksError_;
  QTimer uptimeTimer_;
  std::unique_ptr<DashboardTicketStatus> ticketStatus_;
};

// Start, stop and restart of the HTTPS server. Object names under "serviceControl.".
class ServiceControlSection : public SectionCard {
  Q_OBJECT

 public:
  ServiceControlSection(DashboardViewModel& viewModel, QWidget* parent = nullptr);

  void refresh();

 private:
  DashboardViewModel& viewModel_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* restart_;
  QProgressBar* progress_;
};

// The token module in use (file, provider, how it was chosen, why it failed) with "Change…", the
// token's status rows and the two token buttons. Object names under "tokenStatus.". "Change…"
// opens a menu ("tokenStatus.moduleMenu") of the modules on offer, each "NAME — FILE", and
// "Choose file…".
class TokenStatusSection : public SectionCard {
  Q_OBJECT

 public:
  // Asks the user for a module file; an empty text when the user cancels.
  using FileChooser = std::function<QString(QWidget* parent)>;

  TokenStatusSection(DashboardViewModel& viewModel, QWidget* parent = nullptr);

  void refresh();
  // A file dialog for shared objects unless replaced.
  void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  QMenu* moduleMenu() const { return moduleMenu_; }

 private:
  void rebuildModuleMenu();

  DashboardViewModel& viewModel_;
  BooleanStatusRow* readerConnected_;
  BooleanStatusRow* tokenPresent_;
  DetailRow* label_;
  DetailRow* manufacturer_;
  DetailRow* model_;
  DetailRow* serial_;
  BooleanStatusRow* pinLocked_;
  BooleanStatusRow* loginRequired_;
  DetailRow* slotID_;
  DetailRow* provider_;
  DetailRow* module_;
  DetailRow* moduleRule_;
  QLabel* moduleError_;
  QPushButton* changeModule_;
  QMenu* moduleMenu_;
  FileChooser chooseFile_;
  QPushButton* refreshToken_;
  QPushButton* reloadCertificates_;
};

// A small busy indicator (the platform's progress bar in its indeterminate mode).
QProgressBar* busyIndicator(const QString& name, QWidget* parent);

}  // namespace velkor
