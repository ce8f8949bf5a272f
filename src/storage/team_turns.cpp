/*
 * Keeps a ledger of the turns that a run's members take, from an 'active' row to a terminal status
 * with usage and duration. A member's own turn is stored under provider_turn_id 'root', and turns
 * of native children under their own ids, with attribution copied from a root turn. Opening a turn
 * is tied to the run's row in team_run_control, whose cancellation epoch acts as a fence. Closing
 * statements filter on status 'active', so a closed row is not closed twice. Operations of several
 * steps hold the lock and one transaction throughout.
 */
#include "storage/team_turns.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <set>
#include <utility>

#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

// The order is a contract with team_turn_from_row, which reads by position: a column added or
// moved here must get the matching index there.
std::string_view const kTeamTurnColumns =
    "id, run_id, session_id, provider_turn_id, member_role, task_id, assignment_generation, turn_kind, model, "
    "effort, mode, rework, status, input_tokens, output_tokens, reasoning_tokens, cached_input_tokens, "
    "provider_reported_tokens, duration_ms, cancellation_epoch, started_at, completed_at";

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

// One blank text is enough to refuse, and whitespace alone counts as blank.
bool any_blank(std::initializer_list<std::string_view> texts) {
    for (auto text : texts)
        if (blank(text)) return true;
    return false;
}

// A value the caller gave that counts as absent when blank; present values
// are bound as given.
std::optional<std::string_view> present(std::optional<std::string_view> value) {
    // In the updates below an absent value becomes a NULL parameter, which their CASE and COALESCE
    // expressions read as "keep what is stored".
    if (!value || blank(*value)) return std::nullopt;
    return value;
}

// The clause is pasted into the SQL as text, so callers pass fixed fragments and bind their values
// through placeholders.
std::string select_turns(std::string_view where) {
    return fmt::format("SELECT {} FROM team_turn_ledger {}", kTeamTurnColumns, where);
}

// The id of one open row, none when there is none.
sqlite::Result<std::optional<std::string>> query_open_id(sqlite::Connection& conn, std::string_view sql,
                                                         std::string_view run_id, std::string_view session_id,
                                                         std::optional<std::string_view> provider_turn_id) {
    // Two calls are needed because the number of bound values must suit the statement: the root
    // lookup spells 'root' in its SQL and has two placeholders, while the child lookup uses a
    // third for the provider turn id.
    auto read = [](sqlite::Statement const& s) { return read_text(s, 0); };
    if (provider_turn_id) return query_optional<std::string>(conn, sql, read, run_id, session_id, *provider_turn_id);
    return query_optional<std::string>(conn, sql, read, run_id, session_id);
}

// Turns the statement's signed row count into the unsigned count returned to callers, with a
// negative value becoming 0 instead of wrapping to a huge number.
std::uint64_t changed(int rows) { return rows < 0 ? 0 : static_cast<std::uint64_t>(rows); }

}  // namespace

// Expects a statement whose columns are exactly kTeamTurnColumns. Usage, duration and completed_at
// are optional, since a turn that is still open has not received them yet.
sqlite::Result<TeamTurnRow> team_turn_from_row(sqlite::Statement const& s) {
    TeamTurnRow row;
    row.id = TRY(read_text(s, 0));
    row.run_id = TRY(read_text(s, 1));
    row.session_id = TRY(read_text(s, 2));
    row.provider_turn_id = TRY(read_text(s, 3));
    row.member_role = TRY(read_text(s, 4));
    row.task_id = TRY(read_text(s, 5));
    row.assignment_generation = TRY(read_u64_or_zero(s, 6));
    row.turn_kind = TRY(read_text(s, 7));
    row.model = TRY(read_text(s, 8));
    row.effort = TRY(read_text(s, 9));
    row.mode = TRY(read_text(s, 10));
    row.rework = TRY(read_flag_i64(s, 11));
    row.status = TRY(read_text(s, 12));
    row.input_tokens = TRY(read_optional_u64_or_zero(s, 13));
    row.output_tokens = TRY(read_optional_u64_or_zero(s, 14));
    row.reasoning_tokens = TRY(read_optional_u64_or_zero(s, 15));
    row.cached_input_tokens = TRY(read_optional_u64_or_zero(s, 16));
    row.provider_reported_tokens = TRY(read_optional_u64_or_zero(s, 17));
    row.duration_ms = TRY(read_optional_u64_or_zero(s, 18));
    row.cancellation_epoch = TRY(read_u64_or_zero(s, 19));
    row.started_at = TRY(read_i64(s, 20));
    row.completed_at = TRY(read_optional_i64(s, 21));
    return row;
}

