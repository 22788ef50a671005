#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/TokenViewModel.h"
#include "ui/DashboardComponents.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;

namespace velkor {
class EventLogModel;
class DashboardViewModel;
class NotificationSettingsStore;
}  // namespace velkor

namespace velkor {

// One card per certificate of the token view model, and the choice of the one to sign with.
// Cards are "certificates.card.<index>" with children ".subject", ".validity", ".selected",
// ".select" and detail rows ".issuer", ".serial", ...
class CertificatesSection : public SectionCard {
  Q_OBJECT

 public:
  CertificatesSection(DashboardViewModel& viewModel, QWidget* parent = nullptr);

  void refresh();

 private:
  void rebuild();

  DashboardViewModel& viewModel_;
  QLabel* empty_;
  QWidget* cards_;
  QVBoxLayout* cardsLayout_;
  std::vector<TokenCertificate> shown_;
  std::optional<std::string> shownSelection_;
  std::vector<bool> shownExpired_;
  bool built_ = false;
};

// The PIN field, "Test PIN" and the outcome line. Names under "pinTest.".
class PINTestSection : public SectionCard {
  Q_OBJECT

 public:
  PINTestSection(DashboardViewModel& viewModel, QWidget* parent = nullptr);

  void refresh();

 private:
  DashboardViewModel& viewModel_;
  QLineEdit* field_;
  QPushButton* test_;
  SymbolLabel* outcome_;
};

// The demo challenge, the signing PIN, "Sign Demo Challenge", the error line and the result box
// with the PKCS#11 trace. Names under "signingTest.".
class SigningTestSection : public SectionCard {
  Q_OBJECT

 public:
  SigningTestSection(DashboardViewModel& viewModel, QWidget* parent = nullptr);

  void refresh();

 private:
  DashboardViewModel& viewModel_;
  QLineEdit* field_;
  QPushButton* sign_;
  SymbolLabel* error_;
  QFrame* result_;
  DetailRow* dtbsHash_;
  DetailRow* signatureLength_;
  DetailRow* algorithm_;
  DetailRow* duration_;
  QLabel* traces_;
  QLabel* derTitle_;
  QLabel* der_;
};

// The five notification switches. Names under "notifications.".
class NotificationSettingsSection : public SectionCard {
  Q_OBJECT

 public:
  // `deliverable`: whether desktop notifications can be shown at all in this session.
  NotificationSettingsSection(NotificationSettingsStore& settings, bool deliverable,
                              QWidget* parent = nullptr);

  void refresh();

 private:
  NotificationSettingsStore& settings_;
  QCheckBox* enabled_;
  QCheckBox* server_;
  QCheckBox* token_;
  QCheckBox* signing_;
  QCheckBox* errorsOnly_;
};

// The debug switch, the entries (newest first) and "Clear Log". Names under "logs.".
class EventLogSection : public SectionCard {
  Q_OBJECT

 public:
  EventLogSection(EventLogModel& log, QWidget* parent = nullptr);

  void refresh();
  QTreeWidget* list() const { return list_; }

 private:
  EventLogModel& log_;
  QCheckBox* debug_;
  QLabel* empty_;
  QTreeWidget* list_;
  std::string shownFirstID_;
  std::size_t shownCount_ = static_cast<std::size_t>(-1);
};

}  // namespace velkor
