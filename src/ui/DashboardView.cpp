/*
 * Lays out the main page, a sidebar of destinations beside a scrolling column of sections, and
 * keeps it in step with the models. Model signals lead to refresh(), which pushes current state
 * into the header badge, banner, busy indicator and most sections. Navigation runs in a circle: a
 * sidebar click asks the navigation state for a destination, the scroll coordinator requests a
 * scroll, and the scroll bar's movement is reported back to the coordinator. For this the
 * coordinator needs the sections' current positions, which an event filter reports again after
 * layout changes.
 */
#include "ui/DashboardView.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AgentAppModel.h"
#include "app/DashboardNavigationState.h"
#include "app/DashboardPresentation.h"
#include "app/DashboardScrollCoordinator.h"
#include "app/DashboardViewModel.h"
#include "app/EventLogModel.h"
#include "app/NotificationService.h"
#include "app/TokenViewModel.h"
#include "ui/DashboardComponents.h"
#include "ui/DashboardStyle.h"
#include "ui/DiagnosticsSection.h"
#include "ui/OperationSections.h"
#include "ui/StatusSections.h"

namespace velkor {

namespace {

// The info case shares the final return, so a value outside the enumeration is shown as info too.
OperationMessageBanner::Style bannerStyle(OperationMessageStyle style) {
  switch (style) {
    case OperationMessageStyle::success:
      return OperationMessageBanner::Style::success;
    case OperationMessageStyle::failure:
      return OperationMessageBanner::Style::failure;
    case OperationMessageStyle::info:
      break;
  }
  return OperationMessageBanner::Style::info;
}

}  // namespace

// The event log model and the coordinator are made in the initializer list because the body hands
// them to the logs section and to the connections. In the body, content_ must exist before
// buildHeader() and the sections, which are created as its children, and every widget must exist
// before the closing refresh().
DashboardView::DashboardView(DashboardViewModel& viewModel, DashboardNavigationState& navigation,
                             QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      navigation_(navigation),
      eventLog_(std::make_unique<EventLogModel>(viewModel.eventLog())),
      coordinator_(std::make_unique<DashboardScrollCoordinator>(navigation)) {
  setObjectName(QStringLiteral("dashboard"));
  setMinimumSize(920, 780);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  // Created without a parent; the splitter becomes its parent in addWidget().
  QWidget* sidebar = buildSidebar();
  split->addWidget(sidebar);

  auto* detail = new QWidget(split);
  auto* detailColumn = new QVBoxLayout(detail);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  detailColumn->setSpacing(0);

  // The toolbar: a busy indicator while the token is read, then "Refresh All".
  auto* toolbar = new QWidget(detail);
  toolbar->setObjectName(QStringLiteral("toolbar"));
  auto* toolRow = new QHBoxLayout(toolbar);
  toolRow->setContentsMargins(12, 6, 12, 6);
  toolRow->setSpacing(8);
  toolRow->addStretch();
  // Its visibility is decided by refresh(), from the token's state.
  progress_ = busyIndicator(QStringLiteral("toolbar.progress"), toolbar);
  toolRow->addWidget(progress_);
  auto* refreshAll = new QPushButton(QStringLiteral("Refresh All"), toolbar);
  refreshAll->setObjectName(QStringLiteral("toolbar.refreshAll"));
  toolRow->addWidget(refreshAll);
  detailColumn->addWidget(toolbar);
  auto* rule = new QFrame(detail);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  detailColumn->addWidget(rule);
  connect(refreshAll, &QPushButton::clicked, this, [this] { viewModel_.refreshAll(); });

  page_ = new QScrollArea(detail);
  page_->setObjectName(QStringLiteral("page"));
  // Lets the scroll area resize the content to the width of its viewport, so the sections follow
  // the window's width.
  page_->setWidgetResizable(true);
  // A bar that is always present keeps the viewport's width constant. If it came and went with the
  // content's height, text would wrap anew each time.
  page_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page_->setFrameShape(QFrame::NoFrame);
  // Has no parent until setWidget() below, where the scroll area takes ownership.
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("page.content"));
  content_->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(20);

  AgentAppModel& model = viewModel_.appModel();
  QWidget* header = buildHeader();
  banner_ = new OperationMessageBanner(QStringLiteral("banner"), content_);
  serverStatus_ = new ServerStatusSection(model, content_);
  serviceControl_ = new ServiceControlSection(viewModel_, content_);
  tokenStatus_ = new TokenStatusSection(viewModel_, content_);
  certificates_ = new CertificatesSection(viewModel_, content_);
  pinTest_ = new PINTestSection(viewModel_, content_);
  signingTest_ = new SigningTestSection(viewModel_, content_);
  notifications_ = new NotificationSettingsSection(
      viewModel_.notificationSettings(), viewModel_.notifications().canReachNotificationService(),
      content_);
  logs_ = new EventLogSection(*eventLog_, content_);
  diagnostics_ = new DiagnosticsSection(model, content_);
  // This is the order of the sections from top to bottom. The casts give the braced list a single
  // element type, which the loop needs in order to deduce it.
  for (QWidget* widget :
       {header, static_cast<QWidget*>(banner_), static_cast<QWidget*>(serverStatus_),
        static_cast<QWidget*>(serviceControl_), static_cast<QWidget*>(tokenStatus_),
        static_cast<QWidget*>(certificates_), static_cast<QWidget*>(pinTest_),
        static_cast<QWidget*>(signingTest_), static_cast<QWidget*>(notifications_),
        static_cast<QWidget*>(logs_), static_cast<QWidget*>(diagnostics_)}) {
    column->addWidget(widget);
  }
  // Takes up spare height at the bottom, so that a short page keeps its sections together at the
  // top.
  column->addStretch();
  // Where each destination scrolls to. The server destination leads to the service control
  // section, while the banner and the server status section have no entry of their own and so are
  // never scroll targets or reported positions.
  sections_ = {
      {DashboardDestination::overview, header},
      {DashboardDestination::server, serviceControl_},
      {DashboardDestination::token, tokenStatus_},
      {DashboardDestination::certificates, certificates_},
      {DashboardDestination::pinTest, pinTest_},
      {DashboardDestination::signingTest, signingTest_},
      {DashboardDestination::notificationSettings, notifications_},
      {DashboardDestination::logs, logs_},
      {DashboardDestination::diagnostics, diagnostics_},
  };
  // Installed before the content enters the scroll area, so the moves and resizes of the first
  // layout are already seen.
  for (const auto& [destination, widget] : sections_) widget->installEventFilter(this);
  content_->installEventFilter(this);
  page_->setWidget(content_);
  detailColumn->addWidget(page_, 1);
  split->addWidget(detail);
  // With factors 0 and 1, extra window width goes to the page and the sidebar keeps its size.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({230, 750});

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(split);

  // Covers movement by the user as well as by scrollTo(), including each step of an animation.
  connect(page_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) { coordinator_->setScrollValue(value); });
  connect(
      coordinator_.get(), &DashboardScrollCoordinator::scrollRequested, this,
      [this](DashboardDestination destination, bool animated) { scrollTo(destination, animated); });
  connect(&navigation_, &DashboardNavigationState::selectedSectionChanged, this,
          [this] { updateSidebarSelection(); });

