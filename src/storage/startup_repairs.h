// Start-up repairs of the main database: routines the opening runs on the
// bare connection, each idempotent, plus the canonical workspace key by which
// workspaces are compared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "json/json.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// The canonical key of a workspace path: the file system's canonical
/// absolute path (links, "." and ".." resolved; the path must exist) as text,
/// invalid UTF-8 replaced by U+FFFD. Fails with the operating system's error.
std::expected<std::string, std::error_code> canonical_workspace_key(std::string_view path);

/// Gives every active handover run the canonical key of its source
/// workspace. A run whose workspace does not resolve now (a volume not yet
/// mounted, say) keeps its row as it is and is tried again at the next start.
Result<void> normalize_active_handover_workspace_keys(sqlite::Connection& conn);

/// Rebuilds the task-sync outbox and inbox into their current shape when the
/// outbox still has an older one.
Result<void> migrate_task_sync_v2_transport_journal(sqlite::Connection& conn);

/// Rebuilds orchestration_managed_sessions into its lifecycle shape (settled
/// rows, no foreign key, no UNIQUE constraint) when needed, then makes sure
/// its two indexes exist.
Result<void> migrate_orchestration_managed_session_lifecycle(sqlite::Connection& conn);

/// Converges every orchestration run on the canonical key of its project,
/// parks runs whose project identity changed, fails runs whose checkout is
/// gone, supersedes duplicate active runs of one project and installs the
/// one-active-run index and the two project-key triggers.
Result<void> normalize_orchestration_project_keys(sqlite::Connection& conn);

/// Parks a run for manual review (status "waiting_user") with message,
/// appending its "run.status_changed" event; a run already parked with the
/// same message is left alone. Runs inside the caller's transaction.
Result<void> mark_orchestration_project_key_for_review(sqlite::Connection& conn, std::string const& run_id,
                                                       std::string const& status,
                                                       std::optional<std::string> const& error_message,
                                                       std::string const& stored_key,
                                                       std::optional<std::string> const& current_key,
                                                       std::string const& message);

/// Appends one event to a run's log, numbered from its last_event_seq, whose
/// updated_at becomes timestamp_ms. Runs inside the caller's transaction.
Result<void> append_orchestration_repair_event(sqlite::Connection& conn, std::string const& run_id,
                                               std::optional<std::string> const& step_id,
                                               std::string_view event_type, Json const& payload,
                                               std::int64_t timestamp_ms);

}  // namespace ravel::storage
