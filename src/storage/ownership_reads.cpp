/*
 * Fetches single rows by key and turns them into plain structs. Each public function supplies a
 * SELECT and a lambda that maps the columns, and one_row runs them and sorts the outcome into a
 * value, NoRow or a database error. Nothing here opens a transaction or takes a lock, so
 * consistency between several reads is up to the caller.
 */
#include "storage/ownership_reads.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// T is named by the caller because it can't be deduced from the arguments, while Map is. The SQL
// must have ?1 as its only parameter, since key is the one value passed for it.
template <class T, class Map>
RowRead<T> one_row(sqlite::Connection& conn, std::string_view sql, std::string const& key, Map&& map) {
    auto row = storage::query_optional<T>(conn, sql, std::forward<Map>(map), key);
    if (!row) return std::unexpected(RowReadError{row.error()});
    // The query itself worked but gave an empty optional; this is what lets callers tell an
    // unknown key from a failed read.
    if (!*row) return std::unexpected(RowReadError{NoRow{}});
    // The first dereference opens the expected, the second the optional; both were checked above.
    return std::move(**row);
}

}  // namespace

RowRead<SessionLocation> read_session_location(sqlite::Connection& conn, std::string const& id) {
    return one_row<SessionLocation>(
        conn, "SELECT project_path, cli_session_id FROM sessions WHERE id = ?1", id,
        [](sqlite::Statement const& s) -> sqlite::Result<SessionLocation> {
            // A column that can't be read ends the lambda through TRY, and one_row then reports a
            // sqlite::Error rather than NoRow.
            auto project_path = TRY(storage::read_text(s, 0));
            auto cli_session_id = TRY(storage::read_optional_text(s, 1));
            return SessionLocation{std::move(project_path), std::move(cli_session_id)};
        });
}

RowRead<SessionIdentityFlags> read_session_identity_flags(sqlite::Connection& conn, std::string const& id) {
    return one_row<SessionIdentityFlags>(
        conn, "SELECT cli_session_id, is_pinned, auto_continue FROM sessions WHERE id = ?1", id,
        [](sqlite::Statement const& s) -> sqlite::Result<SessionIdentityFlags> {
            auto cli_session_id = TRY(storage::read_optional_text(s, 0));
            auto const is_pinned = TRY(storage::read_flag_i64(s, 1));
            auto const auto_continue = TRY(storage::read_flag_i64(s, 2));
            return SessionIdentityFlags{std::move(cli_session_id), is_pinned, auto_continue};
        });
}

// Column numbers count from 0 in SELECT order, and the struct is filled by position. A change to
// the column list, the reads or the field order must be matched in the others: swapping was_open
// and is_pinned, both bool, would still compile.
RowRead<SessionOwnershipState> read_session_ownership_state(sqlite::Connection& conn, std::string const& id) {
    return one_row<SessionOwnershipState>(
        conn,
        "SELECT project_path, isolation, worktree_path, branch, status, closed_at, was_open, is_pinned "
        "FROM sessions WHERE id = ?1",
        id, [](sqlite::Statement const& s) -> sqlite::Result<SessionOwnershipState> {
            auto project_path = TRY(storage::read_text(s, 0));
            auto isolation = TRY(storage::read_text(s, 1));
            auto worktree_path = TRY(storage::read_optional_text(s, 2));
            auto branch = TRY(storage::read_optional_text(s, 3));
            auto status = TRY(storage::read_text(s, 4));
            auto closed_at = TRY(storage::read_optional_text(s, 5));
            auto const was_open = TRY(storage::read_flag_i64(s, 6));
            auto const is_pinned = TRY(storage::read_flag_i64(s, 7));
            return SessionOwnershipState{std::move(project_path), std::move(isolation), std::move(worktree_path),
                                         std::move(branch), std::move(status), std::move(closed_at), was_open,
                                         is_pinned};
        });
}

// Here the key is a run id in merge_handover_runs, not a session id; merge_sha stays empty when
// the column is null.
RowRead<HandoverRunStage> read_merge_handover_run_stage(sqlite::Connection& conn, std::string const& run_id) {
    return one_row<HandoverRunStage>(
        conn, "SELECT stage, status, merge_sha FROM merge_handover_runs WHERE run_id = ?1", run_id,
        [](sqlite::Statement const& s) -> sqlite::Result<HandoverRunStage> {
            auto stage = TRY(storage::read_text(s, 0));
            auto status = TRY(storage::read_text(s, 1));
            auto merge_sha = TRY(storage::read_optional_text(s, 2));
            return HandoverRunStage{std::move(stage), std::move(status), std::move(merge_sha)};
        });
}

}  // namespace ravel
