#pragma once

#include "app/AgentAppModel.h"

namespace velkor {

class FileManager;

// Puts the model's `value` on the clipboard; the model logs the copy, or that the local root CA
// file is missing (the clipboard is then left as it was).
void copyToClipboard(AgentAppModel& model, AgentAppModel::CopyableValue value);
// Shows the local root CA file selected in `fileManager`; the model logs it, or the missing file.
void revealLocalRootCA(AgentAppModel& model, FileManager& fileManager);

}  // namespace velkor