// Takes a connection, not the Database, so that the finish functions can call it while they
// already hold the lock and an open transaction, and so see their own update.
Result<TeamTurnRow> query_team_turn_by_id(sqlite::Connection& conn, std::string_view id) {
    return worded(team_sql::query_one<TeamTurnRow>(conn, select_turns("WHERE id = ?1"), team_turn_from_row, id),
                  "Read Team turn failed");
}

// Opens a turn in three stages: validate the row, insert it if the run still admits turns, then
// judge success by the inserted count. Usage fields and completed_at of the passed row are not
// stored.
Result<void> begin_team_turn(Database& db, TeamTurnRow const& turn) {
    // Attribution must be complete from the start; a caller that does not know the model yet has
    // to pass a word such as 'unknown', which enrich_active_team_turns later replaces.
    if (turn.status != "active" ||
        any_blank({turn.id, turn.run_id, turn.session_id, turn.provider_turn_id, turn.member_role, turn.task_id,
                   turn.turn_kind, turn.model, turn.effort, turn.mode}))
        return std::unexpected(
            team_sql::refusal("Team turn attribution requires non-empty dimensions and active status"));
    // Both are unsigned in memory but stored as signed 64-bit integers, so values above
    // 9223372036854775807 are refused by name before the database is touched.
    for (auto [name, value] : {std::pair{"assignment_generation", turn.assignment_generation},
                               std::pair{"cancellation_epoch", turn.cancellation_epoch}})
        if (!team_sql::fits(value))
            return std::unexpected(team_sql::refusal(fmt::format("Team turn {} exceeds SQLite INTEGER", name)));
    // Because the INSERT takes its row from a SELECT on the control table, it adds nothing when
    // the run has no control row, admission is not 'open', or the epoch differs. A turn made under
    // epoch 3 inserts zero rows once the control row says 4. Testing first and inserting in a
    // second statement would leave a gap between them.
    auto guard = TRY(db.lock());
    // The admission test and the insert are one statement.
    auto inserted = TRY(worded(
        exec_statement(guard.conn(),
                       "INSERT INTO team_turn_ledger (id, run_id, session_id, "
                       "provider_turn_id, member_role, task_id, assignment_generation, "
                       "turn_kind, model, effort, mode, rework, cancellation_epoch, status, "
                       "started_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                       "?13, 'active', ?14 FROM team_run_control WHERE run_id = ?2 AND "
                       "admission_state = 'open' AND cancellation_epoch = ?13",
                       turn.id, turn.run_id, turn.session_id, turn.provider_turn_id, turn.member_role, turn.task_id,
                       team_sql::sql(turn.assignment_generation), turn.turn_kind, turn.model, turn.effort, turn.mode,
                       turn.rework, team_sql::sql(turn.cancellation_epoch), turn.started_at),
        "Begin Team turn failed"));
    // Zero rows is not an SQL error, so it has to be turned into a refusal here; otherwise the
    // caller would run a turn that has no ledger row.
    if (inserted != 1)
        return std::unexpected(
            team_sql::refusal(fmt::format("Team run {} admission closed before turn attribution", turn.run_id)));
    return {};
}

