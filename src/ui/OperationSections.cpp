/*
 * Builds five dashboard cards: certificate choice, PIN test, demo signing, notification switches
 * and event log. Each constructor creates its widgets, connects user actions to a model and ends
 * with refresh(), which copies the model's state back into the widgets. The notification and log
 * cards also connect refresh() to their model's change signal; the other three do not, so their
 * owner has to call it after a change. The certificate and log cards remember what they last drew
 * and leave their widgets alone when it still matches.
 */
#include "ui/OperationSections.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>

#include "app/AgentAppModel.h"
#include "app/DashboardPresentation.h"
#include "app/DashboardViewModel.h"
#include "app/EventLogModel.h"
#include "app/NotificationSettingsStore.h"
#include "app/TokenViewModel.h"
#include "ui/DashboardStyle.h"

namespace velkor {

namespace {

// A field for a PIN: shown as dots; nothing typed into it may end up in a clipboard or an undo
// history.
QLineEdit* pinField(const QString& name, const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(placeholder);
  // Password echo already makes QLineEdit refuse copy and cut; this removes the right-click menu
  // as well.
  field->setContextMenuPolicy(Qt::NoContextMenu);
  return field;
}

QLabel* textLabel(const QString& name, const QString& text, const QFont& font, QWidget* parent,
                  bool secondary = false) {
  auto* label = plainTextLabel(text, parent);
  label->setObjectName(name);
  label->setFont(font);
  label->setWordWrap(true);
  if (secondary) setTextColor(label, secondaryColor());
  return label;
}

// The frame comes back with a vertical layout already set. Callers fetch it through layout() and
// static_cast it to QVBoxLayout, so another layout type here would break them without a compile
// error.
QFrame* roundedBox(const QString& name, const QString& background, int radius, int padding,
                   QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(name);
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                         .arg(name, background)
                         .arg(radius));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(padding, padding, padding, padding);
  column->setSpacing(8);
  return box;
}

DetailRow* boxRow(const QString& name, const QString& label, const QFont& font, QWidget* parent) {
  auto* row = new DetailRow(name, label, 110, parent);
  row->label()->setFont(font);
  row->valueLabel()->setFont(font);
  return row;
}

}  // namespace

// Certificates.

CertificatesSection::CertificatesSection(DashboardViewModel& viewModel, QWidget* parent)
    : SectionCard(QStringLiteral("certificates"), QStringLiteral("Certificates"),
                  QStringLiteral("checkmark.seal"), parent),
      viewModel_(viewModel) {
  empty_ = textLabel(QStringLiteral("certificates.empty"),
                     QStringLiteral("No certificates loaded. Insert token or use PIN test if "
                                    "required."),
                     fontFor(TextStyle::body), this, true);
  cards_ = new QWidget(this);
  cards_->setObjectName(QStringLiteral("certificates.cards"));
  cardsLayout_ = new QVBoxLayout(cards_);
  cardsLayout_->setContentsMargins(0, 0, 0, 0);
  cardsLayout_->setSpacing(12);
  contentLayout()->addWidget(empty_);
  contentLayout()->addWidget(cards_);
  refresh();
}

// Cheap to call often: the cards are rebuilt only when the list, the selection or an expiry result
// differs from what was last drawn.
void CertificatesSection::refresh() {
  const TokenViewModel& token = viewModel_.tokenViewModel();
  // Expiry is judged by the model's clock each time the cards are looked at.
  const auto now = viewModel_.appModel().clock().now();
  // One flag per certificate, in list order. It takes part in the comparison because a certificate
  // can expire while the list stays the same: {false, false} becoming {false, true} forces a
  // rebuild.
  std::vector<bool> expired;
  for (const auto& certificate : token.certificates()) {
    expired.push_back(isCertificateExpired(certificate, now));
  }
  // Without built_, a first call with no certificates and no selection would match the initial
  // members and return before rebuild() had chosen between the empty note and the cards.
  if (built_ && token.certificates() == shown_ &&
      token.selectedCertificateID() == shownSelection_ && expired == shownExpired_) {
    return;
  }
  // rebuild() draws from these three members and not from the model, so they must be set before it
  // runs. shown_ and shownExpired_ have to stay the same length, since both are read with the same
  // index.
  shown_ = token.certificates();
  shownSelection_ = token.selectedCertificateID();
  shownExpired_ = std::move(expired);
  built_ = true;
  rebuild();
}

