#include "app/AgentSettings.h"

namespace velkor {

std::unique_ptr<QSettings> agentSettings() {
  // Organisation and application both "VelkorAgent": the file lands in a folder of that name.
  // The native format on Linux is an INI file named .conf.
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("VelkorAgent"), QStringLiteral("VelkorAgent"));
}

}  // namespace velkor