// Finds the member's open root turn, closes it and returns the row as stored. Open native children
// of the same session are left alone and are closed through finish_native_child_turn or one of the
// interrupt functions.
Result<std::optional<TeamTurnRow>> finish_active_team_turn(Database& db, std::string_view run_id,
                                                           std::string_view session_id, std::string_view status,
                                                           TeamTurnUsage const& usage,
                                                           std::optional<std::uint64_t> duration_ms,
                                                           std::int64_t completed_at) {
    // 'dispatch_failed' is accepted for root turns but not by finish_native_child_turn.
    if (status != "completed" && status != "failed" && status != "interrupted" && status != "dispatch_failed")
        return std::unexpected(team_sql::refusal(fmt::format("Invalid terminal Team turn status {}", status)));
    // Names are paired with values so that the refusal can say which count was too large. This
    // runs before the transaction, so a bad count changes nothing and the turn stays active.
    for (auto [name, value] :
         {std::pair{"input_tokens", usage.input_tokens}, std::pair{"output_tokens", usage.output_tokens},
          std::pair{"reasoning_tokens", usage.reasoning_tokens},
          std::pair{"cached_input_tokens", usage.cached_input_tokens}, std::pair{"duration_ms", duration_ms}})
        if (!team_sql::fits(value))
            return std::unexpected(team_sql::refusal(fmt::format("Team turn {} exceeds SQLite INTEGER", name)));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // The transaction joins lookup, update and read-back, so the returned row belongs to the same
    // change that closed it.
    auto tx = TRY(team_sql::begin(conn, "Begin Team turn finish failed"));
    auto id = TRY(worded(query_open_id(conn,
                                       "SELECT id FROM team_turn_ledger WHERE run_id = ?1 AND session_id = ?2 AND "
                                       "provider_turn_id = 'root' AND status = 'active'",
                                       run_id, session_id, std::nullopt),
                         "Find active Team turn failed"));
    // Having no open turn is a normal result, for example when an interrupt came first. The caller
    // gets an empty optional, not an error, and the earlier outcome stays in place.
    if (!id) {
        TRY_VOID(team_sql::commit(tx, "Commit empty Team turn finish failed"));
        return std::optional<TeamTurnRow>();
    }
    // A given duration wins; otherwise it is derived from the two times and held at zero or above.
    // Started at 1000 and completed at 1600 gives 600, while a completion time of 900 gives 0, not
    // -100. The token columns have no such fallback and take what this call passes, unlike the
    // provider total of a native child.
    TRY_VOID(worded(exec_statement(conn,
                                   "UPDATE team_turn_ledger SET status = ?2, input_tokens = ?3, output_tokens = ?4, "
                                   "reasoning_tokens = ?5, cached_input_tokens = ?6, duration_ms = COALESCE(?7, "
                                   "MAX(?8 - started_at, 0)), completed_at = ?8 WHERE id = ?1 AND status = 'active'",
                                   *id, status, team_sql::sql(usage.input_tokens), team_sql::sql(usage.output_tokens),
                                   team_sql::sql(usage.reasoning_tokens), team_sql::sql(usage.cached_input_tokens),
                                   team_sql::sql(duration_ms), completed_at),
                    "Finish Team turn failed"));
    // Must come before the commit and after the update, so that the derived duration is in the row
    // handed back.
    auto row = TRY(query_team_turn_by_id(conn, *id));
    TRY_VOID(team_sql::commit(tx, "Commit Team turn finish failed"));
    return std::optional<TeamTurnRow>(std::move(row));
}

// Fills in details learned after a turn began, on the session's active rows, roots and children
// alike. A new model replaces a root's model in any case, but a child's only while that is
// 'unknown', so a child already known to run another model keeps it. Effort and mode have no such
// distinction and apply to all matching rows. Blank values are treated as absent. The count
// includes rows that matched but kept the same values.
Result<std::uint64_t> enrich_active_team_turns(Database& db, std::string_view run_id, std::string_view session_id,
                                               std::optional<std::string_view> model,
                                               std::optional<std::string_view> effort,
                                               std::optional<std::string_view> mode) {
    auto guard = TRY(db.lock());
    return changed(TRY(worded(exec_statement(guard.conn(),
                                             "UPDATE team_turn_ledger SET model = CASE WHEN ?3 IS NULL THEN model "
                                             "WHEN provider_turn_id = 'root' OR model = 'unknown' THEN ?3 ELSE model "
                                             "END, effort = COALESCE(?4, effort), mode = COALESCE(?5, mode) WHERE "
                                             "run_id = ?1 AND session_id = ?2 AND status = 'active'",
                                             run_id, session_id, present(model), present(effort), present(mode)),
                              "Enrich active Team turns failed")));
}

// Closes the run's open turns of all members, native children included. Token counts are left as
// they stand, and the duration is taken from the start time, never below zero. A second call finds
// nothing active and returns 0.
Result<std::uint64_t> interrupt_active_team_turns(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    return changed(TRY(worded(exec_statement(guard.conn(),
                                             "UPDATE team_turn_ledger SET status = 'interrupted', duration_ms = "
                                             "MAX(?2 - started_at, 0), completed_at = ?2 WHERE run_id = ?1 AND "
                                             "status = 'active'",
                                             run_id, now),
                              "Reconcile active Team turns failed")));
}

