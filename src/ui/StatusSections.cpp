/*
 * Builds and feeds three dashboard cards: the server's state with its TLS and ticket details, the
 * buttons that start, stop and restart it, and the token with the choice of its PKCS#11 module.
 * Each constructor creates its widgets, connects them and ends with refresh(), which copies the
 * current model state into them, so every widget pointer must be set before that call. User
 * actions go the other way: a click calls the model or view model and leaves the fields alone
 * until the next refresh(). The server card also has two live sources, an uptime timer and the
 * ticket status, started and stopped with its visibility.
 */
#include "ui/StatusSections.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include "app/AgentAppModel.h"
#include "app/DashboardPresentation.h"
#include "app/DashboardTicketStatus.h"
#include "app/DashboardViewModel.h"
#include "app/TokenViewModel.h"
#include "ui/AgentValueActions.h"
#include "ui/DashboardStyle.h"

namespace velkor {

namespace {

// Shared maker for the cards' texts. The object name lets a widget be looked up from outside;
// `weight` goes to fontFor() as it is, with -1 when the caller asks for no particular weight.
QLabel* textLabel(const QString& name, const QString& text, TextStyle style, QWidget* parent,
                  bool secondary = false, int weight = -1) {
  auto* label = plainTextLabel(text, parent);
  label->setObjectName(name);
  label->setFont(fontFor(style, false, weight));
  label->setWordWrap(true);
  if (secondary) setTextColor(label, secondaryColor());
  return label;
}

QPushButton* button(const QString& name, const QString& text, QWidget* parent) {
  auto* result = new QPushButton(text, parent);
  result->setObjectName(name);
  return result;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The user's short date and medium time (with seconds), in the user's time zone.
QString shortDateMediumTime(Clock::TimePoint time) {
  // The cast drops anything finer than a millisecond. The count is then read as Unix time, so
  // Clock has to count from the Unix epoch.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::systemTimeZone());
  const QLocale locale;
  // A locale's short time format usually has no seconds, so they are added after the minutes:
  // "HH:mm" becomes "HH:mm:ss" and "h:mm AP" becomes "h:mm:ss AP". A format that already holds
  // "ss" is left alone, as a second "ss" would print the seconds twice.
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  if (!timeFormat.contains(QLatin1String("ss"))) {
    timeFormat.replace(QLatin1String("mm"), QLatin1String("mm:ss"));
  }
  return locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
         locale.toString(local.time(), timeFormat);
}

// Gives an absent time the same placeholder text as the other empty values on the cards.
QString optionalTime(const std::optional<Clock::TimePoint>& time) {
  return time ? shortDateMediumTime(*time) : qs(std::string(noValueText));
}

}  // namespace

// Kept outside the unnamed namespace, so other source files can link to it. The bar starts hidden,
// and its owner shows it while work is going on, as ServiceControlSection::refresh() does.
QProgressBar* busyIndicator(const QString& name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  // Equal minimum and maximum of 0 put a QProgressBar in its busy mode, which moves without
  // showing a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(48, 10);
  bar->hide();
  return bar;
}

// Lays the card out from top to bottom: state and error, copyable values, browser trust, then the
// ticket block. ticketStatus_ is built from the model's ticket security before the body runs, but
// it is not started here; showEvent() does that.
ServerStatusSection::ServerStatusSection(AgentAppModel& model, QWidget* parent)
    : SectionCard(QStringLiteral("serverStatus"), QStringLiteral("Server Status"),
                  QStringLiteral("server.rack"), parent),
      model_(model),
      ticketStatus_(std::make_unique<DashboardTicketStatus>(model.ticketSecurity())) {
  auto* column = contentLayout();
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(8);
  badge_ = new StatusBadge(this);
  badge_->setObjectName(QStringLiteral("serverStatus.badge"));
  error_ = textLabel(QStringLiteral("serverStatus.error"), QString(), TextStyle::caption, this);
  setTextColor(error_, errorColor());
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stateRow->addWidget(badge_);
  stateRow->addWidget(error_, 1);
  stateRow->addStretch();
  column->addLayout(stateRow);

  version_ = new CopyableValueRow(QStringLiteral("serverStatus.version"), QStringLiteral("Version"),
                                  true, this);
  // Set once, since the version cannot change while the process runs; refresh() does not touch
  // this row.
  version_->setValue(qs(agentVersionText()));
  port_ =
      new CopyableValueRow(QStringLiteral("serverStatus.port"), QStringLiteral("Port"), true, this);
  url_ = new CopyableValueRow(QStringLiteral("serverStatus.url"), QStringLiteral("HTTPS URL"), true,
                              this);
  uptime_ = new CopyableValueRow(QStringLiteral("serverStatus.uptime"), QStringLiteral("Uptime"),
                                 false, this);
  spki_ = new CopyableValueRow(QStringLiteral("serverStatus.spki"),
                               QStringLiteral("TLS SPKI SHA-256"), true, this);
  // The order of this list is the order of the rows on the card.
  for (QWidget* row :
       {static_cast<QWidget*>(version_), static_cast<QWidget*>(port_), static_cast<QWidget*>(url_),
        static_cast<QWidget*>(uptime_), static_cast<QWidget*>(spki_)}) {
    column->addWidget(row);
  }

  // Browser TLS trust.
  auto* trust = new QVBoxLayout;
  trust->setSpacing(8);
  trust->setContentsMargins(0, 4, 0, 0);
  trust->addWidget(textLabel(QStringLiteral("serverStatus.trust.title"),
                             QStringLiteral("Browser TLS trust"), TextStyle::subheadline, this,
                             false, QFont::DemiBold));
  trust->addWidget(textLabel(
      QStringLiteral("serverStatus.trust.note"),
      QStringLiteral("Chrome/Chromium and Firefox use the certificate stores (already installed): "
                     "at each start the agent adds the Local Root CA to every browser profile it "
                     "finds. A Firefox profile created after the agent started is covered at the "
                     "agent's next start; until then import the root by hand, or discovery fails "
                     "with a fake CORS error."),
      TextStyle::caption, this, true));
  rootCA_ = new CopyableValueRow(QStringLiteral("serverStatus.rootCA"),
                                 QStringLiteral("Root CA PEM"), true, this);
  trust->addWidget(rootCA_);
  auto* trustButtons = new QHBoxLayout;
  trustButtons->setSpacing(12);
  auto* reveal = button(QStringLiteral("serverStatus.revealRootCA"),
                        QStringLiteral("Reveal in File Manager"), this);
  auto* copyPath =
      button(QStringLiteral("serverStatus.copyRootCAPath"), QStringLiteral("Copy CA Path"), this);
  // model_ and fileManager_ are read at the click, not now, so the action works with their values
  // at that moment. Passing `this` as context ends the connection when the section is destroyed.
  connect(reveal, &QPushButton::clicked, this, [this] { revealLocalRootCA(model_, fileManager_); });
  connect(copyPath, &QPushButton::clicked, this,
          [this] { copyToClipboard(model_, AgentAppModel::CopyableValue::rootCAPath); });
  trustButtons->addWidget(reveal);
  trustButtons->addWidget(copyPath);
  trustButtons->addStretch();
  trust->addLayout(trustButtons);
  trust->addWidget(textLabel(
      QStringLiteral("serverStatus.trust.firefox"),
      QStringLiteral("Firefox by hand: Settings \u2192 Privacy & Security \u2192 Certificates "
                     "\u2192 View Certificates \u2192 Authorities \u2192 Import\u2026 \u2192 "
                     "select root-ca.crt.pem \u2192 trust for identifying websites."),
      TextStyle::caption2, this, true));
  column->addLayout(trust);

  // Ticket / JWKS.
  auto* jwks = new QVBoxLayout;
  jwks->setSpacing(6);
  jwks->addSpacing(4);
  jwks->addWidget(divider(this));
  jwks->addSpacing(4);
  jwks->addWidget(textLabel(QStringLiteral("serverStatus.jwks.title"),
                            QStringLiteral("Ticket / JWKS"), TextStyle::subheadline, this, false,
                            QFont::DemiBold));
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(textLabel(QStringLiteral("serverStatus.jwks.statusLabel"),
                                 QStringLiteral("JWKS Status"), TextStyle::body, this));
  statusRow->addStretch();
  jwksBadge_ = new StatusBadge(this);
  jwksBadge_->setObjectName(QStringLiteral("serverStatus.jwks.badge"));
  statusRow->addWidget(jwksBadge_);
  jwks->addLayout(statusRow);
  // Creates a row and appends it to the ticket block in one step, so the order of the calls below
  // is the order on screen. The caption font is set on both label and value to keep the block
  // smaller than the rows above it.
  auto detail = [this, jwks](const QString& name, const QString& label) {
    auto* row = new DetailRow(name, label, 140, this);
    row->label()->setFont(fontFor(TextStyle::caption));
    row->valueLabel()->setFont(fontFor(TextStyle::caption));
    jwks->addWidget(row);
    return row;
  };
  activeKids_ =
      detail(QStringLiteral("serverStatus.jwks.activeKids"), QStringLiteral("Active kids"));
  lastRefresh_ =
      detail(QStringLiteral("serverStatus.jwks.lastRefresh"), QStringLiteral("Last refresh"));
  cacheExpires_ =
      detail(QStringLiteral("serverStatus.jwks.cacheExpires"), QStringLiteral("Cache expires"));
  consumed_ =
      detail(QStringLiteral("serverStatus.jwks.consumed"), QStringLiteral("Consumed tickets"));
  lastVerification_ = detail(QStringLiteral("serverStatus.jwks.lastVerification"),
                             QStringLiteral("Last verification"));
  jwksError_ =
      textLabel(QStringLiteral("serverStatus.jwks.error"), QString(), TextStyle::caption, this);
  setTextColor(jwksError_, errorColor());
  jwks->addWidget(jwksError_);
  column->addLayout(jwks);

  // Sets only the interval. Whether the timer runs is decided in refreshUptime(), which is also
  // what each tick calls.
  uptimeTimer_.setInterval(1000);
  connect(&uptimeTimer_, &QTimer::timeout, this, [this] { refreshUptime(); });
  // A change in the ticket status redraws just its own block; the server rows wait for refresh().
  connect(ticketStatus_.get(), &DashboardTicketStatus::changed, this,
          [this] { refreshTicketBlock(); });
  // Fills the card before it is first shown. The section is not visible yet, so this call leaves
  // the uptime timer off even if the server is already running.
  refresh();
}

// Defined here because DashboardTicketStatus is a complete type in this file, and std::unique_ptr
// needs that to delete its object.
ServerStatusSection::~ServerStatusSection() = default;

// Reads everything anew from the model and keeps no copy to compare with, so it may be called at
// any time and as often as needed.
void ServerStatusSection::refresh() {
  const AgentServerLifecycleState& state = model_.serverLifecycleState();
  badge_->set(serverStatusBadge(state));
  const bool failed = state.kind() == AgentServerLifecycleState::Case::error;
  // The text is emptied as well as hidden when the state is not an error, so an old message cannot
  // linger in the label.
  error_->setText(failed ? qs(state.message()) : QString());
  error_->setVisible(failed);
  port_->setValue(QString::number(model_.configuration().port));
  url_->setValue(qs(model_.serverBaseURL()));
  // There may be no certificate store, so it is tested before its fingerprint is read.
  spki_->setValue(model_.certificateStore() ? qs(model_.certificateStore()->spkiSHA256Hex)
                                            : qs(std::string(noValueText)));
  const auto rootCA = model_.localRootCAPath();
  rootCA_->setValue(rootCA ? qs(rootCA->string()) : qs(std::string(noValueText)));
  refreshUptime();
  refreshTicketBlock();
}

// Updates the uptime text and then decides whether the timer should go on. Since each tick comes
// back here, the timer switches itself off on the first tick after the server leaves the running
// state.
void ServerStatusSection::refreshUptime() {
  const bool running =
      model_.serverLifecycleState().kind() == AgentServerLifecycleState::Case::running;
  uptime_->setValue(running ? qs(formatUptime(model_.serverUptimeSeconds()))
                            : qs(std::string(noValueText)));
  // The one-second timeline runs only while shown and while the server runs.
  if (running && isVisible()) {
    // Calling start() on an active QTimer begins its interval again. The check keeps the
    // one-second beat steady when refresh() happens to run between two ticks.
    if (!uptimeTimer_.isActive()) uptimeTimer_.start();
  } else {
    uptimeTimer_.stop();
  }
}

// Runs from refresh() and from the changed signal of ticketStatus_. It reads the status object's
// current values and requests nothing itself.
void ServerStatusSection::refreshTicketBlock() {
  const auto& status = ticketStatus_->status();
  jwksBadge_->set(jwksStatusBadge(status.state));
  QStringList kids;
  for (const auto& kid : status.activeKids) kids << qs(kid);
  // Two kids "a" and "b" are shown as "a, b"; an empty list shows the placeholder instead of a
  // blank row.
  activeKids_->setValue(kids.isEmpty() ? qs(std::string(noValueText))
                                       : kids.join(QStringLiteral(", ")));
  lastRefresh_->setValue(optionalTime(status.lastRefreshAt));
  cacheExpires_->setValue(optionalTime(status.cacheExpiresAt));
  consumed_->setValue(QString::number(ticketStatus_->consumedCount()));
  lastVerification_->setValue(qs(ticketStatus_->lastVerification()));
  // lastError is optional: without a value the line is cleared and takes no room in the layout.
  jwksError_->setText(status.lastError ? qs(*status.lastError) : QString());
  jwksError_->setVisible(status.lastError.has_value());
}

// Qt marks a widget visible before it delivers the show event, so isVisible() is already true here
// and refreshUptime() can start the timer that the constructor could not.
void ServerStatusSection::showEvent(QShowEvent* event) {
  SectionCard::showEvent(event);
  ticketStatus_->start();
  refreshUptime();
}

void ServerStatusSection::hideEvent(QHideEvent* event) {
  SectionCard::hideEvent(event);
  ticketStatus_->stop();
  // Stopped directly, not through refreshUptime(): a minimized window gets a hide event while
  // isVisible() stays true, and that method would then leave the timer running.
  uptimeTimer_.stop();
}

// The base class gets the key "server", whereas the children are named under "serviceControl.";
// code that looks widgets up by name has to use the matching prefix. The click handlers only pass
// the request on and do not disable anything themselves.
ServiceControlSection::ServiceControlSection(DashboardViewModel& viewModel, QWidget* parent)
    : SectionCard(QStringLiteral("server"), QStringLiteral("Service Control"),
                  QStringLiteral("power"), parent),
      viewModel_(viewModel) {
  contentLayout()->addWidget(textLabel(
      QStringLiteral("serviceControl.note"),
      QStringLiteral(
          "HTTPS sunucusunu dashboard üzerinden başlatın, durdurun veya yeniden başlatın."),
      TextStyle::caption, this, true));
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  start_ = button(QStringLiteral("serviceControl.start"), QStringLiteral("Start Server"), this);
  stop_ = button(QStringLiteral("serviceControl.stop"), QStringLiteral("Stop Server"), this);
  restart_ =
      button(QStringLiteral("serviceControl.restart"), QStringLiteral("Restart Server"), this);
  progress_ = busyIndicator(QStringLiteral("serviceControl.progress"), this);
  row->addWidget(start_);
  row->addWidget(stop_);
  row->addWidget(restart_);
  row->addWidget(progress_);
  row->addStretch();
  contentLayout()->addLayout(row);
  connect(start_, &QPushButton::clicked, this, [this] { viewModel_.startServer(); });
  connect(stop_, &QPushButton::clicked, this, [this] { viewModel_.stopServer(); });
  connect(restart_, &QPushButton::clicked, this, [this] { viewModel_.restartServer(); });
  refresh();
}

void ServiceControlSection::refresh() {
  // All four flags come from one reading of the lifecycle state, so the buttons and the busy bar
  // cannot show different states.
  const auto enabling = ServiceControlEnabling::from(viewModel_.appModel().serverLifecycleState());
  start_->setEnabled(enabling.start);
  stop_->setEnabled(enabling.stop);
  restart_->setEnabled(enabling.restart);
  progress_->setVisible(enabling.inProgress);
}

// Puts the module block first, then the token's rows, then the two action buttons. As on the
// service card, the prefixes differ: the base class gets "token", the children "tokenStatus.".
TokenStatusSection::TokenStatusSection(DashboardViewModel& viewModel, QWidget* parent)
    : SectionCard(QStringLiteral("token"), QStringLiteral("Token Status"),
                  QStringLiteral("key.horizontal"), parent),
      viewModel_(viewModel) {
  auto* column = contentLayout();
  // Both helpers add the row to the column as they create it, so moving a call below moves the row
  // on screen. `yes` and `no` are the row's two wordings, for instance "Locked" and "No" for the
  // PIN lock.
  auto boolean = [this, column](const char* name, const char* label, const char* yes,
                                const char* no) {
    auto* row = new BooleanStatusRow(QStringLiteral("tokenStatus.") + QLatin1String(name),
                                     QString::fromUtf8(label), QString::fromUtf8(yes),
                                     QString::fromUtf8(no), this);
    column->addWidget(row);
    return row;
  };
  auto detail = [this, column](const char* name, const char* label) {
    auto* row = new DetailRow(QStringLiteral("tokenStatus.") + QLatin1String(name),
                              QString::fromUtf8(label), 140, this);
    column->addWidget(row);
    return row;
  };
  module_ = detail("module", "Token Module");
  // Lets the user select the library path with the mouse and copy it.
  module_->valueLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
  moduleRule_ = detail("moduleRule", "Chosen By");
  moduleError_ =
      textLabel(QStringLiteral("tokenStatus.moduleError"), QString(), TextStyle::caption, this);
  setTextColor(moduleError_, errorColor());
  moduleError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(moduleError_);
  auto* moduleButtons = new QHBoxLayout;
  changeModule_ =
      button(QStringLiteral("tokenStatus.changeModule"), QStringLiteral("Change\u2026"), this);
  // QPushButton::setMenu() does not take ownership, so the button is made the parent and the menu
  // is deleted with it. With a menu set, a press opens it, and no clicked handler is needed.
  moduleMenu_ = new QMenu(changeModule_);
  moduleMenu_->setObjectName(QStringLiteral("tokenStatus.moduleMenu"));
  changeModule_->setMenu(moduleMenu_);
  // The file dialog sits behind a callable member that is looked up when the menu entry is
  // triggered, so another one can be put in its place. A replacement must keep the contract used
  // there: an empty string means that nothing was chosen.
  chooseFile_ = [](QWidget* parent) {
    return QFileDialog::getOpenFileName(
        parent, QStringLiteral("Choose a PKCS#11 module"), QString(),
        QStringLiteral("Shared objects (*.so *.so.*);;All files (*)"));
  };
  // The list is read again each time the menu opens: modules come and go with packages.
  connect(moduleMenu_, &QMenu::aboutToShow, this, [this] { viewModel_.loadModuleOptions(); });
  // Opening the menu asks the view model to load the options; the entries themselves are replaced
  // when this signal arrives, not by the opening handler.
  connect(&viewModel_, &DashboardViewModel::moduleOptionsChanged, this,
          [this] { rebuildModuleMenu(); });
  // Fills the menu once up front, so that it holds at least the file entry before the first
  // signal.
  rebuildModuleMenu();
  moduleButtons->addWidget(changeModule_);
  moduleButtons->addStretch();
  column->addLayout(moduleButtons);
  column->addSpacing(4);
  column->addWidget(divider(this));
  column->addSpacing(4);

  readerConnected_ = boolean("readerConnected", "Reader Connected", "Yes", "No");
  tokenPresent_ = boolean("tokenPresent", "Token Present", "Yes", "No");
  label_ = detail("label", "Token Label");
  manufacturer_ = detail("manufacturer", "Manufacturer");
  model_ = detail("model", "Model");
  serial_ = detail("serial", "Serial Number");
  pinLocked_ = boolean("pinLocked", "PIN Locked", "Locked", "No");
  loginRequired_ = boolean("loginRequired", "Login Required", "Required", "No");
  slotID_ = detail("slotID", "Slot ID");
  provider_ = detail("provider", "Provider");

  column->addSpacing(4);
  column->addWidget(divider(this));
  column->addSpacing(4);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  refreshToken_ =
      button(QStringLiteral("tokenStatus.refreshToken"), QStringLiteral("Refresh Token"), this);
  reloadCertificates_ = button(QStringLiteral("tokenStatus.reloadCertificates"),
                               QStringLiteral("Reload Certificates"), this);
  buttons->addWidget(refreshToken_);
  buttons->addWidget(reloadCertificates_);
  buttons->addStretch();
  column->addLayout(buttons);
  connect(refreshToken_, &QPushButton::clicked, this, [this] { viewModel_.refreshToken(); });
  connect(reloadCertificates_, &QPushButton::clicked, this,
          [this] { viewModel_.reloadCertificates(); });
  refresh();
}

// Draws on three sources: the token view model for reader and token presence, the snapshot for the
// token's details, and the app model for the module in use.
void TokenStatusSection::refresh() {
  const TokenViewModel& token = viewModel_.tokenViewModel();
  const TokenSnapshot& snapshot = viewModel_.tokenSnapshot();
  readerConnected_->setValue(token.status().readerConnected);
  tokenPresent_->setValue(token.status().tokenPresent);
  label_->setValue(qs(textOrNoValue(snapshot.label)));
  manufacturer_->setValue(qs(textOrNoValue(snapshot.manufacturer)));
  model_->setValue(qs(textOrNoValue(snapshot.model)));
  serial_->setValue(qs(textOrNoValue(snapshot.serial)));
  pinLocked_->setValue(snapshot.pinLocked);
  loginRequired_->setValue(snapshot.loginRequired);
  // The slot row disappears when there is no slot, while the text rows above stay and go through
  // textOrNoValue(). The test is for a value, not for non-zero, so slot 0 is shown as "0".
  slotID_->setVisible(snapshot.slotID.has_value());
  slotID_->setValue(snapshot.slotID ? QString::number(*snapshot.slotID) : QString());
  const AgentAppModel::TokenModuleState& module = viewModel_.appModel().tokenModule();
  provider_->setValue(qs(textOrNoValue(module.provider.name)));
  module_->setValue(qs(textOrNoValue(module.provider.libraryPath)));
  // During a switch the progress text takes the place of the rule, and the button further down is
  // disabled so that a second choice cannot be started from this menu.
  moduleRule_->setValue(module.switching ? QStringLiteral("Switching\u2026")
                                         : qs(std::string(describe(module.rule))));
  moduleError_->setText(module.failure ? qs(*module.failure) : QString());
  moduleError_->setVisible(module.failure.has_value());
  changeModule_->setEnabled(!module.switching);
  // These buttons depend on the server's lifecycle state as well as on the token, so a change in
  // either calls for a refresh().
  const auto enabling =
      TokenActionEnabling::from(token, viewModel_.appModel().serverLifecycleState());
  refreshToken_->setEnabled(enabling.refreshToken);
  reloadCertificates_->setEnabled(enabling.reloadCertificates);
}

// Builds the menu from nothing each time: the registered modules or a placeholder, a separator,
// then the file entry. clear() deletes the actions the menu owns, and their connections go with
// them, so repeated rebuilds do not pile up handlers.
void TokenStatusSection::rebuildModuleMenu() {
  moduleMenu_->clear();
  int index = 0;
  for (const PKCS11ModuleOption& option : viewModel_.moduleOptions()) {
    QString text = qs(option.name) + QStringLiteral(" \u2014 ") + qs(option.path);
    if (option.vendorDefault) text += QStringLiteral(" (vendor default)");
    QAction* action = moduleMenu_->addAction(text);
    // Numbers the entries from 0 in list order. The same counter tells below whether the list was
    // empty.
    action->setObjectName(QStringLiteral("tokenStatus.moduleOption.") + QString::number(index++));
    // `option` is captured by value, because the loop variable refers to an element of the view
    // model's list, which may be loaded again before the entry is triggered.
    connect(action, &QAction::triggered, this, [this, option] { viewModel_.chooseModule(option); });
  }
  // A disabled entry says that the list is empty; it cannot be triggered, so it has no handler.
  if (index == 0) {
    QAction* none = moduleMenu_->addAction(QStringLiteral("No registered modules"));
    none->setObjectName(QStringLiteral("tokenStatus.moduleOption.none"));
    none->setEnabled(false);
  }
  moduleMenu_->addSeparator();
  // Added outside the loop and the empty case, so a module can be picked by hand even when none is
  // registered.
  QAction* file = moduleMenu_->addAction(QStringLiteral("Choose file\u2026"));
  file->setObjectName(QStringLiteral("tokenStatus.chooseModuleFile"));
  connect(file, &QAction::triggered, this, [this] {
    const QString path = chooseFile_(this);
    // A cancelled dialog returns an empty path, and the current module then stays as it is.
    if (!path.isEmpty()) viewModel_.chooseModuleFile(path.toStdString());
  });
}

}  // namespace velkor
