/*
 * Keeps the control row of each Team run and the write leases of its workers, and changes their
 * states with UPDATE and INSERT statements whose conditions name the state they may start from.
 * The affected-row count then tells whether the condition held, so no earlier read can go stale
 * between check and write. Admission moves from open to closing and on to closed, or from closing
 * back to open for a quota-paused run. The base generation links the two tables: a new lease is
 * granted only for the generation the control row holds at that moment. SQL runs under the
 * database lock, and functions that must change several rows together use a transaction.
 */
#include "storage/team_control.h"

#include <fmt/format.h>

#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

namespace {

// read_control picks these columns by position, 0 to 9, so a column added or moved here needs the
// same change there.
constexpr std::string_view kControlSelect =
    "SELECT run_id, admission_state, cancellation_epoch, active_turns_json, base_generation, base_head, "
    "base_dirty_paths_json, base_state, created_at, updated_at FROM team_run_control WHERE run_id = ?1";

// Creates the missing control row of an existing run with every default.
constexpr std::string_view kEnsureControl =
    "INSERT OR IGNORE INTO team_run_control (run_id, created_at, updated_at) SELECT id, ?2, ?2 FROM team_runs "
    "WHERE id = ?1";

// Turns the current result row into a struct and gives up at the first column that cannot be read.
// The initializer is positional: admission_state and base_state are both strings, and
// cancellation_epoch and base_generation both unsigned numbers, so swapping such a pair would
// still compile.
sqlite::Result<TeamRunControlRow> read_control(sqlite::Statement const& s) {
    auto run_id = TRY(read_text(s, 0));
    auto admission_state = TRY(read_text(s, 1));
    auto const cancellation_epoch = TRY(read_u64(s, 2));
    auto active_turns_json = TRY(read_text(s, 3));
    auto const base_generation = TRY(read_u64(s, 4));
    // The one nullable column of this row; the others are read as required values.
    auto base_head = TRY(read_optional_text(s, 5));
    auto base_dirty_paths_json = TRY(read_text(s, 6));
    auto base_state = TRY(read_text(s, 7));
    auto const created_at = TRY(read_i64(s, 8));
    auto const updated_at = TRY(read_i64(s, 9));
    return TeamRunControlRow{std::move(run_id), std::move(admission_state), cancellation_epoch,
                             std::move(active_turns_json), base_generation, std::move(base_head),
                             std::move(base_dirty_paths_json), std::move(base_state), created_at, updated_at};
}

// Takes the connection instead of the Database, so a function that already holds the lock can call
// it inside its own transaction. The error is left unworded because each caller names its own
// operation.
sqlite::Result<std::optional<TeamRunControlRow>> query_control(sqlite::Connection& conn, std::string_view run_id) {
    return query_optional<TeamRunControlRow>(conn, kControlSelect, read_control, run_id);
}

}  // namespace

// Only reads: a run without a control row yields an empty optional, the same as a run that does
// not exist, and no row is created.
Result<std::optional<TeamRunControlRow>> get_team_run_control(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return worded(query_control(guard.conn(), run_id), "Read Team run control failed");
}

Result<void> ensure_team_run_control(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // A count of 1 means the row was just inserted. A count of 0 is ambiguous: either the row was
    // there already and OR IGNORE skipped it, or the SELECT found no such run.
    if (TRY(worded(exec_statement(conn, kEnsureControl, run_id, now), "Ensure Team run control failed")) == 1)
        return {};
    // Tells the two cases of a zero count apart. For a run that already has its row the insert
    // gives 0 and EXISTS gives 1, which is success; for an unknown run both give 0, which is
    // refused.
    auto exists =
        TRY(worded(team_sql::query_int(conn, "SELECT EXISTS(SELECT 1 FROM team_run_control WHERE run_id = ?1)", run_id),
                   "Verify Team run control failed"));
    if (exists != 0) return {};
    return std::unexpected(team_sql::refusal(fmt::format("Team run {} does not exist", run_id)));
}