  // Each of these signals causes a full refresh; it only copies current state into the widgets, so
  // repeated or overlapping signals do no harm beyond the extra work.
  connect(&model, &AgentAppModel::serverLifecycleStateChanged, this, [this] { refresh(); });
  connect(&model, &AgentAppModel::changed, this, [this] { refresh(); });
  connect(&model, &AgentAppModel::tokenModuleChanged, this, [this] { refresh(); });
  connect(&viewModel_.tokenViewModel(), &TokenViewModel::changed, this, [this] { refresh(); });
  connect(&viewModel_, &DashboardViewModel::changed, this, [this] { refresh(); });
  // Of the sections refreshed by this class, only the signing test is updated on a log change; the
  // logs section was given the event log model itself.
  connect(eventLog_.get(), &EventLogModel::changed, this, [this] { signingTest_->refresh(); });
  // Signals report only later changes, so the initial state and selection are put on screen by
  // hand.
  refresh();
  updateSidebarSelection();
}

// The unique_ptr members are destroyed after this body but before QWidget's destructor deletes the
// child widgets. Left to that order, the logs section would outlive the event log model it refers
// to.
DashboardView::~DashboardView() {
  // The sections observe the models through these; they go first.
  delete page_;
}

QWidget* DashboardView::buildSidebar() {
  auto* sidebar = new QWidget;
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setMinimumWidth(200);
  sidebar->setMaximumWidth(280);
  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(8, 12, 8, 12);
  column->setSpacing(2);
  auto* title = plainTextLabel(QStringLiteral("Velkor"), sidebar);
  title->setObjectName(QStringLiteral("sidebar.title"));
  title->setFont(fontFor(TextStyle::headline));
  title->setContentsMargins(6, 0, 0, 8);
  column->addWidget(title);

  for (const DashboardSidebarGroup& group : DashboardSidebarCatalog::groups()) {
    auto* heading = plainTextLabel(qs(group.title), sidebar);
    heading->setObjectName(QStringLiteral("sidebar.group.") + qs(group.id));
    heading->setFont(fontFor(TextStyle::caption, false, QFont::DemiBold));
    setTextColor(heading, secondaryColor());
    heading->setContentsMargins(6, 10, 0, 2);
    column->addWidget(heading);
    for (const DashboardDestination destination : group.destinations) {
      const QString name =
          QStringLiteral("sidebar.") + qs(DashboardDestinations::identifier(destination));
      const QString text = qs(DashboardDestinations::title(destination));
      const QString symbol = qs(DashboardDestinations::symbol(destination));
      // Only available destinations get a button and an entry in sidebarButtons_. The others
      // become a disabled row with a "Soon" tag, which cannot be clicked and which
      // updateSidebarSelection() never touches.
      if (DashboardDestinations::isAvailable(destination)) {
        auto* row = new QPushButton(symbolIcon(symbol, velkorAccent()), text, sidebar);
        row->setObjectName(name);
        row->setFlat(true);
        row->setCheckable(true);
        row->setAutoExclusive(false);
        row->setFocusPolicy(Qt::StrongFocus);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Clicking the row that is already selected would otherwise switch its check off although
        // the selection is still the same.
        connect(row, &QPushButton::clicked, this, [this, destination, row] {
          navigation_.requestNavigation(destination);
          // A click toggles the check; the selection decides it.
          row->setChecked(navigation_.selectedSection() == destination);
        });
        sidebarButtons_[destination] = row;
        column->addWidget(row);
      } else {
        auto* row = new QWidget(sidebar);
        row->setObjectName(name);
        row->setEnabled(false);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 4, 8, 4);
        line->setSpacing(6);
        auto* icon = new QLabel(row);
        // The disabled mode greys out theme and standard icons, which ignore the tint.
        icon->setPixmap(symbolIcon(symbol, secondaryColor()).pixmap(16, 16, QIcon::Disabled));
        auto* label = plainTextLabel(text, row);
        label->setObjectName(name + QStringLiteral(".title"));
        setTextColor(label, secondaryColor());
        auto* soon = plainTextLabel(QStringLiteral("Soon"), row);
        soon->setObjectName(name + QStringLiteral(".soon"));
        soon->setFont(fontFor(TextStyle::caption2, false, QFont::DemiBold));
        soon->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: "
                                           "4px; padding: 2px 6px; }")
                                .arg(cssColor(secondaryColor()), cssColor(secondaryColor(), 0.15)));
        line->addWidget(icon);
        line->addWidget(label);
        line->addStretch();
        line->addWidget(soon);
        column->addWidget(row);
      }
    }
  }
  column->addStretch();
  return sidebar;
}

