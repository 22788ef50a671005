/*
 * Builds the small widgets the dashboard page is put together from, and the text helpers they
 * share. Labels come from plainTextLabel(), either directly or through secondaryLabel() and
 * selectableLabel(), so their content is displayed literally. The row, badge and banner widgets
 * hold no model: a caller pushes state in through a setter, which updates child labels, colours
 * and dynamic properties. Child object names are derived from the name given to the constructor,
 * so renaming a widget renames its children too. Colours, fonts and icons come from the dashboard
 * style functions.
 */
#include "ui/DashboardComponents.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/DashboardStyle.h"

namespace velkor {

namespace {

// Shared by CopyableValueRow and BooleanStatusRow so that their values start in the same column.
// DetailRow takes its width as an argument, and its default in the header is a separate 140 that
// has to be changed along with this one.
constexpr int kLabelWidth = 140;

// The fixed width makes the values of stacked rows line up, and the top alignment keeps the label
// beside the first line of a value that wraps over several.
QLabel* secondaryLabel(const QString& text, int width, QWidget* parent) {
  auto* label = plainTextLabel(text, parent);
  setTextColor(label, secondaryColor());
  label->setFixedWidth(width);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

// The length is passed along because a string_view need not end in a null character; an empty view
// gives an empty string.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void copyPlainText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  // The clipboard takes ownership of this object in setMimeData(), so it is not deleted here.
  auto* data = new QMimeData;
  data->setText(text);
  clipboard->setMimeData(data);
}

QLabel* plainTextLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Set ahead of the text, because a label's default format inspects its text and switches to rich
  // text when it looks like markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// Starts empty; the owning widget fills it later. The name is set as the object name so that the
// label can be looked up from outside.
QLabel* selectableLabel(const QString& name, QWidget* parent) {
  auto* label = plainTextLabel(QString(), parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Values such as pins, paths and commands have no place to wrap; they are cut at the card's edge
  // (and stay selectable and copyable whole) rather than widen the page.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // A newly made policy has this flag off. Without it a layout would not ask the label how tall
  // its wrapped lines are at the width it is given.
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

SectionCard::SectionCard(const QString& name, const QString& title, const QString& symbol,
                         QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("section.") + name);
  // The selector keeps the card's look off the widgets inside it.
  setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(alternate-base); border: 1px solid "
                               "%2; border-radius: 12px; }")
                    .arg(objectName(), cssColor(secondaryColor(), 0.35)));
  // Maximum makes the size hint the upper limit for the height, so a card does not stretch when
  // the page has room to spare.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbolIcon(symbol, velkorAccent()).pixmap(18, 18));
  title_ = plainTextLabel(title, this);
  title_->setObjectName(objectName() + QStringLiteral(".title"));
  title_->setFont(fontFor(TextStyle::headline));
  header->addWidget(icon);
  header->addWidget(title_);
  header->addStretch();
  column->addLayout(header);

  // A nested layout has no widget of its own: whatever is added to it becomes a child of the card.
  // It is empty until the card's user fills it.
  content_ = new QVBoxLayout;
  content_->setSpacing(8);
  column->addLayout(content_);
}

QString SectionCard::title() const {
  return title_->text();
}

// The font has to be in place before set() runs, since the corner radius is worked out from the
// font's height.
StatusBadge::StatusBadge(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(fontFor(TextStyle::caption, false, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  set(QString(), Style::neutral);
}

// Neutral leaves the switch and shares the final return, so a value outside the enumeration also
// reads as "neutral". colorOf() follows the same pattern.
QString StatusBadge::styleName(Style style) {
  switch (style) {
    case Style::success:
      return QStringLiteral("success");
    case Style::warning:
      return QStringLiteral("warning");
    case Style::error:
      return QStringLiteral("error");
    case Style::neutral:
      break;
  }
  return QStringLiteral("neutral");
}

QColor StatusBadge::colorOf(Style style) {
  switch (style) {
    case Style::success:
      return successColor();
    case Style::warning:
      return warningColor();
    case Style::error:
      return errorColor();
    case Style::neutral:
      break;
  }
  return secondaryColor();
}

void StatusBadge::set(const QString& text, Style style) {
  // Repeated calls with the same content skip the costly style sheet update. The property test is
  // for the constructor's call: a new badge already has empty text and the neutral style, so the
  // first two tests alone would return early and leave it without style sheet or property.
  if (text == QLabel::text() && style == style_ && property("badgeStyle").isValid()) return;
  style_ = style;
  setText(text);
  setProperty("badgeStyle", styleName(style));
  const QColor color = colorOf(style);
  // Half of the text height plus the 4 px padding above and below, which rounds the ends fully. A
  // text height of 16 gives (16 + 8) / 2 = 12; an odd sum is rounded down.
  const int radius = (fontMetrics().height() + 8) / 2;
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; "
                               "padding: 4px 8px; }")
                    .arg(cssColor(color), cssColor(color, 0.15))
                    .arg(radius));
}

// Translates the presentation layer's style into the widget's own enumeration, starting from
// neutral, then goes through the other overload and its check for unchanged content.
void StatusBadge::set(const StatusBadgeContent& content) {
  Style style = Style::neutral;
  switch (content.style) {
    case StatusBadgeStyle::success:
      style = Style::success;
      break;
    case StatusBadgeStyle::warning:
      style = Style::warning;
      break;
    case StatusBadgeStyle::error:
      style = Style::error;
      break;
    case StatusBadgeStyle::neutral:
      break;
  }
  set(QString::fromStdString(content.text), style);
}

CopyableValueRow::CopyableValueRow(const QString& name, const QString& label, bool monospaced,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(secondaryLabel(label, kLabelWidth, this), 0, Qt::AlignTop);
  value_ = selectableLabel(name + QStringLiteral(".value"), this);
  // The monospaced variant also uses the smaller caption size, so that more of a long value fits
  // before it is cut off.
  value_->setFont(monospaced ? fontFor(TextStyle::caption, true) : fontFor(TextStyle::body));
  row->addWidget(value_, 1);
  copy_ = new QToolButton(this);
  copy_->setObjectName(name + QStringLiteral(".copy"));
  copy_->setAutoRaise(true);
  copy_->setIcon(symbolIcon(QStringLiteral("doc.on.doc")));
  copy_->setToolTip(QStringLiteral("Copy"));
  copy_->setAccessibleName(QStringLiteral("Copy"));
  row->addWidget(copy_, 0, Qt::AlignTop);
  // The text is read from the label at the moment of the click, so the copy is the latest value
  // and includes the part that is cut off on screen.
  connect(copy_, &QToolButton::clicked, this, [this] { copyPlainText(value_->text()); });
}

void CopyableValueRow::setValue(const QString& value) {
  // An unchanged value leaves the label alone, so a refresh does not disturb text the user has
  // selected. DetailRow does the same.
  if (value_->text() != value) value_->setText(value);
}

QString CopyableValueRow::value() const {
  return value_->text();
}

BooleanStatusRow::BooleanStatusRow(const QString& name, const QString& label, QString trueLabel,
                                   QString falseLabel, QWidget* parent)
    : QWidget(parent), trueLabel_(std::move(trueLabel)), falseLabel_(std::move(falseLabel)) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(secondaryLabel(label, kLabelWidth, this));
  badge_ = new StatusBadge(this);
  badge_->setObjectName(name + QStringLiteral(".badge"));
  row->addWidget(badge_);
  row->addStretch();
  // Needs badge_ and both label texts to be set already; it makes the row show falseLabel until a
  // caller supplies a value.
  setValue(false);
}