// Repeating the call is harmless: an open fence at epoch 4 becomes closing at epoch 5, and a
// second call matches no open row and returns the same row, still at epoch 5 with the turns
// recorded by the first call.
Result<TeamRunControlRow> close_team_admission_inner(Database& db, std::string_view run_id,
                                                     std::string_view active_turns_json, std::int64_t now, bool pause) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team admission close failed"));
    // Without this, a run that has no control row yet would give the UPDATE below nothing to
    // match. The count is ignored because an existing row is just as good.
    TRY_VOID(worded(exec_statement(conn, kEnsureControl, run_id, now), "Ensure Team admission row failed"));
    // The epoch is incremented from the stored value within the statement, and only on leaving
    // open, so it counts closings and not calls.
    auto closed = TRY(worded(exec_statement(conn,
                                            "UPDATE team_run_control SET admission_state = 'closing', "
                                            "cancellation_epoch = cancellation_epoch + 1, active_turns_json = ?2, "
                                            "updated_at = ?3 WHERE run_id = ?1 AND admission_state = 'open'",
                                            run_id, active_turns_json, now),
                             "Close Team admission failed"));
    // The run is paused only by the call that closed the fence. If the fence was closing or closed
    // beforehand, pause has no effect and the run keeps its status.
    if (pause && closed == 1)
        TRY_VOID(
            worded(exec_statement(
                       conn, "UPDATE team_runs SET status = 'quota_paused', completed_at = NULL WHERE id = ?1", run_id),
                   "Pause Team run with budget fence failed"));
    // Read before the commit, so the returned row shows this call's own update, or the untouched
    // state when the fence was not open.
    auto row = TRY(worded(query_control(conn, run_id), "Read closed admission failed"));
    // The insert above creates a row for every existing run, so a row still absent here means the
    // run itself is absent.
    if (!row) return std::unexpected(team_sql::refusal(fmt::format("Team run {} has no admission row", run_id)));
    TRY_VOID(team_sql::commit(tx, "Commit Team admission close failed"));
    // The explicit move is needed because *row is not a plain local name, and its strings would
    // otherwise be copied.
    return std::move(*row);
}

// Second half of closing, meant to follow close_team_admission_inner. A call that matches no
// closing fence also succeeds, since the count is not passed on. Once closed, the fence no longer
// meets the condition of reopen_team_admission.
Result<void> finish_team_admission_close(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_run_control SET admission_state = 'closed', updated_at = ?2 "
                                      "WHERE run_id = ?1 AND admission_state = 'closing'",
                                      run_id, now),
                       "Finish Team admission close failed");
}

Result<void> reopen_team_admission(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team admission reopen failed"));
    // Fence state and run status are tested in the same statement that reopens, so both must hold
    // at once. The recorded turns are emptied but the epoch stays: after a close to epoch 5 a
    // reopen keeps 5, and the next close gives 6.
    auto reopened = TRY(worded(exec_statement(conn,
                                              "UPDATE team_run_control SET admission_state = 'open', "
                                              "active_turns_json = '[]', updated_at = ?2 WHERE run_id = ?1 AND "
                                              "admission_state = 'closing' AND EXISTS (SELECT 1 FROM team_runs "
                                              "WHERE id = ?1 AND status = 'quota_paused')",
                                              run_id, now),
                               "Reopen Team admission failed"));
    // Nothing was changed, so the rest of this branch only gathers the current state for the
    // refusal text.
    if (reopened != 1) {
        using State = std::pair<std::string, std::string>;
        // The join returns a row only if both the control row and the run exist; with either
        // absent the optional is empty.
        auto state = TRY(worded(query_optional<State>(
                                    conn,
                                    "SELECT c.admission_state, r.status FROM team_run_control c JOIN team_runs r ON "
                                    "r.id = c.run_id WHERE c.run_id = ?1",
                                    [](sqlite::Statement const& s) -> sqlite::Result<State> {
                                        auto admission_state = TRY(read_text(s, 0));
                                        auto run_status = TRY(read_text(s, 1));
                                        return State{std::move(admission_state), std::move(run_status)};
                                    },
                                    run_id),
                                "Inspect refused Team admission reopen failed"));
        // A closed fence of a running run reads Some(("closed", "running")) in the message, and an
        // absent row reads None.
        auto const named = state ? fmt::format("Some((\"{}\", \"{}\"))", state->first, state->second) : "None";
        return std::unexpected(team_sql::refusal(
            fmt::format("Team run {} admission cannot reopen from {}; only a quota-paused closing fence may reopen",
                        run_id, named)));
    }
    // Must come after the fence update, whose condition requires the status to be quota_paused
    // still. Sharing the transaction keeps an open fence and a running status together.
    TRY_VOID(worded(
        exec_statement(conn, "UPDATE team_runs SET status = 'running', completed_at = NULL WHERE id = ?1", run_id),
        "Resume Team run with admission fence failed"));
    return team_sql::commit(tx, "Commit Team admission reopen failed");
}

