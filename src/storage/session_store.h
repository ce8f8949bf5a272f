// Session rows: the stored record of a session (PersistedSession), its
// workspace binding, and the storage methods that create, change, read and
// delete one session's row in `sessions`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/record.h"
#include "storage/database.h"

namespace ravel {

/// One `sessions` row as the session listings return it; written to JSON with
/// its 23 snake_case keys, each always present (null for an absent value).
struct PersistedSession {
    std::string id;
    std::string name;
    std::string project_path;
    std::string status;
    std::string created_at;
    std::optional<std::string> model;
    std::int32_t icon_index = 0;
    std::optional<std::string> cli_session_id;
    std::optional<std::string> closed_at;
    bool has_stored_messages = false;
    std::string agent_id;
    std::optional<std::string> goal_summary;
    bool goal_pinned = false;
    bool is_pinned = false;
    bool auto_continue = false;
    std::optional<std::string> last_finished_at;
    std::optional<std::string> last_seen_at;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    bool had_activity = false;
    std::optional<std::string> team_role;

    bool operator==(PersistedSession const&) const = default;
};

/// Where a session's checkout lives.
struct SessionWorkspaceInfo {
    std::string project_path;
    std::string isolation;  ///< "shared" or "worktree"
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;

    bool operator==(SessionWorkspaceInfo const&) const = default;
};

/// A session's project path with its worktree path and branch.
struct SessionWorktreeInfo {
    std::string project_path;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;

    bool operator==(SessionWorktreeInfo const&) const = default;
};

/// A session's model and reasoning effort, stored as given.
struct SessionRuntimeConfig {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;

