// The storage side of a recovery start: a new session (the target) takes over
// the workspace binding and the agent CLI's conversation of an earlier one
// (the source), which is retired in the same transaction; and the exact undo
// of that takeover when the target's start fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel {

/// The lifecycle columns of a retired recovery source, before and after its
/// retirement; the rollback restores the prior values by compare-and-set.
struct RetiredRecoverySource {
    std::string session_id;
    std::string prior_status;
    std::string retired_status;
    std::optional<std::string> prior_closed_at;
    std::optional<std::string> retired_closed_at;
    bool prior_was_open = false;
    bool prior_is_pinned = false;
    bool retired_was_open = false;
    bool retired_is_pinned = false;

    bool operator==(RetiredRecoverySource const&) const = default;
};

/// What the transfer binds to the target.
struct RecoveryTransfer {
    std::string target_session_id;
    std::string isolation;  ///< "worktree" or "shared", exactly
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> cli_session_id;     ///< requested for the target
    std::optional<std::string> source_session_id;  ///< the superseded session
    std::string retired_at;                        ///< closing time written into a live source
    bool workspace_replaced = false;  ///< a fresh checkout replaced the source's: its path and branch need not match
};

/// In one transaction: proves that no other non-terminal session owns the
/// recovery identity (conversation id; for "worktree" also the checkout path
/// or branch in the same project), binds the target (was_open and
/// had_activity set, the source's pin and auto-continue flags inherited) and
/// retires a distinct source. The snapshot is present exactly when a
/// distinct source was retired. Errors are database errors with the texts of
/// each step ("Recovery identity is already owned by non-terminal session
/// {}", "Recovery source {} does not own target {}'s worktree path", ...).
Result<std::optional<RetiredRecoverySource>> transfer_recovery_session_ownership_with_abandon(
    Database& db, RecoveryTransfer const& transfer);

/// Deletes the failed target's rows and, with a snapshot, gives the source
/// back its prior lifecycle only while it still holds the retired values;
/// all or nothing. A same-session recovery without a snapshot changes
/// nothing.
Result<void> rollback_recovery_session_ownership(Database& db, std::string_view target_session_id,
                                                 std::optional<std::string> const& source_session_id,
                                                 std::optional<RetiredRecoverySource> const& snapshot);

}  // namespace ravel