void CertificatesSection::rebuild() {
  while (QLayoutItem* item = cardsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Exactly one of the two is shown: the note for an empty list, otherwise the cards.
  empty_->setVisible(shown_.empty());
  cards_->setVisible(!shown_.empty());
  const QFont caption = fontFor(TextStyle::caption);
  for (std::size_t index = 0; index < shown_.size(); ++index) {
    const TokenCertificate& certificate = shown_[index];
    const QString name = QStringLiteral("certificates.card.%1").arg(index);
    // With no selection no card is marked. The match is by certificate id, not by position, so the
    // mark follows the certificate when the list order changes.
    const bool selected = shownSelection_ && *shownSelection_ == certificate.id;
    const bool expired = shownExpired_[index];

    auto* card = new QFrame(cards_);
    card->setObjectName(name);
    // The object name carries only the position, such as "certificates.card.0", so the id and the
    // selection are kept as properties for anyone who needs to know which certificate a card
    // stands for.
    card->setProperty("certificateID", qs(certificate.id));
    card->setProperty("selected", selected);
    card->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: palette(window); border-radius: 10px; border: "
                       "%2px solid %3; }")
            .arg(name)
            .arg(selected ? QStringLiteral("1.5") : QStringLiteral("1"))
            .arg(selected ? cssColor(velkorAccent()) : cssColor(secondaryColor(), 0.3)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* subject = textLabel(name + QStringLiteral(".subject"), qs(certificate.subject),
                              fontFor(TextStyle::headline), card);
    header->addWidget(subject, 1);
    auto* validity = new StatusBadge(card);
    validity->setObjectName(name + QStringLiteral(".validity"));
    // "Valid" means only that isCertificateExpired() said no at the time taken in refresh().
    validity->set(expired ? QStringLiteral("Expired") : QStringLiteral("Valid"),
                  expired ? StatusBadge::Style::error : StatusBadge::Style::success);
    header->addWidget(validity);
    if (selected) {
      auto* badge = new StatusBadge(card);
      badge->setObjectName(name + QStringLiteral(".selected"));
      badge->set(QStringLiteral("Selected"), StatusBadge::Style::neutral);
      header->addWidget(badge);
    }
    column->addLayout(header);

    struct Detail {
      const char* key;
      const char* label;
      std::string value;
    };
    const Detail details[] = {
        {"issuer", "Issuer", certificate.issuer},
        {"serial", "Serial", certificate.serialNumber},
        {"validFrom", "Valid From", formatCertificateDate(certificate.validFrom)},
        {"validUntil", "Valid Until", formatCertificateDate(certificate.validUntil)},
        {"sha256", "SHA-256", certificate.sha256Thumbprint},
        {"publicKey", "Public Key", certificate.publicKeyAlgorithm},
        {"keyUsage", "Key Usage", certificate.keyUsage},
    };
    // The key becomes the last part of the row's object name, for example
    // "certificates.card.0.sha256", while the label is what the user reads. Changing a key
    // therefore changes a name by which the widget can be found.
    for (const auto& [key, label, value] : details) {
      auto* row = new DetailRow(name + QLatin1Char('.') + QLatin1String(key),
                                QString::fromLatin1(label), 90, card);
      row->label()->setFont(caption);
      row->valueLabel()->setFont(caption);
      row->setValue(qs(value));
      column->addWidget(row);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* select = new QPushButton(
        selected ? QStringLiteral("Selected for Signing") : QStringLiteral("Select for Signing"),
        card);
    select->setObjectName(name + QStringLiteral(".select"));
    // The selected card's button is disabled, so this section can move the selection to another
    // certificate but cannot clear it.
    select->setEnabled(!selected);
    // The click handler keeps its own copy of the id, because `certificate` refers into shown_,
    // which a later refresh() overwrites.
    const std::string id = certificate.id;
    connect(select, &QPushButton::clicked, this,
            [this, id] { viewModel_.tokenViewModel().setSelectedCertificateID(id); });
    buttons->addWidget(select);
    column->addLayout(buttons);
    cardsLayout_->addWidget(card);
  }
}

// PIN Test.

PINTestSection::PINTestSection(DashboardViewModel& viewModel, QWidget* parent)
    : SectionCard(QStringLiteral("pinTest"), QStringLiteral("PIN Test"),
                  QStringLiteral("lock.rotation"), parent),
      viewModel_(viewModel) {
  contentLayout()->addWidget(
      textLabel(QStringLiteral("pinTest.note"),
                QStringLiteral("Tests token login only. PIN is never stored or logged."),
                fontFor(TextStyle::caption), this, true));
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  field_ = pinField(QStringLiteral("pinTest.field"), QStringLiteral("Enter token PIN"), this);
  test_ = new QPushButton(QStringLiteral("Test PIN"), this);
  test_->setObjectName(QStringLiteral("pinTest.test"));
  row->addWidget(field_, 1);
  row->addWidget(test_);
  contentLayout()->addLayout(row);
  outcome_ = new SymbolLabel(QStringLiteral("pinTest.outcome"), this);
  contentLayout()->addWidget(outcome_);

  // textEdited is emitted for the user's edits but not for setText(), so the text refresh() writes
  // into the field is not sent back to the model.
  connect(field_, &QLineEdit::textEdited, this,
          [this](const QString& text) { viewModel_.setPinTestInput(text); });
  // Return runs the test whatever the field holds (an empty PIN gets its own answer).
  connect(field_, &QLineEdit::returnPressed, this, [this] { viewModel_.testPIN(); });
  connect(test_, &QPushButton::clicked, this, [this] { viewModel_.testPIN(); });
  refresh();
}

void PINTestSection::refresh() {
  // Written only when it differs, because setText() moves the cursor to the end. After the user
  // types a digit in the middle, the model already holds the same text and the cursor stays put;
  // when the model's input is emptied, the field empties too.
  if (field_->text() != viewModel_.pinTestInput()) field_->setText(viewModel_.pinTestInput());
  // Disabling the field during a test also stops Return, which is wired to testPIN() without
  // asking canTestPIN().
  field_->setEnabled(!viewModel_.isTestingPIN());
  test_->setEnabled(viewModel_.canTestPIN());
  const PINTestOutcome& outcome = viewModel_.pinTestOutcome();
  // The "outcome" property is set in all three cases, so the state can be read from the widget
  // even when idle hides it. A new kind of outcome needs its own case here, or the label keeps its
  // previous look.
  switch (outcome.kind()) {
    case PINTestOutcome::Case::success:
      outcome_->set(QStringLiteral("checkmark.circle.fill"), qs(outcome.text()), successColor());
      outcome_->setProperty("outcome", QStringLiteral("success"));
      outcome_->show();
      break;
    case PINTestOutcome::Case::failure:
      outcome_->set(QStringLiteral("xmark.circle.fill"), qs(outcome.text()), errorColor());
      outcome_->setProperty("outcome", QStringLiteral("failure"));
      outcome_->show();
      break;
    case PINTestOutcome::Case::idle:
      outcome_->setProperty("outcome", QStringLiteral("idle"));
      outcome_->hide();
      break;
  }
}

// Signing Test.

SigningTestSection::SigningTestSection(DashboardViewModel& viewModel, QWidget* parent)
    : SectionCard(QStringLiteral("signingTest"), QStringLiteral("Signing Test"),
                  QStringLiteral("pencil.and.scribble"), parent),
      viewModel_(viewModel) {
  const QFont mono = fontFor(TextStyle::caption, true);
  auto* demo = roundedBox(QStringLiteral("signingTest.demo"),
                          cssColor(secondaryColor(), 0.35 * 0.3), 8, 10, this);
  auto* demoColumn = static_cast<QVBoxLayout*>(demo->layout());
  demoColumn->addWidget(textLabel(QStringLiteral("signingTest.demo.title"),
                                  QStringLiteral("Demo challenge (SIGNING_SPEC DTBS)"),
                                  fontFor(TextStyle::subheadline, true, QFont::DemiBold), demo));
  // These rows are filled once, when the card is built, and refresh() does not touch them. The
  // label doubles as the end of the object name, as in "signingTest.demo.nonce".
  const std::pair<const char*, std::string> demoRows[] = {
      {"challenge_id", DashboardViewModel::demoChallengeID},
      {"nonce", DashboardViewModel::demoNonce},
      {"purpose", DashboardViewModel::demoPurpose},
      {"payload_hash", TokenViewModel::demoPayloadHash()},
  };
  for (const auto& [label, value] : demoRows) {
    auto* row = boxRow(QStringLiteral("signingTest.demo.") + QLatin1String(label),
                       QString::fromLatin1(label), mono, demo);
    row->setValue(qs(value));
    demoColumn->addWidget(row);
  }
  contentLayout()->addWidget(demo);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  field_ = pinField(QStringLiteral("signingTest.field"), QStringLiteral("PIN for signing"), this);
  sign_ = new QPushButton(QStringLiteral("Sign Demo Challenge"), this);
  sign_->setObjectName(QStringLiteral("signingTest.sign"));
  row->addWidget(field_, 1);
  row->addWidget(sign_);
  contentLayout()->addLayout(row);

  error_ = new SymbolLabel(QStringLiteral("signingTest.error"), this);
  error_->textLabel()->setFont(fontFor(TextStyle::callout));
  contentLayout()->addWidget(error_);

  result_ = roundedBox(QStringLiteral("signingTest.result"), cssColor(successColor(), 0.08), 10, 12,
                       this);
  auto* resultColumn = static_cast<QVBoxLayout*>(result_->layout());
  auto* succeeded = new SymbolLabel(QStringLiteral("signingTest.result.title"), result_);
  succeeded->set(QStringLiteral("checkmark.seal.fill"), QStringLiteral("Signing succeeded"),
                 successColor());
  succeeded->textLabel()->setFont(fontFor(TextStyle::subheadline, false, QFont::DemiBold));
  resultColumn->addWidget(succeeded);
  const QFont body = fontFor(TextStyle::body);
  dtbsHash_ = boxRow(QStringLiteral("signingTest.result.dtbsHash"), QStringLiteral("DTBS Hash"),
                     body, result_);
  signatureLength_ = boxRow(QStringLiteral("signingTest.result.signatureLength"),
                            QStringLiteral("Signature Base64 Length"), body, result_);
  algorithm_ = boxRow(QStringLiteral("signingTest.result.algorithm"),
                      QStringLiteral("Signature Algorithm"), body, result_);
  // Fixed text, set once: refresh() fills the other three rows from the result but not this one,
  // so a change of signing algorithm has to be made here too.
  algorithm_->setValue(QStringLiteral("SHA256withRSA"));
  duration_ = boxRow(QStringLiteral("signingTest.result.duration"), QStringLiteral("Duration"),
                     body, result_);
  for (DetailRow* detail : {dtbsHash_, signatureLength_, algorithm_, duration_}) {
    resultColumn->addWidget(detail);
  }
  resultColumn->addSpacing(4);
  resultColumn->addWidget(textLabel(
      QStringLiteral("signingTest.result.tracesTitle"), QStringLiteral("PKCS#11 Return Codes"),
      fontFor(TextStyle::subheadline, false, QFont::DemiBold), result_));
  traces_ = textLabel(QStringLiteral("signingTest.result.traces"), QString(), mono, result_);
  traces_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  resultColumn->addWidget(traces_);
  derTitle_ = textLabel(QStringLiteral("signingTest.result.derTitle"),
                        QStringLiteral("Certificate DER (debug)"),
                        fontFor(TextStyle::subheadline, false, QFont::DemiBold), result_);
  derTitle_->setContentsMargins(0, 4, 0, 0);
  der_ = textLabel(QStringLiteral("signingTest.result.der"), QString(),
                   fontFor(TextStyle::caption2, true), result_);
  der_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A DER in Base64 has no spaces; let it break anywhere rather than widen the page.
  der_->setWordWrap(true);
  // An Ignored width makes the layout disregard the label's width hints, so a long unbroken text
  // cannot push the card wider; the label gets whatever width is left.
  der_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  resultColumn->addWidget(derTitle_);
  resultColumn->addWidget(der_);
  contentLayout()->addWidget(result_);

  // As in the PIN test, only the user's typing reaches the model. Return is not connected here, so
  // signing starts from the button alone.
  connect(field_, &QLineEdit::textEdited, this,
          [this](const QString& text) { viewModel_.setSignPINInput(text); });
  connect(sign_, &QPushButton::clicked, this, [this] { viewModel_.signDemoChallenge(); });
  refresh();
}

void SigningTestSection::refresh() {
  const TokenViewModel& token = viewModel_.tokenViewModel();
  if (field_->text() != viewModel_.signPINInput()) field_->setText(viewModel_.signPINInput());
  field_->setEnabled(!token.isSigning());
  sign_->setEnabled(viewModel_.canSignDemoChallenge());

  // The error and the result are shown independently of each other, so both appear if the model
  // holds both.
  if (token.errorMessage()) {
    error_->set(QStringLiteral("exclamationmark.triangle.fill"), qs(*token.errorMessage()),
                errorColor());
    error_->show();
  } else {
    error_->hide();
  }

  const auto& result = token.signResult();
  result_->setVisible(result.has_value());
  // Without a result the rows keep their old texts, but the box around them is already hidden. The
  // next result overwrites them in the same call that shows the box again.
  if (!result) return;
  dtbsHash_->setValue(qs(result->dtbsHashHex));
  // Counts Base64 characters, not signature bytes. A 256-byte signature, for example, takes 86
  // groups of four characters, which gives 344.
  signatureLength_->setValue(QString::number(result->signatureBase64.size()));
  duration_->setValue(QString::number(result->executionTimeMs) + QStringLiteral(" ms"));
  QStringList lines;
  for (const auto& trace : result->pkcs11Traces) {
    lines << qs(trace.operation) + QStringLiteral(": ") + qs(trace.formattedCode());
  }
  traces_->setText(lines.join(QLatin1Char('\n')));
  traces_->setVisible(!lines.isEmpty());
  // With debug mode off the DER label is emptied as well as hidden. The mode is read at each
  // refresh(), and this section does not listen to the log model itself, so a switch of the mode
  // shows here only after the next refresh() with a result.
  const bool debug = viewModel_.eventLog().debugMode();
  der_->setText(debug ? qs(result->certificateDERBase64) : QString());
  derTitle_->setVisible(debug);
  der_->setVisible(debug);
}

// Notification Settings.

NotificationSettingsSection::NotificationSettingsSection(NotificationSettingsStore& settings,
                                                         bool deliverable, QWidget* parent)
    : SectionCard(QStringLiteral("notificationSettings"), QStringLiteral("Notification Settings"),
                  QStringLiteral("bell.badge"), parent),
      settings_(settings) {
  // Decided once at construction: the notice does not come or go later, and the switches below
  // work the same either way.
  if (!deliverable) {
    auto* info = new SymbolLabel(QStringLiteral("notifications.info"), this);
    info->set(QStringLiteral("info.circle"),
              QStringLiteral("Masaüstü bildirimleri bu çalıştırma biçiminde kapalıdır (oturumda "
                             "bildirim servisi yok). Olaylar Event Log'a yazılır."),
              secondaryColor());
    info->textLabel()->setFont(fontFor(TextStyle::caption));
    contentLayout()->addWidget(info);
  }
  // Adds the box to the card as it creates it, so the order of the calls below is the order on
  // screen. The name also ends the object name, as in "notifications.errorsOnly".
  auto toggle = [this](const char* name, const char* label) {
    auto* box = new QCheckBox(QString::fromLatin1(label), this);
    box->setObjectName(QStringLiteral("notifications.") + QLatin1String(name));
    contentLayout()->addWidget(box);
    return box;
  };
  enabled_ = toggle("enabled", "Enable notifications");
  server_ = toggle("serverEvents", "Notify on server events");
  token_ = toggle("tokenEvents", "Notify on token events");
  signing_ = toggle("signingEvents", "Notify on signing events");
  errorsOnly_ = toggle("errorsOnly", "Notify on errors only");
  // `clicked` is the user's action only, so showing a stored value never writes it back.
  connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { settings_.setEnabled(on); });
  connect(server_, &QCheckBox::clicked, this, [this](bool on) { settings_.setServerEvents(on); });
  connect(token_, &QCheckBox::clicked, this, [this](bool on) { settings_.setTokenEvents(on); });
  connect(signing_, &QCheckBox::clicked, this, [this](bool on) { settings_.setSigningEvents(on); });
  connect(errorsOnly_, &QCheckBox::clicked, this, [this](bool on) { settings_.setErrorsOnly(on); });
  // A click goes to the store first, and the widgets follow when the store signals a change. This
  // also covers changes made to the store from elsewhere.
  connect(&settings_, &NotificationSettingsStore::settingsChanged, this, [this] { refresh(); });
  refresh();
}

void NotificationSettingsSection::refresh() {
  enabled_->setChecked(settings_.enabled());
  server_->setChecked(settings_.serverEvents());
  token_->setChecked(settings_.tokenEvents());
  signing_->setChecked(settings_.signingEvents());
  errorsOnly_->setChecked(settings_.errorsOnly());
  // The main switch greys out the other four but leaves their check marks as stored, so the user's
  // choices are still there when notifications are turned on again.
  for (QCheckBox* box : {server_, token_, signing_, errorsOnly_}) {
    box->setEnabled(settings_.enabled());
  }
}

// Event Log.

namespace {

// `symbol` is a bare pointer that owns nothing; lookOf() fills it with string literals, which live
// as long as the program.
struct LevelLook {
  const char* symbol;
  QColor color;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a level is added. The return after it covers a value outside the four and gives it the look
// of info.
LevelLook lookOf(AgentLogLevel level) {
  switch (level) {
    case AgentLogLevel::info:
      return {"info.circle", secondaryColor()};
    case AgentLogLevel::success:
      return {"checkmark.circle", successColor()};
    case AgentLogLevel::warning:
      return {"exclamationmark.triangle", warningColor()};
    case AgentLogLevel::error:
      return {"xmark.octagon", errorColor()};
  }
  return {"info.circle", secondaryColor()};
}

}  // namespace

EventLogSection::EventLogSection(EventLogModel& log, QWidget* parent)
    : SectionCard(QStringLiteral("logs"), QStringLiteral("Event Log"),
                  QStringLiteral("list.bullet.rectangle"), parent),
      log_(log) {
  debug_ = new QCheckBox(QStringLiteral("Debug mode (show extended output)"), this);
  debug_->setObjectName(QStringLiteral("logs.debug"));
  contentLayout()->addWidget(debug_);
  empty_ = textLabel(QStringLiteral("logs.empty"), QStringLiteral("No events yet."),
                     fontFor(TextStyle::body), this, true);
  contentLayout()->addWidget(empty_);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("logs.list"));
  list_->setColumnCount(3);
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  // Messages wrap, so rows differ in height; uniform heights would size them all alike and cut off
  // the longer ones.
  list_->setUniformRowHeights(false);
  list_->setWordWrap(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setMinimumHeight(160);
  list_->setMaximumHeight(240);
  list_->header()->setStretchLastSection(true);
  // The time column is 72 pixels wide and the icon column 24. The message column has no width of
  // its own because the last section stretches over the rest.
  list_->setColumnWidth(0, 64 + 8);
  list_->setColumnWidth(1, 14 + 10);
  list_->setFrameShape(QFrame::NoFrame);
  contentLayout()->addWidget(list_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* clear = new QPushButton(QStringLiteral("Clear Log"), this);
  clear->setObjectName(QStringLiteral("logs.clear"));
  buttons->addWidget(clear);
  contentLayout()->addLayout(buttons);

  connect(debug_, &QCheckBox::clicked, this, [this](bool on) { log_.setDebugMode(on); });
  connect(clear, &QPushButton::clicked, this, [this] { log_.clear(); });
  connect(&log_, &EventLogModel::changed, this, [this] { refresh(); });
  refresh();
}

void EventLogSection::refresh() {
  // Done before the early return below, so the check box follows the model even when the entries
  // are unchanged.
  debug_->setChecked(log_.debugMode());
  const auto& entries = log_.entries();
  empty_->setVisible(entries.empty());
  list_->setVisible(!entries.empty());
  const std::string firstID = entries.empty() ? std::string() : entries.front().id;
  // The count and the first id stand in for comparing all entries. If a new entry goes in front
  // while an old one drops off the end, the count stays the same but the first id differs, so the
  // list is redrawn. An entry edited in place would change neither and would not be redrawn.
  if (entries.size() == shownCount_ && firstID == shownFirstID_) return;
  shownCount_ = entries.size();
  shownFirstID_ = firstID;

  // Painting is held back while the list is emptied and refilled. A return added between here and
  // the matching call at the end would leave the list frozen.
  list_->setUpdatesEnabled(false);
  list_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<int>(entries.size()));
  const QFont time = fontFor(TextStyle::caption, true);
  const QFont message = fontFor(TextStyle::caption);
  for (const auto& entry : entries) {
    // Created without a parent; the tree takes ownership in addTopLevelItems(), and clear()
    // deletes the items at the next rebuild.
    auto* item = new QTreeWidgetItem;
    const LevelLook look = lookOf(entry.level);
    item->setText(0, qs(formatEventLogTime(entry.timestamp)));
    item->setFont(0, time);
    item->setForeground(0, secondaryColor());
    item->setIcon(1, symbolIcon(QString::fromLatin1(look.symbol), look.color));
    // The icon column has no text, so the symbol's name is kept as item data, where it can be read
    // back, and the level's name is given to assistive tools through the accessible text role.
    item->setData(1, Qt::UserRole, QString::fromLatin1(look.symbol));
    item->setData(1, Qt::AccessibleTextRole, qs(std::string(rawValue(entry.level))));
    item->setText(2, qs(entry.message));
    item->setFont(2, message);
    item->setToolTip(2, qs(entry.message));
    item->setTextAlignment(2, Qt::AlignLeft | Qt::AlignTop);
    items << item;
  }
  list_->addTopLevelItems(items);
  list_->setUpdatesEnabled(true);
}

}  // namespace velkor