// Expects content_ to exist, as the header's parent, and sets headerBadge_, which stays empty
// until the first refresh().
QWidget* DashboardView::buildHeader() {
  auto* header = new QWidget(content_);
  header->setObjectName(QStringLiteral("header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  auto* tile = new QLabel(header);
  tile->setObjectName(QStringLiteral("header.icon"));
  tile->setPixmap(symbolIcon(QStringLiteral("signature"), velkorAccent()).pixmap(34, 34));
  tile->setContentsMargins(12, 12, 12, 12);
  tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 12px; }")
                          .arg(cssColor(velkorAccent(), 0.12)));
  row->addWidget(tile);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = plainTextLabel(QStringLiteral("Velkor Agent"), header);
  title->setObjectName(QStringLiteral("header.title"));
  title->setFont(fontFor(TextStyle::largeTitle, false, QFont::Bold));
  auto* subtitle =
      plainTextLabel(QStringLiteral("Local signing service for browser e-sign"), header);
  subtitle->setObjectName(QStringLiteral("header.subtitle"));
  subtitle->setFont(fontFor(TextStyle::subheadline));
  setTextColor(subtitle, secondaryColor());
  auto* version = plainTextLabel(qs(dashboardVersionLine()), header);
  version->setObjectName(QStringLiteral("header.version"));
  version->setFont(fontFor(TextStyle::caption, true));
  setTextColor(version, secondaryColor());
  texts->addWidget(title);
  texts->addWidget(subtitle);
  texts->addWidget(version);
  row->addLayout(texts);
  row->addStretch();
  headerBadge_ = new StatusBadge(header);
  headerBadge_->setObjectName(QStringLiteral("header.badge"));
  row->addWidget(headerBadge_);
  return header;
}

// Gives nullptr for a destination without a section. The widget still belongs to the page, so the
// caller must not delete it.
QWidget* DashboardView::sectionWidget(DashboardDestination destination) const {
  const auto found = sections_.find(destination);
  return found == sections_.end() ? nullptr : found->second;
}

