// The five terminal commands (create, input, resize, list, close) and the
// guard every terminal creation and input passes first.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "worktree/worktree_roots.h"

namespace ravel {

class AppState;
class CommandRegistry;

/// The reply of create_terminal: "id", "session_id", "name".
struct TerminalInfo {
    std::string id;
    std::string session_id;
    std::string name;
};

/// The worktree lifecycle lock, refused while a supervised integration owns
/// the session, the working directory or one of the session's directories.
/// Blocking.
std::expected<worktree::WorktreeLifecycleGuard, std::string> acquire_terminal_mutation_guard(
    AppState& state, std::string const& session_id, std::optional<std::string> const& working_dir);

void register_terminal_commands(CommandRegistry& registry);

}  // namespace ravel
