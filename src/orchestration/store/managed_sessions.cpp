/*
 * Keeps a durable marker that ties a session to one run, step, attempt and purpose, from
 * reservation until it is settled or released. A marker is active while settled_at is null, and
 * that condition guards the lookups, the settlements and the release. Reserving comes first;
 * afterwards the marker is settled alone, settled together with closing its session row, or
 * deleted if the session never came into use. Operations with several dependent statements run in
 * a transaction, the others are one statement under the connection lock. The boolean results tell
 * whether this call changed anything.
 */
#include "orchestration/store/managed_sessions.h"

#include <fmt/format.h>

#include "orchestration/rules/journal.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

// Answers true for a new marker and false when the same session already holds this very
// reservation, so a caller may repeat the call after an interruption. Everything else that stands
// in the way is an error.
Result<bool> reserve_orchestration_managed_session(Database& db, std::string_view session_id, std::string_view run_id,
                                                   std::string_view step_id, std::int64_t attempt,
                                                   std::string_view purpose, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(session_id, "sessionId"));
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(purpose, "purpose"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    if (purpose != "agent_turn" && purpose != "workspace_materialization" && purpose != "private_review")
        return std::unexpected(
            invalid_input("managed session purpose must be agent_turn, workspace_materialization or private_review"));
    auto guard = TRY(lock_orchestration(db, "Lock managed session reservation failed"));
    // The immediate transaction takes SQLite's write lock at once, so no other connection can
    // write between the checks below and the insert they justify.
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin managed session reservation failed"));
    OrchestrationTx& tx = transaction.tx();
    {
        constexpr std::string_view context = "Read managed session reservation failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, purpose, settled_at FROM "
                                              "orchestration_managed_sessions WHERE session_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        if (TRY(in_context(stmt.step(), context))) {
            // Tested before the owner, so a settled session id is refused even to the owner that
            // once held it.
            if (!stmt.column_is_null(4))
                return std::unexpected(invalid_input(
                    fmt::format("session {} is a settled orchestration identity and cannot be reused", session_id)));
            // All four parts must agree. The same session with attempt 2 in place of 1, or with
            // another purpose, is a different owner.
            if (stmt.column_text(0) != run_id || stmt.column_text(1) != step_id || stmt.column_int64(2) != attempt ||
                stmt.column_text(3) != purpose)
                return std::unexpected(invalid_input(
                    fmt::format("session {} already has a different durable orchestration owner", session_id)));
            // The statement still stands on its row, so it is dropped first to keep an unfinished
            // read from outliving the commit. The replay returns before the run and step are
            // examined, and thus succeeds even if they have ended since.
            stmt = sqlite::Statement();
            TRY_VOID(transaction.commit("Commit managed session replay failed"));
            return false;
        }
    }
    {
        constexpr std::string_view context = "Read managed session owner failed";
        // The reverse lookup, from owner to session, which keeps one active session per attempt
        // and purpose. While session A is active, reserving B for the same owner fails; once A is
        // settled, B can be reserved.
        auto stmt = TRY(in_context(tx.prepare("SELECT session_id FROM orchestration_managed_sessions WHERE run_id = ?1 "
                                              "AND step_id = ?2 AND attempt = ?3 AND purpose = ?4 AND settled_at IS NULL"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, purpose), context));
        if (TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format(
                "orchestration attempt {}/{}/{} already owns durable session {} for purpose {}", run_id, step_id,
                attempt, stmt.column_text(0), purpose)));
    }
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (run.status != OrchestrationRunStatus::Running)
        return std::unexpected(invalid_input(
            fmt::format("managed session reservation requires a running run, found {}", as_str(run.status))));
    // Reads the latest attempt whatever number was passed, so a reservation for attempt 1 fails
    // once attempt 2 exists.
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("managed session attempt {} is stale for step {}; latest "
                                                         "attempt is {}",
                                                         attempt, step_id, latest.attempt)));
    using S = OrchestrationStepStatus;
    // The attempt must have left pending and not yet ended; the remaining statuses are accepted.
    if (latest.status == S::Pending || is_terminal(latest.status))
        return std::unexpected(invalid_input(fmt::format(
            "managed session reservation requires an active step attempt, found {}", as_str(latest.status))));
    {
        constexpr std::string_view context = "Reserve managed session failed";
        // settled_at starts as NULL, which is what makes the marker active for the other
        // functions.
        auto stmt = TRY(in_context(tx.prepare("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, "
                                              "attempt, purpose, created_at, settled_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                              "NULL)"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(session_id, run_id, step_id, attempt, purpose, clock()), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    TRY_VOID(transaction.commit("Commit managed session reservation failed"));
    return true;
}

// Takes the purpose as it comes: an unknown one matches no marker and gives an empty result, not
// an error.
Result<std::optional<std::string>> active_orchestration_managed_session_for_owner(Database& db,
                                                                                  std::string_view run_id,
                                                                                  std::string_view step_id,
                                                                                  std::int64_t attempt,
                                                                                  std::string_view purpose) {
    auto guard = TRY(lock_orchestration(db, "Lock active managed session lookup failed"));
    constexpr std::string_view context = "Read active managed session failed";
    auto stmt = TRY(in_context(guard.conn().prepare("SELECT session_id FROM orchestration_managed_sessions WHERE run_id "
                                                    "= ?1 AND step_id = ?2 AND attempt = ?3 AND purpose = ?4 AND "
                                                    "settled_at IS NULL"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt, purpose), context));
    if (!TRY(in_context(stmt.step(), context))) return std::optional<std::string>();
    return std::optional(stmt.column_text(0));
}

// Lists what recovery has to deal with for one run: each unsettled marker, oldest first, along
// with the state of its session row if there is one.
Result<std::vector<OrchestrationManagedSessionRecovery>> list_active_orchestration_managed_sessions_for_run(
    Database& db, std::string_view run_id) {
    TRY_VOID(non_empty(run_id, "runId"));
    auto guard = TRY(lock_orchestration(db, "Lock active managed session recovery lookup failed"));
    auto stmt = TRY(in_context(
        guard.conn().prepare(
            "SELECT marker.session_id, marker.run_id, marker.step_id, marker.attempt, marker.purpose, session.status, "
            "session.cli_session_id, session.model, CASE WHEN session.id IS NULL THEN NULL ELSE session.was_open END, "
            "session.agent_id FROM orchestration_managed_sessions AS marker LEFT JOIN sessions AS session ON "
            "session.id = marker.session_id WHERE marker.run_id = ?1 AND marker.settled_at IS NULL "
            "ORDER BY marker.created_at, marker.session_id"),
        "Prepare active managed session recovery lookup failed"));
    TRY_VOID(in_context(stmt.bind(1, run_id), "Query active managed session recovery lookup failed"));
    std::vector<OrchestrationManagedSessionRecovery> list;
    // TRY inside the condition ends the whole function on a read error, so a partial list is not
    // returned.
    while (TRY(in_context(stmt.step(), "Decode active managed session recovery lookup failed"))) {
        OrchestrationManagedSessionRecovery row;
        row.session_id = stmt.column_text(0);
        row.run_id = stmt.column_text(1);
        row.step_id = stmt.column_text(2);
        row.attempt = stmt.column_int64(3);
        row.purpose = stmt.column_text(4);
        // The column numbers follow the SELECT order above, so a change to one needs the same
        // change to the other.
        row.session_status = stmt.column_optional_text(5);
        row.cli_session_id = stmt.column_optional_text(6);
        row.model = stmt.column_optional_text(7);
        // Three states are kept apart: null leaves was_open unset, 0 gives false and any other
        // number true.
        if (auto open = stmt.column_optional_int64(8)) row.was_open = *open != 0;
        row.agent_id = stmt.column_optional_text(9);
        list.push_back(std::move(row));
    }
    return list;
}

namespace {

// Checks only that the parts of an owner are present and the attempt is positive. Whether the
// purpose is a known one is left to the callers.
Result<void> check_owner(std::string_view session_id, std::string_view run_id, std::string_view step_id,
                         std::string_view purpose, std::optional<std::string_view> closed_at, std::int64_t attempt) {
    TRY_VOID(non_empty(session_id, "sessionId"));
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(purpose, "purpose"));
    // Only the closing path has a closing time; the other callers pass nullopt and skip this.
    if (closed_at) TRY_VOID(non_empty(*closed_at, "closedAt"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    return {};
}

}  // namespace

// Settles by session id alone, for a caller that does not state the owner. An unknown or already
// settled session gives false.
Result<bool> settle_orchestration_managed_session(Database& db, std::string_view session_id,
                                                  OrchestrationClock const& clock) {
    TRY_VOID(non_empty(session_id, "sessionId"));
    auto guard = TRY(lock_orchestration(db, "Lock managed session settlement failed"));
    constexpr std::string_view context = "Settle managed session failed";
    // The null test keeps the first settlement time: a second call matches no row and cannot move
    // it.
    auto stmt = TRY(in_context(guard.conn().prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE "
                                                    "session_id = ?2 AND settled_at IS NULL"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(clock(), session_id), context));
    return TRY(in_context(stmt.run(), context)) == 1;
}

// Settles only if the marker also belongs to the stated owner. A wrong owner, a missing marker and
// an earlier settlement all give false, without telling them apart;
// close_and_settle_orchestration_managed_session_exact reports the first two as errors.
Result<bool> settle_orchestration_managed_session_exact(Database& db, std::string_view session_id,
                                                        std::string_view run_id, std::string_view step_id,
                                                        std::int64_t attempt, std::string_view purpose,
                                                        OrchestrationClock const& clock) {
    TRY_VOID(check_owner(session_id, run_id, step_id, purpose, std::nullopt, attempt));
    auto guard = TRY(lock_orchestration(db, "Lock exact managed session settlement failed"));
    constexpr std::string_view context = "Settle exact managed session failed";
    auto stmt = TRY(in_context(guard.conn().prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE "
                                                    "session_id = ?2 AND run_id = ?3 AND step_id = ?4 AND attempt = ?5 "
                                                    "AND purpose = ?6 AND settled_at IS NULL"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(clock(), session_id, run_id, step_id, attempt, purpose), context));
    return TRY(in_context(stmt.run(), context)) == 1;
}

// Closes the session row and settles its marker as one change. It reads both states first, and
// they must agree: both done is a replay, neither done is the normal case, and a mixture is an
// error.
Result<bool> close_and_settle_orchestration_managed_session_exact(
    Database& db, std::string_view session_id, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    std::string_view purpose, std::optional<std::string> const& cli_session_id, std::optional<std::string> const& model,
    std::string_view closed_at, OrchestrationClock const& clock) {
    TRY_VOID(check_owner(session_id, run_id, step_id, purpose, closed_at, attempt));
    // The same three purposes that a reservation accepts.
    if (purpose != "agent_turn" && purpose != "private_review" && purpose != "workspace_materialization")
        return std::unexpected(
            invalid_input("managed session purpose must be agent_turn, workspace_materialization or private_review"));
    auto guard = TRY(lock_orchestration(db, "Lock atomic managed session close failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin atomic managed session close failed"));
    OrchestrationTx& tx = transaction.tx();
    bool settled = false;
    {
        // Looked up by session id only and compared afterwards, so that a missing marker and a
        // foreign owner get different messages. Putting the owner into the WHERE clause would
        // merge the two.
        constexpr std::string_view context = "Read atomic managed session marker failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, purpose, settled_at FROM "
                                              "orchestration_managed_sessions WHERE session_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(
                invalid_input(fmt::format("session {} has no durable orchestration marker", session_id)));
        if (stmt.column_text(0) != run_id || stmt.column_text(1) != step_id || stmt.column_int64(2) != attempt ||
            stmt.column_text(3) != purpose)
            return std::unexpected(invalid_input(
                fmt::format("session {} belongs to a different orchestration owner or purpose", session_id)));
        settled = !stmt.column_is_null(4);
    }
    bool closed = false;
    {
        constexpr std::string_view context = "Read atomic managed session row failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT status FROM sessions WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        // A marker alone is not enough here. A reservation whose session row was never created is
        // a matter for the release function below.
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("managed session {} was not found", session_id)));
        closed = stmt.column_text(0) == "closed";
    }
    // Both halves were done earlier, so nothing is written and the stored closing time, model and
    // cli_session_id stay, whatever this call passed.
    if (closed && settled) {
        TRY_VOID(transaction.commit("Commit atomic managed session close replay failed"));
        return false;
    }
    // Past the replay branch, exactly one of the two being set means the halves were not done
    // together. The call stops without completing the other half.
    if (closed || settled)
        return std::unexpected(invalid_input(
            fmt::format("session {} has inconsistent durable close and managed settlement state", session_id)));
    {
        constexpr std::string_view context = "Close exact managed session row failed";
        // An absent model keeps the stored one through COALESCE, while cli_session_id is replaced
        // by whatever was given, absent or not. Clearing was_open goes with the close.
        auto stmt = TRY(in_context(tx.prepare("UPDATE sessions SET status = 'closed', cli_session_id = ?1, model = "
                                              "COALESCE(?2, model), closed_at = ?3, was_open = 0 WHERE id = ?4 AND "
                                              "status <> 'closed'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(cli_session_id, model, closed_at, session_id), context));
        int const changed = TRY(in_context(stmt.run(), context));
        // The row was seen open earlier in this transaction, so a count other than 1 is an
        // internal error and not bad input. Returning rolls the transaction back.
        if (changed != 1)
            return std::unexpected(database_error(context, fmt::format("expected one changed row, found {}", changed)));
    }
    {
        constexpr std::string_view context = "Settle exact managed session marker failed";
        // Repeats the full owner and the null test, so the write rests on the same conditions as
        // the check above.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE "
                                              "session_id = ?2 AND run_id = ?3 AND step_id = ?4 AND attempt = ?5 AND "
                                              "purpose = ?6 AND settled_at IS NULL"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(clock(), session_id, run_id, step_id, attempt, purpose), context));
        int const changed = TRY(in_context(stmt.run(), context));
        // A failure here also undoes the session close made just before, which is why both updates
        // share the transaction.
        if (changed != 1)
            return std::unexpected(database_error(context, fmt::format("expected one changed row, found {}", changed)));
    }
    TRY_VOID(transaction.commit("Commit atomic managed session close failed"));
    return true;
}

// Takes back a reservation that led to nothing by deleting the marker. Settling keeps the row and
// bars the session id from being reserved again; after a release no marker stands in the way of
// reserving that id.
Result<bool> release_unmaterialized_orchestration_managed_session_exact(Database& db, std::string_view session_id,
                                                                        std::string_view run_id,
                                                                        std::string_view step_id, std::int64_t attempt,
                                                                        std::string_view purpose) {
    TRY_VOID(check_owner(session_id, run_id, step_id, purpose, std::nullopt, attempt));
    auto guard = TRY(lock_orchestration(db, "Lock exact managed session release failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin exact managed session release failed"));
    int changed = 0;
    {
        constexpr std::string_view context = "Release exact managed session failed";
        // The conditions are part of the DELETE, so testing and removing are one step. The marker
        // goes only if it is unsettled, owned as stated, and its session id appears in no session
        // row, step attempt or review execution. If a session row exists, for example, nothing is
        // deleted and the marker remains to be settled.
        auto stmt = TRY(in_context(
            transaction.tx().prepare(
                "DELETE FROM orchestration_managed_sessions WHERE session_id = ?1 AND run_id = ?2 AND step_id = ?3 AND "
                "attempt = ?4 AND purpose = ?5 AND settled_at IS NULL AND NOT EXISTS (SELECT 1 FROM sessions WHERE id = "
                "?1) AND NOT EXISTS (SELECT 1 FROM orchestration_step_attempts WHERE session_id = ?1) AND NOT EXISTS "
                "(SELECT 1 FROM orchestration_review_executions WHERE session_id = ?1)"),
            context));
        TRY_VOID(in_context(stmt.bind_all(session_id, run_id, step_id, attempt, purpose), context));
        changed = TRY(in_context(stmt.run(), context));
    }
    TRY_VOID(transaction.commit("Commit exact managed session release failed"));
    // The commit runs even if nothing matched; false then tells the caller that the marker was
    // absent, differently owned, settled or already in use.
    return changed == 1;
}

}  // namespace ravel::orchestration
