#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "app/AgentServerLifecycleState.h"

namespace velkor {

// The tray icon's look for each status: one symbol drawn in two colours, the first one telling the
// state at a glance (green, yellow, grey, orange, red), the second always the secondary grey at
// 35 % opacity.
class TrayStatusIcon {
 public:
  enum class Symbol { checkmarkSeal, exclamationTriangle, pauseCircle, circlePath, xmarkSeal };

  static Symbol symbol(const AgentTrayStatus& status);
  static QColor primaryColor(const AgentTrayStatus& status);
  static QColor secondaryColor();

  // The symbol drawn at `size` × `size` device pixels on a transparent background.
  static QPixmap pixmap(const AgentTrayStatus& status, int size);
  // The symbol at the sizes trays ask for.
  static QIcon icon(const AgentTrayStatus& status);
};

// The palette the tray shares with the dashboard's status texts.
namespace StatusColors {
QColor green();
QColor yellow();
QColor orange();
QColor red();
// Text and symbols of lesser weight.
QColor secondary();
}  // namespace StatusColors

}  // namespace velkor