void BooleanStatusRow::setValue(bool value) {
  badge_->set(value ? trueLabel_ : falseLabel_,
              value ? StatusBadge::Style::success : StatusBadge::Style::neutral);
}

// Both columns are aligned to the top, and the value column takes all the remaining width through
// its stretch factor of 1.
DetailRow::DetailRow(const QString& name, const QString& label, int labelWidth, QWidget* parent)
    : QWidget(parent) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  label_ = secondaryLabel(label, labelWidth, this);
  row->addWidget(label_, 0, Qt::AlignTop);
  value_ = selectableLabel(name + QStringLiteral(".value"), this);
  row->addWidget(value_, 1, Qt::AlignTop);
}

void DetailRow::setValue(const QString& value) {
  if (value_->text() != value) value_->setText(value);
}

QString DetailRow::value() const {
  return value_->text();
}

OperationMessageBanner::OperationMessageBanner(const QString& name, QWidget* parent)
    : QFrame(parent) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  text_ = plainTextLabel(QString(), this);
  text_->setObjectName(name + QStringLiteral(".text"));
  text_->setFont(fontFor(TextStyle::callout));
  text_->setWordWrap(true);
  row->addWidget(icon_);
  row->addWidget(text_, 1);
  // An explicit hide also keeps the banner hidden when its parent is shown; only setMessage()
  // brings it back.
  QFrame::hide();
}

// Replaces whatever the banner showed before. The switch picks symbol, colour, background opacity
// and property value together, so a new style needs a case that sets them all; only the opacity
// has a usable default.
void OperationMessageBanner::setMessage(const QString& text, Style style) {
  QString symbol;
  QColor color;
  double opacity = 0.1;
  QString name;
  switch (style) {
    case Style::success:
      symbol = QStringLiteral("checkmark.circle.fill");
      color = successColor();
      name = QStringLiteral("success");
      break;
    case Style::failure:
      symbol = QStringLiteral("xmark.circle.fill");
      color = errorColor();
      name = QStringLiteral("failure");
      break;
    case Style::info:
      symbol = QStringLiteral("info.circle.fill");
      color = secondaryColor();
      opacity = 0.08;
      name = QStringLiteral("info");
      break;
  }
  setProperty("messageStyle", name);
  icon_->setPixmap(symbolIcon(symbol, color).pixmap(16, 16));
  text_->setText(text);
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 10px; }")
                    .arg(objectName(), cssColor(color, opacity)));
  QFrame::show();
}

void OperationMessageBanner::clear() {
  text_->clear();
  // Setting an invalid QVariant removes the dynamic property, so a cleared banner reports no style
  // at all.
  setProperty("messageStyle", QVariant());
  QFrame::hide();
}

QString OperationMessageBanner::text() const {
  return text_->text();
}

SymbolLabel::SymbolLabel(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  icon_ = new QLabel(this);
  text_ = selectableLabel(name + QStringLiteral(".text"), this);
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
}

// The text always takes `color`, while the icon takes it only when symbolIcon() falls back to its
// dot. The symbol name is kept as a property because it cannot be read back from the pixmap.
void SymbolLabel::set(const QString& symbol, const QString& text, const QColor& color) {
  icon_->setPixmap(symbolIcon(symbol, color).pixmap(14, 14));
  text_->setText(text);
  setTextColor(text_, color);
  setProperty("symbol", symbol);
}

QString SymbolLabel::text() const {
  return text_->text();
}

}  // namespace velkor
