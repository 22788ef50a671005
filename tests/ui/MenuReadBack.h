/*
 * Turns a live QMenu and a rendered icon back into plain values that tests can compare and print.
 * Rows become label, separator and enabled flags. The status line, which sits inside a widget
 * action, is read from its label, and an image is reduced to a count of pixels near a colour. The
 * functions only read, so the actions they return are the menu's own and last no longer than its
 * current filling.
 */
#pragma once

#include <QAction>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/TrayMenu.h"

namespace velkor::test {

// One row of a menu as the user sees it.
struct MenuRow {
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = false;
  bool operator==(const MenuRow&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed row comparison prints text such
// as "Stop Server" (disabled).
inline void PrintTo(const MenuRow& row, std::ostream* out) {
  if (row.separator) {
    *out << "----";
  } else {
    *out << '"' << row.label << '"' << (row.enabled ? "" : " (disabled)");
  }
}

inline std::vector<MenuRow> rowsOf(const QMenu& menu) {
  std::vector<MenuRow> rows;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      // The label is forced empty, so two separators compare equal whatever text their actions
      // carry.
      rows.push_back({"", true, false});
    } else {
      rows.push_back({action->text().toStdString(), false, action->isEnabled()});
    }
  }
  return rows;
}

// The status line as drawn in the menu: its label's text and colour.
struct ShownStatusLine {
  std::string text;
  QColor color;
  double pointSize = 0;
};

inline std::optional<ShownStatusLine> statusLineOf(const QMenu& menu) {
  for (QAction* action : menu.actions()) {
    auto* widgetAction = qobject_cast<QWidgetAction*>(action);
    if (widgetAction == nullptr) continue;
    auto* label = qobject_cast<QLabel*>(widgetAction->defaultWidget());
    // The object name tells the status label from other widgets a menu may embed.
    if (label == nullptr || label->objectName() != TrayMenu::statusLineObjectName) continue;
    return ShownStatusLine{label->text().toStdString(),
                           label->palette().color(QPalette::WindowText),
                           label->font().pointSizeF()};
  }
  return std::nullopt;
}

// The match is exact and the first hit wins. A missing label gives null, so a caller that
// dereferences the result at once relies on the item being there.
inline QAction* actionLabelled(const QMenu& menu, const std::string& label) {
  for (QAction* action : menu.actions()) {
    if (action->text().toStdString() == label) return action;
  }
  return nullptr;
}

// How many pixels of `image` are opaque and within `tolerance` of `color` in each channel.
inline int opaquePixelsNear(const QImage& image, const QColor& color, int tolerance = 24) {
  const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
  int count = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const QColor pixel = pixels.pixelColor(x, y);
      // Soft edges and translucent layers are left out, so a colour drawn at a third of its
      // strength does not count.
      if (pixel.alpha() < 230) continue;
      if (std::abs(pixel.red() - color.red()) <= tolerance &&
          std::abs(pixel.green() - color.green()) <= tolerance &&
          std::abs(pixel.blue() - color.blue()) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace velkor::test
