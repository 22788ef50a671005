#pragma once

#include <QSettings>
#include <memory>

namespace velkor {

// The agent's persisted settings: $XDG_CONFIG_HOME/VelkorAgent/VelkorAgent.conf
// (~/.config/VelkorAgent/VelkorAgent.conf when XDG_CONFIG_HOME is unset).
std::unique_ptr<QSettings> agentSettings();

}  // namespace velkor
