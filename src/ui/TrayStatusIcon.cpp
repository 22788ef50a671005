/*
 * Draws the tray icon for a status with QPainter rather than from image files. Two parallel
 * switches pick the symbol and its main colour, so a change to one case usually concerns both. The
 * pixmap gets the symbol's shape in that colour and, except for the pair of arrows, a translucent
 * grey glyph cut into it. Coordinates and pen widths are fractions of a unit square, so the icon
 * can draw the same geometry anew at several sizes.
 */
#include "ui/TrayStatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <cmath>
#include <numbers>

namespace velkor {

namespace StatusColors {
QColor green() {
  return QColor(0x34, 0xC7, 0x59);
}
QColor yellow() {
  return QColor(0xFF, 0xCC, 0x00);
}
QColor orange() {
  return QColor(0xFF, 0x95, 0x00);
}
QColor red() {
  return QColor(0xFF, 0x3B, 0x30);
}
QColor secondary() {
  return QColor(0x8E, 0x8E, 0x93);
}
}  // namespace StatusColors

TrayStatusIcon::Symbol TrayStatusIcon::symbol(const AgentTrayStatus& status) {
  switch (status.kind) {
    case AgentTrayStatus::Case::running:
      return status.tokenPresent ? Symbol::checkmarkSeal : Symbol::exclamationTriangle;
    case AgentTrayStatus::Case::stopped:
      return Symbol::pauseCircle;
    case AgentTrayStatus::Case::transitioning:
      return Symbol::circlePath;
    case AgentTrayStatus::Case::error:
      return Symbol::xmarkSeal;
  }
  // Reached just for a value outside the enumerators; it then looks like stopped, as the fallback
  // in primaryColor does.
  return Symbol::pauseCircle;
}

QColor TrayStatusIcon::primaryColor(const AgentTrayStatus& status) {
  switch (status.kind) {
    case AgentTrayStatus::Case::running:
      return status.tokenPresent ? StatusColors::green() : StatusColors::yellow();
    case AgentTrayStatus::Case::stopped:
      return StatusColors::secondary();
    case AgentTrayStatus::Case::transitioning:
      return StatusColors::orange();
    case AgentTrayStatus::Case::error:
      return StatusColors::red();
  }
  return StatusColors::secondary();
}

QColor TrayStatusIcon::secondaryColor() {
  QColor color = StatusColors::secondary();
  color.setAlphaF(0.35f);
  return color;
}

namespace {

// Shapes are laid out on a 1 × 1 square; the painter scales them to the pixmap.

QPainterPath sealPath() {
  // A rosette of twelve rounded points.
  constexpr int points = 12;
  QPainterPath path;
  // Outer and inner corners alternate every 15 degrees. i = 0 gives -90 degrees, the top point
  // (0.5, 0.02); i = 1 lies on the inner radius 0.41. i = 24 has gone full circle and lands on the
  // first point again.
  for (int i = 0; i <= points * 2; ++i) {
    const double angle = std::numbers::pi * i / points - std::numbers::pi / 2;
    const double radius = i % 2 == 0 ? 0.48 : 0.41;
    const QPointF point(0.5 + radius * std::cos(angle), 0.5 + radius * std::sin(angle));
    if (i == 0) {
      path.moveTo(point);
    } else {
      path.lineTo(point);
    }
  }
  path.closeSubpath();
  return path;
}

QPen glyphPen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// The glyph replaces the shape's colour where it lies, as a cut-out would.
void drawGlyph(QPainter& painter, const QPainterPath& glyph, const QColor& color, double width) {
  // Clear makes the pixels under the stroke transparent whatever the pen's colour. Without this
  // pass the translucent colour of the second stroke would blend with the shape beneath it. The
  // mode must return to SourceOver before that stroke, or it would erase as well.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.strokePath(glyph, glyphPen(Qt::black, width));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.strokePath(glyph, glyphPen(color, width));
}

void drawArrowArc(QPainter& painter, const QColor& color, double startDegrees) {
  const QRectF circle(0.16, 0.16, 0.68, 0.68);
  QPainterPath arc;
  arc.arcMoveTo(circle, startDegrees);
  // Qt measures these angles in degrees, counter-clockwise from three o'clock. A start of 25 with
  // a sweep of 130 therefore ends at 155.
  arc.arcTo(circle, startDegrees, 130);
  painter.strokePath(arc, glyphPen(color, 0.1));
  // The arrowhead at the arc's end, pointing along it (counter-clockwise on screen).
  const double end = (startDegrees + 130) * std::numbers::pi / 180;
  // 0.34 is half the circle's width of 0.68. The sine is subtracted because y grows downwards on
  // the pixmap: an end of 155 degrees gives about (0.19, 0.36), on the upper left.
  const QPointF tip(0.5 + 0.34 * std::cos(end), 0.5 - 0.34 * std::sin(end));
  // The derivative of the point on the circle by its angle, hence the direction of travel there;
  // `across` is the outward radius at right angles to it. Both have length 1, so the factors below
  // are plain distances.
  const QPointF along(-std::sin(end), -std::cos(end));
  const QPointF across(std::cos(end), -std::sin(end));
  QPolygonF head;
  head << tip + along * 0.14 << tip + across * 0.12 << tip - across * 0.12;
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawPolygon(head);
}

}  // namespace

QPixmap TrayStatusIcon::pixmap(const AgentTrayStatus& status, int size) {
  QPixmap result(size, size);
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::Antialiasing);
  // From here on one unit is the whole pixmap, pen widths included: a width of 0.09 covers 5.76
  // pixels at size 64.
  painter.scale(size, size);
  const QColor first = primaryColor(status);
  const QColor second = secondaryColor();

