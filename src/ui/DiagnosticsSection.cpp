/*
 * Shows the agent's set-up facts as a card of rows and offers the same facts as plain text for the
 * clipboard. refresh() starts a gathering whose answer arrives later in a callback, is turned into
 * rows and handed to showRows(), which replaces the whole list. The drawn rows and the copied
 * report both come from rows_, so they agree. Being shown, the Refresh button and a finished
 * "Trust Now" start a gathering; the two model signals do so only while the card is visible.
 */
#include "ui/DiagnosticsSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AgentAppModel.h"
#include "ui/DashboardStyle.h"

namespace velkor {

DiagnosticsSection::DiagnosticsSection(AgentAppModel& model, QWidget* parent)
    : SectionCard(QStringLiteral("diagnostics"), QStringLiteral("Diagnostics"),
                  QStringLiteral("stethoscope"), parent),
      model_(model) {
  auto* note = plainTextLabel(
      QStringLiteral("Where the agent's set-up stands on this computer, one row per place."), this);
  note->setObjectName(QStringLiteral("diagnostics.note"));
  note->setFont(fontFor(TextStyle::caption));
  setTextColor(note, secondaryColor());
  contentLayout()->addWidget(note);

  rowsBox_ = new QWidget(this);
  rowsBox_->setObjectName(QStringLiteral("diagnostics.rows"));
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(8);
  contentLayout()->addWidget(rowsBox_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
  refreshButton->setObjectName(QStringLiteral("diagnostics.refresh"));
  copy_ = new QPushButton(QStringLiteral("Copy Diagnostics Report"), this);
  copy_->setObjectName(QStringLiteral("diagnostics.copy"));
  // Off until showRows() has run once; before that rows_ is empty and there is nothing to report.
  copy_->setEnabled(false);
  buttons->addWidget(refreshButton);
  buttons->addWidget(copy_);
  buttons->addStretch();
  contentLayout()->addLayout(buttons);

  connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
  connect(copy_, &QPushButton::clicked, this, [this] { copyPlainText(reportText()); });
  // A hidden card can skip these signals because showEvent() gathers afresh when it appears.
  connect(&model_, &AgentAppModel::serverLifecycleStateChanged, this, [this] {
    if (isVisible()) refresh();
  });
  connect(&model_, &AgentAppModel::tokenModuleChanged, this, [this] {
    if (isVisible()) refresh();
  });
}

void DiagnosticsSection::refresh() {
  // The section may be destroyed while the gathering runs. The guard then reads null, so the first
  // callback answers false and the second leaves the rows alone.
  QPointer<DiagnosticsSection> self(this);
  AgentDiagnostics::gather(
      model_, [self] { return !self.isNull(); },
      [self](AgentDiagnosticsFacts facts) {
        if (self) self->showRows(AgentDiagnostics::rowsFrom(facts));
      });
}

QString DiagnosticsSection::reportText() const {
  return qs(AgentDiagnostics::reportText(rows_));
}

void DiagnosticsSection::showEvent(QShowEvent* event) {
  SectionCard::showEvent(event);
  refresh();
}

void DiagnosticsSection::showRows(std::vector<DiagnosticsRow> rows) {
  rows_ = std::move(rows);
  // Deleting a layout item does not delete its widget, so both are deleted here.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const DiagnosticsRow& row : rows_) {
    const QString name = QStringLiteral("diagnostics.row.") + qs(row.key);
    auto* widget = new QWidget(rowsBox_);
    widget->setObjectName(name);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* badge = new StatusBadge(widget);
    badge->setObjectName(name + QStringLiteral(".badge"));
    badge->set(row.ok ? QStringLiteral("OK") : QStringLiteral("Failing"),
               row.ok ? StatusBadge::Style::success : StatusBadge::Style::error);
    // Every row has its own layout, so the fixed widths of 72 here and 220 for the place are what
    // line the columns up.
    badge->setFixedWidth(72);
    badge->setAlignment(Qt::AlignCenter);
    line->addWidget(badge, 0, Qt::AlignTop);
    auto* place = plainTextLabel(qs(row.place), widget);
    place->setObjectName(name + QStringLiteral(".place"));
    place->setFixedWidth(220);
    place->setWordWrap(true);
    setTextColor(place, secondaryColor());
    line->addWidget(place, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* value = selectableLabel(name + QStringLiteral(".value"), widget);
    value->setText(qs(row.value));
    text->addWidget(value);
    if (!row.fix.empty()) {
      auto* fix = selectableLabel(name + QStringLiteral(".fix"), widget);
      fix->setText(qs(row.fix));
      fix->setFont(fontFor(TextStyle::caption, true));
      setTextColor(fix, errorColor());
      text->addWidget(fix);
    }
    line->addLayout(text, 1);
    if (row.trustNow) {
      auto* trust = new QPushButton(QStringLiteral("Trust Now"), widget);
      trust->setObjectName(name + QStringLiteral(".trust"));
      // The store is copied because `row` refers into rows_, which the next gathering replaces.
      // The button is not switched on again here: the refresh afterwards builds new rows. Passing
      // `this` as context drops that step if the section is gone.
      connect(trust, &QPushButton::clicked, this, [this, trust, store = *row.trustNow] {
        trust->setEnabled(false);
        model_.trustStoreNow(store.name, store.location).future().then(this, [this] { refresh(); });
      });
      line->addWidget(trust, 0, Qt::AlignTop);
    }
    rowsLayout_->addWidget(widget);
  }
  copy_->setEnabled(true);
  emit rowsChanged();
}

}  // namespace velkor
