// The IPC commands that end sessions: close_session, reconcile_session_cleanup,
// finalize_session_worktree_integration, delete_persisted_session(s) and the
// two Merge Queue discards.
#pragma once

namespace ravel {

class CommandRegistry;

void register_session_close_commands(CommandRegistry& registry);

}  // namespace ravel