  switch (symbol(status)) {
    case Symbol::checkmarkSeal: {
      painter.fillPath(sealPath(), first);
      QPainterPath check;
      check.moveTo(0.31, 0.51);
      check.lineTo(0.44, 0.64);
      check.lineTo(0.69, 0.37);
      drawGlyph(painter, check, second, 0.09);
      break;
    }
    case Symbol::xmarkSeal: {
      painter.fillPath(sealPath(), first);
      QPainterPath cross;
      cross.moveTo(0.36, 0.36);
      cross.lineTo(0.64, 0.64);
      cross.moveTo(0.64, 0.36);
      cross.lineTo(0.36, 0.64);
      drawGlyph(painter, cross, second, 0.09);
      break;
    }
    case Symbol::exclamationTriangle: {
      QPainterPath triangle;
      triangle.moveTo(0.5, 0.06);
      triangle.lineTo(0.96, 0.9);
      triangle.lineTo(0.04, 0.9);
      triangle.closeSubpath();
      // Outlining in the fill colour with round joins softens the corners. The pen adds 0.03 on
      // either side, so the right corner at 0.96 reaches 0.99 and stays inside the square.
      painter.setPen(glyphPen(first, 0.06));
      painter.setBrush(first);
      painter.drawPath(triangle);
      QPainterPath mark;
      mark.moveTo(0.5, 0.36);
      mark.lineTo(0.5, 0.6);
      mark.moveTo(0.5, 0.76);
      mark.lineTo(0.5, 0.76);
      drawGlyph(painter, mark, second, 0.09);
      break;
    }
    case Symbol::pauseCircle: {
      QPainterPath circle;
      circle.addEllipse(QPointF(0.5, 0.5), 0.46, 0.46);
      painter.fillPath(circle, first);
      QPainterPath bars;
      bars.moveTo(0.4, 0.33);
      bars.lineTo(0.4, 0.67);
      bars.moveTo(0.6, 0.33);
      bars.lineTo(0.6, 0.67);
      drawGlyph(painter, bars, second, 0.1);
      break;
    }
    case Symbol::circlePath:
      // The starts lie 180 degrees apart, so the second arrow is the first one turned by half a
      // circle. With two sweeps of 130 degrees, gaps of 50 remain for the heads.
      drawArrowArc(painter, first, 25);
      drawArrowArc(painter, first, 205);
      break;
  }
  return result;
}

QIcon TrayStatusIcon::icon(const AgentTrayStatus& status) {
  QIcon result;
  // Drawing at each size keeps edges sharp, where scaling one pixmap would blur them.
  for (int size : {16, 22, 24, 32, 48, 64}) result.addPixmap(pixmap(status, size));
  return result;
}

}  // namespace velkor
