// The staged close of a generic agent session: stops its agent and every
// writer of its workspace, proves its processes gone, records the close,
// keeps or (strictly) sweeps its worktree and clears its runtime state,
// reporting progress on "session-close-progress-{sessionId}".
//
// The agent is stopped on a task of its own, the session's builds and
// terminals are closed, and every process the ownership ledger records for
// the session is proven gone before the row is closed; a stored resume token
// is kept when no live one is known.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "worktree/cleanup_rules.h"

namespace ravel {
class AppState;
class LanguageServiceManager;
class TerminalPool;
struct CommandContext;
}  // namespace ravel

namespace ravel::session {

/// What became of a closed session's worktree: the sweep's outcomes, and
/// Shared when another open session owns the same checkout.
enum class CloseSessionWorktreeSweep { Removed, KeptDirty, KeptDebris, KeptUnmerged, Skipped, Shared };

/// "removed", "keptDirty", "keptDebris", "keptUnmerged", "skipped", "shared".
std::string_view close_sweep_json_text(CloseSessionWorktreeSweep sweep);
/// "Removed", "KeptDirty", ..., "Shared", as messages name the value.
std::string_view close_sweep_variant_name(CloseSessionWorktreeSweep sweep);
/// The same-named value of a sweep outcome.
CloseSessionWorktreeSweep close_sweep_from(worktree::WorktreeSweepOutcome outcome);

/// The reply of a close and of a supervised clean-up.
struct CloseSessionResult {
    bool process_closed = false;     ///< the agent was stopped and its writers proven closed
    bool session_persisted = false;  ///< the stored row is (proven) closed
    std::optional<CloseSessionWorktreeSweep> worktree_sweep;
    std::optional<std::string> error;  ///< a problem that did not fail the command

    static CloseSessionResult preflight_failure(std::optional<CloseSessionWorktreeSweep> sweep, std::string message);
    static CloseSessionResult cleanup_failure(bool process_closed, bool session_persisted,
                                              std::optional<CloseSessionWorktreeSweep> sweep, std::string message);
    bool operator==(CloseSessionResult const&) const = default;
};

/// Emits "session-close-progress-{session_id}" with {"percent" (at most
/// 100), "stage"}; a failure is only logged.
void emit_session_close_progress(CommandContext const& app, std::string const& session_id, unsigned percent,
                                 std::string_view stage);

/// The options of a close.
struct CloseSessionOptions {
    bool require_terminals_stopped = false;
    /// Strict: the worktree must belong to this session alone and be
    /// removable before anything is stopped, and it is swept after the close.
    bool require_worktree_removed = false;
};

/// Closes the session (the IPC command close_session). Fails with one text
/// where nothing or only the runtime side was changed; otherwise the result
/// says what was done.
std::expected<CloseSessionResult, std::string> close_session(CommandContext const& app, AppState& state,
                                                             TerminalPool& terminals, LanguageServiceManager& languages,
                                                             std::string const& session_id,
                                                             CloseSessionOptions options);

}  // namespace ravel::session