Result<std::uint64_t> advance_team_base(Database& db, std::string_view run_id, std::string_view base_head,
                                        std::string_view base_dirty_paths_json, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team base advance failed"));
    TRY_VOID(worded(exec_statement(conn, kEnsureControl, run_id, now), "Ensure Team admission row failed"));
    // Works from any base state, so this is also how an invalid base becomes valid again, under a
    // new number. Existing leases are not touched and keep the generation they were recorded with.
    auto advanced = TRY(worded(exec_statement(conn,
                                              "UPDATE team_run_control SET base_generation = base_generation + 1, "
                                              "base_head = ?2, base_dirty_paths_json = ?3, base_state = 'valid', "
                                              "updated_at = ?4 WHERE run_id = ?1 AND admission_state = 'open'",
                                              run_id, base_head, base_dirty_paths_json, now),
                               "Advance Team base failed"));
    // A zero count covers a closing or closed fence and also a run that does not exist, because
    // the insert above creates no row for it.
    if (advanced != 1)
        return std::unexpected(
            team_sql::refusal(fmt::format("Team run {} cannot advance its base while admission is not open", run_id)));
    // The new number was computed inside SQL, so it is read back before the commit: a stored 3 is
    // returned as 4.
    auto generation = TRY(worded(team_sql::query_one<std::uint64_t>(
                                     conn, "SELECT base_generation FROM team_run_control WHERE run_id = ?1",
                                     [](sqlite::Statement const& s) { return read_u64(s, 0); }, run_id),
                                 "Read Team base generation failed"));
    TRY_VOID(team_sql::commit(tx, "Commit Team base advance failed"));
    return generation;
}

Result<std::optional<TeamWriteLeaseRow>> get_team_write_lease(Database& db, std::string_view run_id,
                                                              std::string_view session_id,
                                                              std::uint64_t assignment_generation) {
    // SQLite integers are signed 64-bit, so the larger unsigned values have no column value. The
    // check comes before the lock and before sql() converts the number.
    if (!team_sql::fits(assignment_generation))
        return std::unexpected(team_sql::unbindable("Read Team write lease failed"));
    auto guard = TRY(db.lock());
    return worded(query_optional<TeamWriteLeaseRow>(
                      guard.conn(),
                      "SELECT run_id, session_id, assignment_generation, base_generation, state, reason, "
                      "validated_at, invalidated_at FROM team_write_leases WHERE run_id = ?1 AND session_id = ?2 AND "
                      "assignment_generation = ?3",
                      [](sqlite::Statement const& s) -> sqlite::Result<TeamWriteLeaseRow> {
                          auto run_id = TRY(read_text(s, 0));
                          auto session_id = TRY(read_text(s, 1));
                          auto const assignment_generation = TRY(read_u64(s, 2));
                          auto const base_generation = TRY(read_u64(s, 3));
                          auto state = TRY(read_text(s, 4));
                          // NULL for a lease that was only ever validated, since validation writes
                          // no reason.
                          auto reason = TRY(read_optional_text(s, 5));
                          // Either time can be NULL: a lease first recorded as invalid has no
                          // validated_at, and one never invalidated has no invalidated_at. A lease
                          // that went through both carries both.
                          auto const validated_at = TRY(read_optional_i64(s, 6));
                          auto const invalidated_at = TRY(read_optional_i64(s, 7));
                          return TeamWriteLeaseRow{std::move(run_id), std::move(session_id), assignment_generation,
                                                   base_generation, std::move(state), std::move(reason), validated_at,
                                                   invalidated_at};
                      },
                      run_id, session_id, team_sql::sql(assignment_generation)),
                  "Read Team write lease failed");
}