// Reads everything afresh from the view model and keeps nothing itself, so it may be called at any
// time once the constructor has made the widgets. The notification, logs and diagnostics sections
// are not part of it.
void DashboardView::refresh() {
  AgentAppModel& model = viewModel_.appModel();
  headerBadge_->set(AgentDashboardHeaderStatus::from(model));
  // Showing or hiding the banner shifts the sections below it; the event filter notices the moves
  // and has their positions reported again.
  if (const auto& message = viewModel_.operationMessage()) {
    banner_->setMessage(QString::fromStdString(message->text), bannerStyle(message->style));
  } else {
    banner_->clear();
  }
  const TokenViewModel& token = viewModel_.tokenViewModel();
  const bool busy = token.isInitializing() || token.isReadingCertificates();
  progress_->setVisible(busy);
  serverStatus_->refresh();
  serviceControl_->refresh();
  tokenStatus_->refresh();
  certificates_->refresh();
  pinTest_->refresh();
  signingTest_->refresh();
}

// Goes through every button, so the previously selected one is reset in the same pass. The two
// style sheets share padding and margin, so a row's text does not jump when it is selected.
void DashboardView::updateSidebarSelection() {
  const DashboardDestination selected = navigation_.selectedSection();
  for (const auto& [destination, button] : sidebarButtons_) {
    const bool on = destination == selected;
    button->setChecked(on);
    button->setProperty("selected", on);
    button->setStyleSheet(
        on ? QStringLiteral("QPushButton { text-align: left; padding: 4px 8px; margin: 2px 6px; "
                            "border: none; border-radius: 6px; background: %1; }")
                 .arg(cssColor(palette().color(QPalette::Highlight), 0.18))
           : QStringLiteral("QPushButton { text-align: left; padding: 4px 8px; margin: 2px 6px; "
                            "border: none; background: transparent; }"));
  }
}

void DashboardView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for instance when a minimised window is
  // restored. Only a show requested by the application counts as opening the dashboard.
  if (event->spontaneous()) return;
  viewModel_.dashboardShown();
  coordinator_->pageShown();
}

// Only observes: the base implementation returns false, so the watched widget still receives the
// event. The report is put off because other sections may not have been moved yet while a layout
// is being applied.
bool DashboardView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
      event->type() == QEvent::LayoutRequest) {
    scheduleSectionTops();
  }
  return QWidget::eventFilter(watched, event);
}

// Merges a burst of events into one report. A resize can move all nine sections, and each move
// arrives here, but only the first one starts the timer.
void DashboardView::scheduleSectionTops() {
  if (topsScheduled_) return;
  topsScheduled_ = true;
  // A zero timeout runs the lambda once control is back in the event loop, and `this` as context
  // cancels it if the view is destroyed first.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the report, so that a layout change arising from it can schedule another.
    topsScheduled_ = false;
    reportSectionTops();
  });
}

void DashboardView::reportSectionTops() {
  DashboardSectionPositions tops;
  for (const auto& [destination, widget] : sections_) {
    // y() is relative to content_, the sections' parent, and so equals the scroll value that puts
    // the section at the top of the viewport. isHidden() is true only for widgets hidden
    // explicitly, so positions are also collected while the window itself is not yet visible.
    if (!widget->isHidden()) tops[destination] = widget->y();
  }
  // The set of tops is replaced as a whole, which drops sections that have since been hidden. The
  // scroll position follows, so that both come from the same layout.
  coordinator_->setSectionTops(std::move(tops));
  coordinator_->setScrollValue(page_->verticalScrollBar()->value());
}

void DashboardView::scrollTo(DashboardDestination destination, bool animated) {
  // A scheduled report may still be waiting in the event loop; reporting now keeps the target from
  // being computed with outdated positions.
  reportSectionTops();
  const auto target = coordinator_->scrollTarget(destination);
  // Without a target the page stays where it is, and a running animation goes on.
  if (!target) return;
  QScrollBar* bar = page_->verticalScrollBar();
  // A section near the end cannot reach the top of the viewport: with a maximum of 1200, a target
  // of 1500 becomes 1200, the bottom of the page.
  const int value = std::clamp(static_cast<int>(*target), bar->minimum(), bar->maximum());
  // Stopped for direct jumps too, since a running animation would go on moving the bar away from
  // the new position.
  if (animation_) animation_->stop();
  if (!animated) {
    bar->setValue(value);
    return;
  }
  // Animates the scroll bar's own value, so it starts from wherever the page is at this moment,
  // even halfway through an earlier scroll.
  auto* animation = new QPropertyAnimation(bar, "value", this);
  animation->setDuration(static_cast<int>(DashboardScrollCoordinator::animationDuration.count()));
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(bar->value());
  animation->setEndValue(value);
  animation_ = animation;
  // The animation deletes itself when it finishes or is stopped, so no code here deletes it.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace velkor
