/*
 * Reduces the server's published state to what the tray icon shows: starting and stopping share
 * one transitioning look, and the token flag is passed on only while running.
 */
#include "app/AgentServerLifecycleState.h"

namespace velkor {

AgentTrayStatus AgentTrayStatus::from(const AgentServerLifecycleState& state, bool tokenPresent) {
  switch (state.kind()) {
    case AgentServerLifecycleState::Case::running:
      return running(tokenPresent);
    case AgentServerLifecycleState::Case::stopped:
      return stopped();
    case AgentServerLifecycleState::Case::starting:
    case AgentServerLifecycleState::Case::stopping:
      return transitioning();
    case AgentServerLifecycleState::Case::error:
      return error();
  }
  return error();
}

}  // namespace velkor