Result<bool> validate_team_write_lease(Database& db, std::string_view run_id, std::string_view session_id,
                                       std::uint64_t assignment_generation, std::uint64_t base_generation,
                                       std::int64_t now) {
    if (!team_sql::fits(assignment_generation) || !team_sql::fits(base_generation))
        return std::unexpected(team_sql::unbindable("Validate Team write lease failed"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto const assignment = team_sql::sql(assignment_generation);
    auto const base = team_sql::sql(base_generation);
    // The SELECT yields a row only while the fence is open and the base valid at the given
    // generation, so the test and the insert cannot be separated by another change. An assignment
    // that already has a lease is skipped by OR IGNORE.
    auto inserted = TRY(worded(exec_statement(conn,
                                              "INSERT OR IGNORE INTO team_write_leases (run_id, session_id, "
                                              "assignment_generation, base_generation, state, validated_at) SELECT "
                                              "?1, ?2, ?3, ?4, 'validated', ?5 FROM team_run_control WHERE run_id = "
                                              "?1 AND admission_state = 'open' AND base_state = 'valid' AND "
                                              "base_generation = ?4",
                                              run_id, session_id, assignment, base, now),
                               "Validate Team write lease failed"));
    if (inserted == 1) return true;
    using Lease = std::pair<std::uint64_t, std::string>;
    // No insert means either that the conditions failed or that the assignment already has a
    // lease; the stored lease decides which answer is due.
    auto lease = TRY(worded(query_optional<Lease>(
                                conn,
                                "SELECT base_generation, state FROM team_write_leases WHERE run_id = ?1 AND "
                                "session_id = ?2 AND assignment_generation = ?3",
                                [](sqlite::Statement const& s) -> sqlite::Result<Lease> {
                                    auto const base_generation = TRY(read_u64(s, 0));
                                    auto state = TRY(read_text(s, 1));
                                    return Lease{base_generation, std::move(state)};
                                },
                                run_id, session_id, assignment),
                            "Verify Team write lease failed"));
    // With a validated lease at base 4, asking for 4 gives true, even if the fence has closed
    // since, and asking for 5 gives false. An invalid lease stays false, so a worker needs a new
    // assignment generation to obtain another lease.
    return lease && lease->first == base_generation && lease->second == "validated";
}

Result<void> invalidate_team_write_lease(Database& db, std::string_view run_id, std::string_view session_id,
                                         std::uint64_t assignment_generation, std::uint64_t base_generation,
                                         std::string_view reason, std::int64_t now) {
    // The two numbers are checked separately so that each error names the statement that would
    // have used it.
    if (!team_sql::fits(base_generation)) return std::unexpected(team_sql::unbindable("Invalidate Team base failed"));
    if (!team_sql::fits(assignment_generation))
        return std::unexpected(team_sql::unbindable("Record invalid Team lease failed"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team base invalidation failed"));
    // Matching no row is accepted: a late report against generation 4 leaves a base already at 5
    // valid, while the lease below is still recorded as invalid.
    TRY_VOID(worded(exec_statement(conn,
                                   "UPDATE team_run_control SET base_state = 'invalid', updated_at = ?3 WHERE run_id "
                                   "= ?1 AND base_generation = ?2",
                                   run_id, team_sql::sql(base_generation), now),
                    "Invalidate Team base failed"));
    // An existing lease keeps its base_generation and validated_at, even if the generation passed
    // here differs; only state, reason and invalidated_at are overwritten. A repeated call
    // therefore replaces the earlier reason and time.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_write_leases (run_id, session_id, assignment_generation, "
                                   "base_generation, state, reason, invalidated_at) VALUES (?1, ?2, ?3, ?4, "
                                   "'invalid', ?5, ?6) ON CONFLICT(run_id, session_id, assignment_generation) DO "
                                   "UPDATE SET state = 'invalid', reason = excluded.reason, invalidated_at = "
                                   "excluded.invalidated_at",
                                   run_id, session_id, team_sql::sql(assignment_generation),
                                   team_sql::sql(base_generation), reason, now),
                    "Record invalid Team lease failed"));
    return team_sql::commit(tx, "Commit Team base invalidation failed");
}

}  // namespace ravel::storage
