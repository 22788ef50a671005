/*
 * Supplies the colours, fonts and icons used across the dashboard. Nothing here stores state apart
 * from the constant symbol table: palette, application font and icon theme are consulted on each
 * call, so a widget keeps what it was given until somebody styles it again. The symbol names are
 * looked up in the table, which gives a desktop theme name and a standard icon of the Qt style,
 * and symbolIcon() tries them in that order.
 */
#include "ui/DashboardStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

#include "ui/TrayStatusIcon.h"

namespace velkor {

QColor velkorAccent() {
  return QColor::fromRgbF(0.10f, 0.36f, 0.82f);
}
// The tray icon's colours, so a state looks the same in the tray and on the page.
QColor successColor() {
  return StatusColors::green();
}
QColor warningColor() {
  return StatusColors::orange();
}
QColor errorColor() {
  return StatusColors::red();
}
// The palette's disabled text colour serves as grey, so it follows light and dark schemes.
QColor secondaryColor() {
  return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}

// The colour's own alpha is multiplied by `opacity`: an opaque colour at 0.15 ends in "0.150".
// QString::number() writes a decimal point in any locale, as style sheets need.
QString cssColor(const QColor& color, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF() * opacity, 'f', 3));
}

// Sizes are multiples of the application font's size, also for the fixed-width font: with a 10 pt
// application font, a headline is 11 pt and a caption 8.5 pt.
QFont fontFor(TextStyle style, bool monospaced, int weight) {
  QFont font =
      monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  // pointSizeF() is -1 for a font whose size was set in pixels; 10 pt then stands in, since a
  // negative size could not be scaled.
  const qreal base =
      QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
  qreal size = base;
  int defaultWeight = QFont::Normal;
  switch (style) {
    case TextStyle::largeTitle:
      size = base * 2.0;
      break;
    case TextStyle::headline:
      size = base * 1.1;
      defaultWeight = QFont::DemiBold;
      break;
    case TextStyle::subheadline:
      size = base * 0.95;
      break;
    case TextStyle::body:
      break;
    case TextStyle::callout:
      size = base * 0.95;
      break;
    case TextStyle::caption:
      size = base * 0.85;
      break;
    case TextStyle::caption2:
      size = base * 0.8;
      break;
  }
  font.setPointSizeF(size);
  // A negative weight, the default argument, means the style's own: DemiBold for headline, Normal
  // for the others.
  font.setWeight(static_cast<QFont::Weight>(weight >= 0 ? weight : defaultWeight));
  return font;
}

namespace {

struct SymbolSource {
  const char* themeName;
  QStyle::StandardPixmap standard;
};

// Built on the first call and never changed afterwards, so references and iterators into it stay
// valid.
const QHash<QString, SymbolSource>& symbolSources() {
  static const QHash<QString, SymbolSource> sources{
      {"gauge", {"utilities-system-monitor", QStyle::SP_ComputerIcon}},
      {"lock.shield", {"security-high", QStyle::SP_VistaShield}},
      {"key.horizontal", {"dialog-password", QStyle::SP_DriveHDIcon}},
      {"checkmark.seal", {"application-certificate", QStyle::SP_DialogApplyButton}},
      {"checkmark.seal.fill", {"application-certificate", QStyle::SP_DialogApplyButton}},
      {"lock.rotation", {"system-lock-screen", QStyle::SP_BrowserReload}},
      {"pencil.and.scribble", {"document-edit", QStyle::SP_FileDialogDetailedView}},
      {"list.bullet.rectangle", {"view-list-details", QStyle::SP_FileDialogListView}},
      {"bell.badge", {"preferences-system-notifications", QStyle::SP_MessageBoxInformation}},
      {"doc.richtext", {"application-pdf", QStyle::SP_FileIcon}},
      {"chevron.left.forwardslash.chevron.right", {"text-xml", QStyle::SP_FileIcon}},
      {"gearshape", {"preferences-system", QStyle::SP_FileDialogInfoView}},
      {"stethoscope", {"system-diagnostics", QStyle::SP_MessageBoxQuestion}},
      {"server.rack", {"network-server", QStyle::SP_DriveNetIcon}},
      {"power", {"system-shutdown", QStyle::SP_MediaPlay}},
      {"signature", {"document-sign", QStyle::SP_FileDialogContentsView}},
      {"doc.on.doc", {"edit-copy", QStyle::SP_FileLinkIcon}},
      {"checkmark.circle.fill", {"emblem-ok", QStyle::SP_DialogApplyButton}},
      {"checkmark.circle", {"emblem-ok", QStyle::SP_DialogApplyButton}},
      {"xmark.circle.fill", {"dialog-error", QStyle::SP_DialogCancelButton}},
      {"xmark.octagon", {"dialog-error", QStyle::SP_MessageBoxCritical}},
      {"info.circle.fill", {"dialog-information", QStyle::SP_MessageBoxInformation}},
      {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
      {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
      {"exclamationmark.triangle.fill", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
  };
  return sources;
}

// A circle 10 px wide, centred in the 16 px pixmap with 3 px on each side.
QIcon dot(const QColor& tint) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // symbolIcon()'s default tint is an invalid QColor, which is drawn in the secondary colour.
  painter.setBrush(tint.isValid() ? tint : secondaryColor());
  painter.drawEllipse(QRectF(3, 3, 10, 10));
  return QIcon(pixmap);
}

}  // namespace

// Theme and standard icons keep their own colours; `tint` reaches only the dot, which covers both
// unknown names and a style that has no such icon.
QIcon symbolIcon(const QString& symbol, const QColor& tint) {
  const auto found = symbolSources().constFind(symbol);
  if (found == symbolSources().constEnd()) return dot(tint);
  const QIcon themed = QIcon::fromTheme(QString::fromLatin1(found->themeName));
  if (!themed.isNull()) return themed;
  const QIcon standard = QApplication::style()->standardIcon(found->standard);
  return standard.isNull() ? dot(tint) : standard;
}

// Labels draw their text with the WindowText role and entry or item widgets with Text, so both are
// set.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

}  // namespace velkor