    bool operator==(SessionRuntimeConfig const&) const = default;
};

/// The values a new session row is created with; every other column takes
/// its default.
struct NewSession {
    std::string id;
    std::string name;
    std::string project_path;
    std::string status;
    std::string created_at;
    std::optional<std::string> model;
    std::int32_t icon_index = 0;
    std::string agent_id;
};

// ---- creating and deleting rows --------------------------------------------

/// Writes the session's row. An id that already has a row gets every column
/// back to what a new row would hold (the given values, the rest their
/// defaults); its transcript, digest and changelog stay.
Result<void> insert_session(Database& db, NewSession const& session);
/// Deletes the session's API-log and handover-lineage rows and its row (whose
/// dependent rows cascade), statement by statement. A missing row is no error.
Result<void> delete_session(Database& db, std::string_view id);
/// delete_session for every id in one transaction: all or nothing. Returns the
/// number of session rows deleted.
Result<std::size_t> delete_sessions(Database& db, std::span<std::string const> ids);
/// The three deletes of one session on a connection the caller has locked
/// (inside the caller's transaction where it has one); SQLite's error as is.
sqlite::Result<int> delete_session_rows(sqlite::Connection& conn, std::string_view id);

// ---- updating one row --------------------------------------------------------
// Lenient updates succeed and change nothing when the id has no row; strict
// ones (marked) fail with "... session {id} was not found".

Result<void> rename_session(Database& db, std::string_view id, std::string_view name);
Result<void> update_session_status(Database& db, std::string_view id, std::string_view status);
/// Strict. Sets status and was_open together.
Result<void> update_session_lifecycle(Database& db, std::string_view id, std::string_view status, bool was_open);
Result<void> set_session_was_open(Database& db, std::string_view id, bool was_open);
Result<void> mark_session_had_activity(Database& db, std::string_view id);
Result<void> mark_session_seen(Database& db, std::string_view id, std::string_view seen_at);
Result<void> mark_session_finished(Database& db, std::string_view id, std::string_view finished_at);
Result<void> set_session_worktree(Database& db, std::string_view id, std::string_view isolation,
                                  std::optional<std::string> const& worktree_path,
                                  std::optional<std::string> const& branch);
/// Strict. A recorded base tree is never replaced.
Result<void> set_session_base_tree_sha(Database& db, std::string_view id,
                                       std::optional<std::string> const& base_tree_sha);
Result<void> set_cli_session_id(Database& db, std::string_view id, std::string_view cli_session_id);
/// Strict form of set_cli_session_id.
Result<void> set_cli_session_id_strict(Database& db, std::string_view id, std::string_view cli_session_id);
/// Strict.
Result<void> set_session_pinned(Database& db, std::string_view id, bool pinned);
/// Strict.
Result<void> set_session_auto_continue(Database& db, std::string_view id, bool auto_continue);
/// Strict. Writes both values, NULL for an absent one.
Result<void> set_session_runtime_config_strict(Database& db, std::string_view id,
                                               std::optional<std::string> const& model,
                                               std::optional<std::string> const& reasoning_effort);
/// Sets "closed", the close time and was_open 0; an absent model keeps the
/// stored one, an absent CLI session id clears the stored one.
Result<void> close_session_with_details(Database& db, std::string_view id,
                                        std::optional<std::string> const& cli_session_id,
                                        std::optional<std::string> const& model, std::string_view closed_at);
/// Closes a row whose status is neither "closed" nor "errored"; true when a
/// row changed. was_open is left alone.
Result<bool> mark_session_closed_if_stale(Database& db, std::string_view id, std::string_view closed_at);

/// Closes the row of a crashed session that lost its recovery worktree to a
/// twin: "closed", the close time and was_open 0.
Result<void> retire_duplicate_worktree_owner(Database& db, std::string_view id, std::string_view closed_at);

// ---- reading one row (a missing row is never an error) ---------------------

Result<std::optional<std::string>> get_cli_session_id(Database& db, std::string_view id);
Result<std::optional<bool>> get_session_pinned(Database& db, std::string_view id);
Result<std::optional<bool>> get_session_auto_continue(Database& db, std::string_view id);
Result<std::optional<SessionRuntimeConfig>> get_session_runtime_config(Database& db, std::string_view id);
Result<std::optional<SessionWorktreeInfo>> get_session_worktree_info(Database& db, std::string_view id);
Result<std::optional<SessionWorkspaceInfo>> get_session_workspace_info(Database& db, std::string_view id);
/// The number of session rows modulo 10.
Result<std::int32_t> get_next_icon_index(Database& db);

// ---- the failed-compaction marker (outlives its session's row) -------------

/// Records the marker with the current UTC time.
Result<void> mark_codex_compaction_failed(Database& db, std::string_view id);
Result<bool> is_codex_compaction_failed(Database& db, std::string_view id);

template <>
struct json::RecordSpec<PersistedSession> {
    using S = PersistedSession;
    static constexpr std::string_view name = "PersistedSession";
    static constexpr FieldSpec fields[] = {
        required<&S::id>("id"),
        required<&S::name>("name"),
        required<&S::project_path>("project_path"),
        required<&S::status>("status"),
        required<&S::created_at>("created_at"),
        required<&S::model>("model"),
        required<&S::icon_index>("icon_index"),
        required<&S::cli_session_id>("cli_session_id"),
        required<&S::closed_at>("closed_at"),
        required<&S::has_stored_messages>("has_stored_messages"),
        required<&S::agent_id>("agent_id"),
        required<&S::goal_summary>("goal_summary"),
        required<&S::goal_pinned>("goal_pinned"),
        required<&S::is_pinned>("is_pinned"),
        required<&S::auto_continue>("auto_continue"),
        required<&S::last_finished_at>("last_finished_at"),
        required<&S::last_seen_at>("last_seen_at"),
        required<&S::isolation>("isolation"),
        required<&S::worktree_path>("worktree_path"),
        required<&S::branch>("branch"),
        required<&S::base_tree_sha>("base_tree_sha"),
        required<&S::had_activity>("had_activity"),
        required<&S::team_role>("team_role"),
    };
};

}  // namespace ravel