// Same closing rule as for the whole run, narrowed to one member, so the turns of other sessions
// continue.
Result<std::uint64_t> interrupt_active_team_member_turns(Database& db, std::string_view run_id,
                                                         std::string_view session_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    return changed(TRY(worded(exec_statement(guard.conn(),
                                             "UPDATE team_turn_ledger SET status = 'interrupted', duration_ms = "
                                             "MAX(?3 - started_at, 0), completed_at = ?3 WHERE run_id = ?1 AND "
                                             "session_id = ?2 AND status = 'active'",
                                             run_id, session_id, now),
                              "Reconcile active Team member turns failed")));
}

// Closes the turns of members that are no longer running. The caller must pass the full set of
// live sessions: one left out is treated as gone, and an empty list interrupts each active turn of
// the run.
Result<std::uint64_t> reconcile_active_team_turns(Database& db, std::string_view run_id,
                                                  std::vector<std::string> const& live_session_ids, std::int64_t now) {
    // Holds views into the caller's strings, not copies, so the vector must stay unchanged until
    // the loop ends.
    std::set<std::string_view> const live(live_session_ids.begin(), live_session_ids.end());
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team occupancy reconciliation failed"));
    // The query yields one entry per active row, not per session. A dead session with a root and
    // two children appears three times: the first update closes all three rows, and the next two
    // change 0, so the total is 3 and not 9.
    auto holders = TRY(team_sql::list<std::string>(
        conn, "SELECT session_id FROM team_turn_ledger WHERE run_id = ?1 AND status = 'active'",
        [](sqlite::Statement const& s) { return read_text(s, 0); }, "Prepare Team occupancy reconciliation failed",
        "Query Team occupancy reconciliation failed", "Decode Team occupancy row failed", run_id));
    std::uint64_t closed = 0;
    for (auto const& session_id : holders) {
        if (live.contains(session_id)) continue;
        auto rows = changed(TRY(worded(exec_statement(conn,
                                                      "UPDATE team_turn_ledger SET status = 'interrupted', "
                                                      "duration_ms = MAX(?3 - started_at, 0), completed_at = ?3 "
                                                      "WHERE run_id = ?1 AND session_id = ?2 AND status = 'active'",
                                                      run_id, session_id, now),
                                       "Reconcile inactive Team ledger row failed")));
        // Saturating addition: when the sum would pass the largest 64-bit value, the total stays
        // at that maximum instead of wrapping round to a small number.
        closed = rows > std::numeric_limits<std::uint64_t>::max() - closed ? std::numeric_limits<std::uint64_t>::max()
                                                                           : closed + rows;
    }
    // All closings become durable together; an error in the loop returns before this point.
    TRY_VOID(team_sql::commit(tx, "Commit Team occupancy reconciliation failed"));
    return closed;
}

