#include "app/AgentSettings.h"

namespace velkor {

std::unique_ptr<QSettings> agentSettings() {
  // Organisation and application both "VelkorAgent": the file lands in a folder of that name.
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("VelkorAgent"), QStringLiteral("VelkorAgent"));
}

}  // namespace velkor
