/*
 * Runs the copy and reveal actions on values the model supplies as optionals: an empty one ends
 * the action with a note to the model, and otherwise the outcome is noted after the action.
 */
#include "ui/AgentValueActions.h"

#include "ui/DashboardComponents.h"
#include "ui/FileManager.h"

namespace velkor {

void copyToClipboard(AgentAppModel& model, AgentAppModel::CopyableValue value) {
  const std::optional<std::string> text = model.copyableText(value);
  if (!text) {
    model.noteLocalRootCAMissing();
    return;
  }
  copyPlainText(qs(*text));
  model.noteCopied(value);
}

void revealLocalRootCA(AgentAppModel& model, FileManager& fileManager) {
  const std::optional<std::filesystem::path> path = model.localRootCAPath();
  if (!path) {
    model.noteLocalRootCAMissing();
    return;
  }
  fileManager.showFile(*path);
  model.noteLocalRootCARevealed();
}

}  // namespace velkor
