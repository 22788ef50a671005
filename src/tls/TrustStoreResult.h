#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/log/AgentLogLevel.h"

namespace velkor {

// One certificate store's outcome of the trust step, kept for the dashboard.
struct TrustStoreResult {
  std::string name;                // e.g. "Chromium (~/.pki/nssdb)", "System trust store"
  std::filesystem::path location;  // the database folder, or the anchor/bundle path
  bool trusted = false;
  std::string detail;  // why not, and what to run to fix it; empty when trusted

  bool operator==(const TrustStoreResult&) const = default;
};

// Receives each text of the trust and hosts steps with its level (a failed step is a warning); the
// application writes them to the event log.
using TrustEventLog = std::function<void(AgentLogLevel level, const std::string& text)>;

}  // namespace velkor
