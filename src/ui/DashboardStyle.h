#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QWidget;

namespace velkor {

// The dashboard's accent colour, sRGB (0.10, 0.36, 0.82).
QColor velkorAccent();
QColor successColor();
QColor warningColor();
QColor errorColor();
// The platform's secondary (grey) text colour.
QColor secondaryColor();

// `color` with `opacity` as a style-sheet value: "rgba(r, g, b, a)".
QString cssColor(const QColor& color, double opacity = 1.0);

// Type sizes after the platform's text styles, scaled from the application font.
enum class TextStyle { largeTitle, headline, subheadline, body, callout, caption, caption2 };
QFont fontFor(TextStyle style, bool monospaced = false, int weight = -1);

// An icon for one of the dashboard's symbol names: the desktop's icon theme where it has a
// matching icon, else one of the style's standard icons, else a dot in `tint`.
QIcon symbolIcon(const QString& symbol, const QColor& tint = QColor());

// Sets the widget's text colour through its palette (keeps the style's other colours).
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace velkor