// Makes sure a recovered member has an open root turn, creating one only if there is none. Returns
// true when a row was inserted and false when the member was already occupied, so a repeat while
// that turn is open adds nothing.
Result<bool> ensure_recovered_team_turn(Database& db, TeamTurnRow const& turn) {
    // The insert below writes status, kind and rework as constants, so a row that says anything
    // else is refused here instead of being silently stored differently.
    if (turn.status != "active" || turn.turn_kind != "recovery" || !turn.rework ||
        any_blank({turn.id, turn.run_id, turn.session_id, turn.provider_turn_id, turn.member_role, turn.task_id,
                   turn.model, turn.effort, turn.mode}))
        return std::unexpected(team_sql::refusal(
            "Recovered Team turn requires non-empty attribution, recovery kind, rework, and active status"));
    for (auto [name, value] : {std::pair{"assignment_generation", turn.assignment_generation},
                               std::pair{"cancellation_epoch", turn.cancellation_epoch}})
        if (!team_sql::fits(value))
            return std::unexpected(
                team_sql::refusal(fmt::format("Recovered Team turn {} exceeds SQLite INTEGER", name)));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // The fence, the occupancy test and the insert must share this transaction, because the insert
    // is valid only for the state the two reads found.
    auto tx = TRY(team_sql::begin(conn, "Begin recovered Team turn transaction failed"));
    // Only the epoch is read. Unlike begin_team_turn, recovery does not ask whether admission is
    // 'open'.
    auto fence = TRY(worded(query_optional<std::int64_t>(
                                conn,
                                "SELECT cancellation_epoch FROM team_run_control WHERE "
                                "run_id = ?1",
                                [](sqlite::Statement const& s) { return read_i64(s, 0); }, turn.run_id),
                            "Read recovered Team turn fence failed"));
    // Without a control row there is no epoch to compare with, so the recovery is refused, not
    // assumed to be current.
    if (!fence)
        return std::unexpected(
            team_sql::refusal(fmt::format("Team run {} has no durable recovery fence", turn.run_id)));
    // The caller's epoch is converted to the stored signed form before comparing. The two must be
    // equal: a turn prepared under epoch 2 is refused when the control row holds 3, and likewise
    // the other way round.
    if (*fence != team_sql::sql(turn.cancellation_epoch))
        return std::unexpected(team_sql::refusal(fmt::format(
            "Recovered Team turn epoch {} does not match durable epoch {}", turn.cancellation_epoch, *fence)));
    auto occupied = TRY(worded(team_sql::query_int(conn,
                                                   "SELECT EXISTS( SELECT 1 FROM team_turn_ledger WHERE run_id = ?1 "
                                                   "AND session_id = ?2 AND provider_turn_id = 'root' AND status = "
                                                   "'active' )",
                                                   turn.run_id, turn.session_id),
                               "Read recovered Team occupancy failed"));
    // Another active root turn already accounts for this session, whatever its id or kind. Native
    // children do not count, as the test looks for 'root'.
    if (occupied != 0) {
        TRY_VOID(team_sql::commit(tx, "Commit recovered Team no-op failed"));
        return false;
    }
    // Stores 'root' instead of the passed provider_turn_id, which ties the row to the occupancy
    // test above and lets finish_active_team_turn find it later.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, "
                                   "member_role, task_id, assignment_generation, turn_kind, model, effort, mode, "
                                   "rework, status, cancellation_epoch, started_at) VALUES (?1, ?2, ?3, 'root', ?4, "
                                   "?5, ?6, 'recovery', ?7, ?8, ?9, 1, 'active', ?10, ?11)",
                                   turn.id, turn.run_id, turn.session_id, turn.member_role, turn.task_id,
                                   team_sql::sql(turn.assignment_generation), turn.model, turn.effort, turn.mode,
                                   team_sql::sql(turn.cancellation_epoch), turn.started_at),
                    "Insert recovered Team turn failed"));
    TRY_VOID(team_sql::commit(tx, "Commit recovered Team turn failed"));
    return true;
}

// Returns root and child turns in any status, oldest first, with the id settling equal start
// times.
Result<std::vector<TeamTurnRow>> list_team_turns(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamTurnRow>(guard.conn(), select_turns("WHERE run_id = ?1 ORDER BY started_at ASC, id ASC"),
                                       team_turn_from_row, "Prepare Team turn list failed",
                                       "Query Team turn list failed", "Team turn row failed", run_id);
}

