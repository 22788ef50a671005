#pragma once

#include <QWidget>
#include <vector>

#include "app/AgentDiagnostics.h"
#include "ui/DashboardComponents.h"

class QPushButton;
class QVBoxLayout;

namespace velkor {
class AgentAppModel;
}

namespace velkor {

// One row per place the agent depends on (trust stores, module, slots, mechanisms, port,
// certificate pin, hosts entry) and "Copy Diagnostics Report". Rows are
// "diagnostics.row.<key>" with children ".badge", ".value" and ".fix", and ".trust" ("Trust Now")
// for an NSS database that does not trust the root yet. The facts are gathered when the section
// is shown, when the server's state changes, on "Refresh" and after "Trust Now".
class DiagnosticsSection : public SectionCard {
  Q_OBJECT

 public:
  DiagnosticsSection(AgentAppModel& model, QWidget* parent = nullptr);

  // Starts a new gathering; the rows change when it lands.
  void refresh();
  const std::vector<DiagnosticsRow>& rows() const { return rows_; }
  // The report "Copy Diagnostics Report" puts on the clipboard.
  QString reportText() const;

 signals:
  void rowsChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showRows(std::vector<DiagnosticsRow> rows);

  AgentAppModel& model_;
  QWidget* rowsBox_;
  QVBoxLayout* rowsLayout_;
  QPushButton* copy_;
  std::vector<DiagnosticsRow> rows_;
};

}  // namespace velkor