// Records a native child the first time it is seen and does nothing on later sightings. In the
// result the first flag says whether this call inserted a row, the second whether the child's turn
// is active.
Result<NativeChildObservation> observe_native_child_turn(Database& db, std::string_view id, std::string_view run_id,
                                                         std::string_view session_id, std::string_view provider_turn_id,
                                                         std::optional<std::string_view> model,
                                                         std::int64_t started_at) {
    // 'root' is kept for a member's own turn; a child stored under it would be taken for that turn
    // by the occupancy test and by finish_active_team_turn.
    if (any_blank({id, run_id, session_id, provider_turn_id}) || provider_turn_id == "root")
        return std::unexpected(team_sql::refusal("Native child attribution requires non-empty, non-root identity"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin native child attribution failed"));
    // Looks at rows in any status, not just open ones, so a late notice about a child that has
    // finished cannot open a second turn for it. Several rows with the same identity are settled
    // by the oldest.
    auto earlier = TRY(
        worded(query_optional<std::string>(
                   conn,
                   "SELECT status FROM team_turn_ledger WHERE run_id = ?1 AND session_id = ?2 AND "
                   "provider_turn_id = ?3 ORDER BY started_at ASC, id ASC LIMIT 1",
                   [](sqlite::Statement const& s) { return read_text(s, 0); }, run_id, session_id, provider_turn_id),
               "Read native child attribution failed"));
    // The stored model is not touched here, even if this call brings one; update_native_child_turn
    // serves that purpose. A child already completed yields false for both flags.
    if (earlier) {
        TRY_VOID(team_sql::commit(tx, "Commit native child no-op failed"));
        return NativeChildObservation{false, *earlier == "active"};
    }
    // The child takes the run's current epoch from the control row, as the caller passes none.
    // Admission is not tested.
    auto fence = TRY(worded(query_optional<std::int64_t>(
                                conn,
                                "SELECT cancellation_epoch FROM team_run_control WHERE "
                                "run_id = ?1",
                                [](sqlite::Statement const& s) { return read_i64(s, 0); }, run_id),
                            "Read native child fence failed"));
    if (!fence)
        return std::unexpected(team_sql::refusal(fmt::format("Team run {} has no durable native-child fence", run_id)));

    // The attribution a child takes over from its member's root turn; it exists to carry one row
    // from the query to the insert.
    struct Parent {
        std::string role, task_id;
        std::uint64_t generation = 0;
        std::string model, effort, mode;
    };
    // An active root comes first whatever its age, then the most recently started one. With an
    // active root from 300 and a completed one from 500, the child takes the attribution of the
    // first. Falling back to closed roots lets a child that is reported after its parent ended
    // still get that parent's task and generation.
    auto parent =
        TRY(worded(query_optional<Parent>(
                       conn,
                       "SELECT member_role, task_id, assignment_generation, model, effort, mode FROM "
                       "team_turn_ledger WHERE run_id = ?1 AND session_id = ?2 AND provider_turn_id = "
                       "'root' ORDER BY CASE WHEN status = 'active' THEN 0 ELSE 1 END, started_at DESC, id "
                       "DESC LIMIT 1",
                       [](sqlite::Statement const& s) -> sqlite::Result<Parent> {
                           auto role = TRY(read_text(s, 0));
                           auto task_id = TRY(read_text(s, 1));
                           auto const generation = TRY(read_u64_or_zero(s, 2));
                           auto model = TRY(read_text(s, 3));
                           auto effort = TRY(read_text(s, 4));
                           auto mode = TRY(read_text(s, 5));
                           return Parent{std::move(role), std::move(task_id), generation, std::move(model),
                                         std::move(effort), std::move(mode)};
                       },
                       run_id, session_id),
                   "Read native child parent failed"));
    if (!parent) {
        // Without a root turn the member's row names the role; a member row
        // that cannot be read attributes the turn to an unknown role, the
        // same as a member without a row.
        auto role = query_optional<std::string>(
            conn,
            "SELECT role FROM team_members WHERE run_id = ?1 AND session_id = ?2 ORDER BY created_at DESC LIMIT 1",
            [](sqlite::Statement const& s) { return read_text(s, 0); }, run_id, session_id);
        // A stored role other than 'lead' or 'worker' also ends as 'unknown'. The remaining text
        // fields get the same word and the generation 0, which satisfies the rule that attribution
        // is not blank.
        std::string member_role = "unknown";
        if (role && *role && (**role == "lead" || **role == "worker")) member_role = **role;
        parent = Parent{member_role, "unknown", 0, "unknown", "unknown", "unknown"};
    }
    // A blank model counts as not reported, and the child then takes its parent's model, which may
    // itself be 'unknown' and so open to later enrichment.
    auto const child_model = present(model);
    // Rework is set to 1 for each child, whatever the parent turn has, and the kind is fixed as
    // 'native_child'. The parent is not linked by id: its values are copied, so later changes to
    // the root row do not reach the child except through enrich_active_team_turns.
    TRY_VOID(worded(
        exec_statement(conn,
                       "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, "
                       "member_role, task_id, assignment_generation, turn_kind, model, effort, mode, "
                       "rework, status, cancellation_epoch, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                       "?7, 'native_child', ?8, ?9, ?10, 1, 'active', ?11, ?12)",
                       id, run_id, session_id, provider_turn_id, parent->role, parent->task_id,
                       team_sql::sql(parent->generation), child_model ? *child_model : std::string_view(parent->model),
                       parent->effort, parent->mode, *fence, started_at),
        "Insert native child turn failed"));
    TRY_VOID(team_sql::commit(tx, "Commit native child attribution failed"));
    return NativeChildObservation{true, true};
}

// Adds a model or token total to a child that is still open. Either may be absent, and the column
// then keeps its value.
Result<bool> update_native_child_turn(Database& db, std::string_view run_id, std::string_view session_id,
                                      std::string_view provider_turn_id, std::optional<std::string_view> model,
                                      std::optional<std::uint64_t> provider_reported_tokens) {
    if (!team_sql::fits(provider_reported_tokens))
        return std::unexpected(team_sql::refusal("Native child provider token count exceeds SQLite INTEGER"));
    auto guard = TRY(db.lock());
    // The reported total is treated as cumulative and can only grow: with 120 stored, a report of
    // 90 leaves 120 and one of 150 gives 150. COALESCE is needed because SQLite's two-argument MAX
    // returns NULL if either side is NULL, which would lose the first report.
    auto rows = TRY(worded(
        exec_statement(guard.conn(),
                       "UPDATE team_turn_ledger SET model = CASE WHEN ?4 IS NULL THEN model ELSE "
                       "?4 END, provider_reported_tokens = CASE WHEN ?5 IS NULL THEN "
                       "provider_reported_tokens ELSE MAX(COALESCE(provider_reported_tokens, 0), "
                       "?5) END WHERE run_id = ?1 AND session_id = ?2 AND provider_turn_id = ?3 "
                       "AND status = 'active'",
                       run_id, session_id, provider_turn_id, present(model), team_sql::sql(provider_reported_tokens)),
        "Update native child turn failed"));
    // False means that no single open row matched, as when the child was never observed or has
    // already finished; it is not an error.
    return rows == 1;
}

// Closes an open child and returns the stored row. It needs an earlier observe_native_child_turn,
// since a child without an active row gives an empty result and no row is created.
Result<std::optional<TeamTurnRow>> finish_native_child_turn(Database& db, std::string_view run_id,
                                                            std::string_view session_id,
                                                            std::string_view provider_turn_id, std::string_view status,
                                                            std::optional<std::string_view> model,
                                                            std::optional<std::uint64_t> provider_reported_tokens,
                                                            std::int64_t completed_at) {
    if (status != "completed" && status != "failed" && status != "interrupted")
        return std::unexpected(team_sql::refusal(fmt::format("Invalid terminal native child status {}", status)));
    // Refused before the transaction starts, so the child stays active and can still be finished
    // with a valid count.
    if (!team_sql::fits(provider_reported_tokens))
        return std::unexpected(team_sql::refusal("Native child provider token count exceeds SQLite INTEGER"));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin native child completion failed"));
    auto id = TRY(worded(query_open_id(conn,
                                       "SELECT id FROM team_turn_ledger WHERE run_id = ?1 AND session_id = ?2 AND "
                                       "provider_turn_id = ?3 AND status = 'active'",
                                       run_id, session_id, provider_turn_id),
                         "Find active native child failed"));
    // A repeated completion lands here, and the status, tokens and end time of the first one are
    // kept.
    if (!id) {
        TRY_VOID(team_sql::commit(tx, "Commit empty native child finish failed"));
        return std::optional<TeamTurnRow>();
    }
    // Merges the final report with what earlier updates stored: an absent model keeps the known
    // one, and the larger token total stays, so 200 stored and 180 reported remains 200. Duration
    // cannot be supplied here and comes from the times alone: started at 2000 and completed at
    // 2750 gives 750, and an end before the start gives 0.
    TRY_VOID(worded(exec_statement(conn,
                                   "UPDATE team_turn_ledger SET status = ?2, model = CASE WHEN ?3 IS NULL THEN model "
                                   "ELSE ?3 END, provider_reported_tokens = CASE WHEN ?4 IS NULL THEN "
                                   "provider_reported_tokens ELSE MAX(COALESCE(provider_reported_tokens, 0), ?4) END, "
                                   "duration_ms = MAX(?5 - started_at, 0), completed_at = ?5 WHERE id = ?1 AND status "
                                   "= 'active'",
                                   *id, status, present(model), team_sql::sql(provider_reported_tokens), completed_at),
                    "Finish native child turn failed"));
    // Read back so that the caller sees the merged model, total and duration and not just the
    // values it passed.
    auto row = TRY(query_team_turn_by_id(conn, *id));
    TRY_VOID(team_sql::commit(tx, "Commit native child completion failed"));
    return std::optional<TeamTurnRow>(std::move(row));
}

}  // namespace ravel::storage
