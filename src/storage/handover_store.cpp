/*
 * Keeps handover runs, which link a source session to a target session, and one lineage row per
 * target session. Runs form a chain inside a workspace key: the target session of one run is the
 * source session of the next. Reserving a run completes its predecessor, and ending the run makes
 * that predecessor active again. Methods that change a run check their input, write under the lock
 * on condition that the run is still active, then release the lock and read the row back for the
 * caller.
 */
#include "storage/handover_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Holds the same four names as kAgentProvidersSql, and the two must change together. A provider
// added only here could be reserved, but the SQL that supersedes, completes or reactivates runs
// would not match it.
constexpr std::array<std::string_view, 4> kHandoverProviders = {"claude_code", "codex", "opencode", "grok"};
constexpr std::array<std::string_view, 5> kHandoverPhases = {"preparing", "pre_ack", "target_owned",
                                                             "target_verified", "uncertain"};
constexpr std::array<std::string_view, 4> kHandoverStatuses = {"active", "completed", "failed", "cancelled"};
// Phases of the workflow inside a snapshot's JSON. They are a separate set from kHandoverPhases,
// which the phase column uses, and no name appears in both.
constexpr std::array<std::string_view, 13> kSnapshotWorkflowPhases = {
    "configuring", "checkpointing", "stopping_source", "starting_target", "analyzing_context",
    "executing",   "reviewing",     "fixing",          "resuming_execution", "reconciling_workspace",
    "completed",   "failed",        "cancelled"};

constexpr std::string_view kAgentProvidersSql = "('claude_code', 'codex', 'opencode', 'grok')";
// UTC with milliseconds in a fixed-width form, so comparing the text in ORDER BY also compares the
// times.
constexpr std::string_view kHandoverNowSql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// The column order is what read_handover_run relies on. Callers append their own WHERE, or an
// alias first.
constexpr std::string_view kHandoverRunSelect =
    "SELECT run_id, source_session_id, target_session_id, source_workspace_path, source_workspace_key, "
    "source_branch, target_provider, phase, status, recovery_snapshot, created_at, updated_at FROM handover_runs";

template <std::size_t N>
bool listed(std::array<std::string_view, N> const& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

AppError invalid_run(std::string_view text) { return AppError::database(fmt::format("Invalid handover run: {}", text)); }

// Trimming serves only the test: a value with outer spaces passes and is stored with them.
Result<void> require_run_text(std::string_view value, std::string_view column) {
    if (trim(value).empty()) return std::unexpected(invalid_run(fmt::format("{} must not be empty", column)));
    return {};
}

// An absent value passes, while one that is present but blank is refused, so a blank never stands
// in for NULL.
Result<void> require_optional_run_text(std::optional<std::string> const& value, std::string_view column) {
    if (value && trim(*value).empty())
        return std::unexpected(invalid_run(fmt::format("{} must not be blank when provided", column)));
    return {};
}

// The indexes follow kHandoverRunSelect. Nothing here returns an error; the Result type matches
// what the query helper and the row loop expect from a reader.
sqlite::Result<HandoverRunRecord> read_handover_run(sqlite::Statement const& s) {
    HandoverRunRecord r;
    r.run_id = s.column_text(0);
    r.source_session_id = s.column_text(1);
    r.target_session_id = s.column_optional_text(2);
    r.source_workspace_path = s.column_text(3);
    r.source_workspace_key = s.column_text(4);
    r.source_branch = s.column_optional_text(5);
    r.target_provider = s.column_text(6);
    r.phase = s.column_text(7);
    r.status = s.column_text(8);
    r.recovery_snapshot = s.column_optional_text(9);
    r.created_at = s.column_text(10);
    r.updated_at = s.column_text(11);
    return r;
}

// The run on a connection the caller holds.
Result<std::optional<HandoverRunRecord>> read_run_locked(sqlite::Connection& conn, std::string_view run_id) {
    // Takes the connection and not the database, so a caller already holding the lock can read
    // without locking again.
    return storage::worded(storage::query_optional<HandoverRunRecord>(
                               conn, fmt::format("{} WHERE run_id = ?1", kHandoverRunSelect), read_handover_run, run_id),
                           "Load handover run failed");
}

// The run after a committed change, once the lock is released.
Result<HandoverRunRecord> read_back_run(Database& db, std::string_view run_id, std::string_view missing) {
    // Goes through load_handover_run, which takes the lock itself; hence the callers close their
    // locked block before calling this. A row gone by then gives the caller's own message.
    auto run = TRY(load_handover_run(db, run_id));
    if (!run) return std::unexpected(AppError::database(std::string(missing)));
    return std::move(*run);
}

// Sets the ending run's latest completed predecessor active again.
sqlite::Result<int> reactivate_predecessor(sqlite::Connection& conn, HandoverRunRecord const& ending) {
    return storage::exec_statement(
        conn,
        fmt::format("UPDATE handover_runs SET status = 'active', updated_at = {0} WHERE run_id = ("
                    "SELECT run_id FROM handover_runs WHERE status = 'completed' AND target_provider IN {1} "
                    "AND target_session_id = ?1 AND source_workspace_key = ?2 AND run_id <> ?3 "
                    "ORDER BY updated_at DESC, created_at DESC, run_id DESC LIMIT 1)",
                    kHandoverNowSql, kAgentProvidersSql),
        ending.source_session_id, ending.source_workspace_key, ending.run_id);
}

// Ties a snapshot to the run it is saved for: the ids and the provider must equal the stored row.
// Checks go from cheap to detailed, and the first failure decides the message.
Result<void> check_recovery_snapshot(HandoverRunRecord const& run, std::string_view snapshot) {
    auto fail = [](std::string_view text) -> Result<void> {
        return std::unexpected(AppError::database(fmt::format("Invalid handover recovery snapshot: {}", text)));
    };
    // The size is in bytes and is tested before parsing, so an oversized payload is never parsed.
    if (snapshot.empty() || snapshot.size() > kHandoverSnapshotMaxBytes)
        return fail("payload is empty or exceeds 512 KiB");
    auto parsed = parse_json(snapshot);
    if (!parsed)
        return std::unexpected(
            AppError::database(fmt::format("Invalid handover recovery snapshot JSON: {}", parsed.error().message)));
    Json const& top = *parsed;
    // Gives null for a missing key and also for a parent that is not an object, so lookups need no
    // check beforehand; each result is tested before it is read.
    auto member = [](Json const& object, char const* key) -> Json const* {
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    auto const* version = member(top, "version");
    // Only the JSON integer 1 passes; the string "1" is refused.
    if (!version || !version->is_number_integer() || *version != 1) return fail("unsupported version");
    auto const* run_object = member(top, "run");
    if (!run_object || !run_object->is_object()) return fail("run is missing");
    auto const* target = member(*run_object, "target");
    if (!target || !target->is_object()) return fail("target is missing");

    auto text_equals = [&](Json const* value, std::string_view expected) {
        return value && value->is_string() && value->get_ref<std::string const&>() == expected;
    };
    // The mismatches from here on gather in one flag, so they share one message and the caller
    // does not learn which field differed.
    bool identity = text_equals(member(*run_object, "id"), run.run_id) &&
                    text_equals(member(*run_object, "sourceSessionId"), run.source_session_id);
    auto const* target_id = member(*run_object, "targetSessionId");
    // With a stored target session the snapshot must name the same one. Without it, the snapshot
    // may leave the key out or hold null, but a string is refused, since it would claim a target
    // the row does not have.
    if (run.target_session_id)
        identity = identity && text_equals(target_id, *run.target_session_id);
    else
        identity = identity && !(target_id && target_id->is_string());
    identity = identity && text_equals(member(*target, "provider"), run.target_provider);
    auto const* model = member(*target, "model");
    // The model has no counterpart in the run row, so it only has to be a non-empty string.
    identity = identity && model && model->is_string() && !model->get_ref<std::string const&>().empty();
    auto const* phase = member(*run_object, "phase");
    // The phase is checked against the workflow list and not compared with run.phase, which uses
    // other names.
    identity = identity && phase && phase->is_string() &&
               listed(kSnapshotWorkflowPhases, phase->get_ref<std::string const&>());
    if (!identity) return fail("durable identity/configuration mismatch");

    auto const* composer = member(top, "composer");
    if (!composer || !composer->is_object()) return fail("composer is missing");
    auto const* draft = member(*composer, "draft");
    auto const* attachments = member(*composer, "attachments");
    // An empty draft and an empty attachment array pass; 20 attachments are allowed and 21 are
    // refused. The entries themselves are not inspected.
    if (!draft || !draft->is_string() || !attachments || !attachments->is_array() || attachments->size() > 20)
        return fail("composer payload is malformed");
    return {};
}

// Reads by position, so the SELECT in load_handover_lineage must keep this order.
sqlite::Result<HandoverLineage> read_lineage(sqlite::Statement const& s) {
    HandoverLineage l;
    l.target_session_id = s.column_text(0);
    l.source_session_id = s.column_text(1);
    l.source_provider = s.column_text(2);
    l.source_model = s.column_optional_text(3);
    l.checkpoint_content = s.column_text(4);
    l.created_at = s.column_text(5);
    return l;
}

}  // namespace

// Starts a run as active, in whichever listed phase the caller gives. Validation comes before the
// lock, so bad input never reaches the database.
Result<HandoverRunRecord> reserve_handover_run_with_workspace_key(Database& db, HandoverReservation const& run) {
    TRY_VOID(require_run_text(run.run_id, "run_id"));
    TRY_VOID(require_run_text(run.source_session_id, "source_session_id"));
    TRY_VOID(require_optional_run_text(run.target_session_id, "target_session_id"));
    TRY_VOID(require_run_text(run.source_workspace_path, "source_workspace_path"));
    TRY_VOID(require_run_text(run.source_workspace_key, "source_workspace_key"));
    TRY_VOID(require_optional_run_text(run.source_branch, "source_branch"));
    TRY_VOID(require_run_text(run.target_provider, "target_provider"));
    if (!listed(kHandoverProviders, run.target_provider))
        return std::unexpected(invalid_run(fmt::format("unsupported target_provider {}", run.target_provider)));
    if (!listed(kHandoverPhases, run.phase))
        return std::unexpected(invalid_run(fmt::format("unsupported phase {}", run.phase)));
    {
        // The guard lives in this inner block, so it is gone before read_back_run locks again.
        auto guard = TRY(db.lock());
        auto& conn = guard.conn();
        // Superseding and inserting belong together: if the insert fails, the method returns
        // before the commit and the predecessor's change is not committed either.
        auto tx = TRY(storage::worded(sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate),
                                      "Begin handover reservation failed"));
        // Only a predecessor that already owns its target is completed; one still 'preparing',
        // 'pre_ack' or 'uncertain' stays as it is. For a new run from s2, this is the active run
        // that has s2 as its target in the same workspace. Matching none is normal for a first
        // handover.
        TRY_VOID(storage::worded_done(
            storage::exec_statement(
                conn,
                fmt::format("UPDATE handover_runs SET status = 'completed', updated_at = {} WHERE status = 'active' "
                            "AND phase IN ('target_owned', 'target_verified') AND target_provider IN {} "
                            "AND target_session_id = ?1 AND source_workspace_key = ?2",
                            kHandoverNowSql, kAgentProvidersSql),
                run.source_session_id, run.source_workspace_key),
            "Supersede predecessor handover failed"));
        // The status is fixed to active and the snapshot starts as NULL. Both time columns use the
        // same expression in one statement, so they start equal.
        TRY_VOID(storage::worded_done(
            storage::exec_statement(
                conn,
                fmt::format("INSERT INTO handover_runs (run_id, source_session_id, target_session_id, "
                            "source_workspace_path, source_workspace_key, source_branch, target_provider, phase, "
                            "status, recovery_snapshot, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                            "?8, 'active', NULL, {0}, {0})",
                            kHandoverNowSql),
                run.run_id, run.source_session_id, run.target_session_id, run.source_workspace_path,
                run.source_workspace_key, run.source_branch, run.target_provider, run.phase),
            "Reserve handover run failed"));
        TRY_VOID(storage::worded(tx.commit(), "Commit handover reservation failed"));
    }
    return read_back_run(db, run.run_id, "Reserved handover run could not be loaded afterwards");
}

// Moves an active run to a new phase, ends it, or both. The rules compare the request with the
// stored row, so the row is read under the same lock that covers the write.
Result<HandoverRunRecord> update_handover_run(Database& db, std::string_view run_id,
                                              std::optional<std::string> const& target_session_id,
                                              std::string_view phase, std::string_view status) {
    TRY_VOID(require_run_text(run_id, "run_id"));
    TRY_VOID(require_optional_run_text(target_session_id, "target_session_id"));
    if (!listed(kHandoverPhases, phase)) return std::unexpected(invalid_run(fmt::format("unsupported phase {}", phase)));
    if (!listed(kHandoverStatuses, status))
        return std::unexpected(invalid_run(fmt::format("unsupported status {}", status)));
    {
        auto guard = TRY(db.lock());
        auto& conn = guard.conn();
        auto current = TRY(read_run_locked(conn, run_id));
        if (!current) return std::unexpected(AppError::database(fmt::format("Handover run not found: {}", run_id)));
        auto const& run = *current;
        // An ended run accepts no further change through this method; only reactivate_predecessor
        // can turn a completed one active again.
        if (run.status != "active")
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} is already terminal ({})", run_id, run.status)));
        // For the other providers a completed status has to go through
        // complete_interactive_handover_run, which also demands an owned target. Failed and
        // cancelled are open to all of them here.
        if (status == "completed" && run.target_provider != "opencode")
            return std::unexpected(AppError::database(fmt::format(
                "Interactive {} handover ownership cannot be released as completed; keep it active/target_owned",
                run.target_provider)));
        // The target session can be set once. Repeating the same id is accepted, a different one
        // is refused.
        if (target_session_id && run.target_session_id && *run.target_session_id != *target_session_id)
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} already owns a different target session", run_id)));
        // Leaving the argument out keeps the stored target, so the UPDATE below can always write
        // the column without erasing it.
        auto const target = target_session_id ? target_session_id : run.target_session_id;
        // Verification is a step of its own: the run must already be stored as target_owned, stay
        // active and have a target session. A jump from pre_ack straight to target_verified fails.
        if (phase == "target_verified" && (status != "active" || run.phase != "target_owned" || !target))
            return std::unexpected(AppError::database(
                fmt::format("Handover run {} can verify only an active target-owned identity", run_id)));
        // After verification no update that keeps the run active is accepted, so the only way on
        // is to end it.
        if (run.phase == "target_verified" && status == "active")
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} cannot downgrade verified ownership", run_id)));

        auto tx = TRY(storage::worded(sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate),
                                      "Begin handover update failed"));
        auto changed = TRY(storage::worded(
            storage::exec_statement(conn,
                                    fmt::format("UPDATE handover_runs SET target_session_id = ?1, phase = ?2, "
                                                "status = ?3, updated_at = {} WHERE run_id = ?4 AND status = 'active'",
                                                kHandoverNowSql),
                                    target, phase, status, run_id),
            "Update handover run failed"));
        // The WHERE clause repeats the active test because the row was read before the transaction
        // began; zero rows means the run ended or vanished in between.
        if (changed == 0)
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} lost active ownership during update", run_id)));
        // An ended run no longer holds the work, so its predecessor takes over again. This shares
        // the transaction with the status change, so neither is stored without the other. The
        // record read earlier still serves, since the update leaves its source session and
        // workspace key alone.
        if (status != "active") {
            TRY_VOID(storage::worded_done(reactivate_predecessor(conn, run), "Reactivate predecessor handover failed"));
        }
        TRY_VOID(storage::worded(tx.commit(), "Commit handover update failed"));
    }
    return read_back_run(db, run_id, "Updated handover run could not be loaded afterwards");
}

// Ends a run as completed for any listed provider, provided its target owns the work. The phase is
// left as it was, so the row still shows whether the target had been verified.
Result<HandoverRunRecord> complete_interactive_handover_run(Database& db, std::string_view run_id) {
    TRY_VOID(require_run_text(run_id, "run_id"));
    // This read takes and releases its own lock. It gives the precise error messages and the
    // identity needed for the predecessor, but the run may still change before the write.
    auto current = TRY(load_handover_run(db, run_id));
    if (!current) return std::unexpected(AppError::database(fmt::format("Handover run not found: {}", run_id)));
    auto const& run = *current;
    if (run.status != "active" || (run.phase != "target_owned" && run.phase != "target_verified") ||
        !run.target_session_id)
        return std::unexpected(AppError::database(
            fmt::format("Handover run {} is not an active interactive target-owned run", run_id)));
    {
        auto guard = TRY(db.lock());
        auto& conn = guard.conn();
        auto tx = TRY(storage::worded(sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate),
                                      "Begin interactive handover completion failed"));
        // Repeats the ownership conditions in SQL, because the lock was free after the first read.
        // Here the database decides, not the earlier copy.
        auto changed = TRY(storage::worded(
            storage::exec_statement(
                conn,
                fmt::format("UPDATE handover_runs SET status = 'completed', updated_at = {} WHERE run_id = ?1 "
                            "AND status = 'active' AND phase IN ('target_owned', 'target_verified') "
                            "AND target_session_id IS NOT NULL AND target_provider IN {}",
                            kHandoverNowSql, kAgentProvidersSql),
                run_id),
            "Complete interactive handover run failed"));
        if (changed == 0)
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} lost target ownership during completion", run_id)));
        TRY_VOID(storage::worded_done(reactivate_predecessor(conn, run), "Reactivate predecessor handover failed"));
        TRY_VOID(storage::worded(tx.commit(), "Commit interactive completion failed"));
    }
    return read_back_run(db, run_id, "Completed interactive handover run could not be loaded afterwards");
}

// Replaces the run's snapshot as a whole; no earlier one is kept.
Result<HandoverRunRecord> save_handover_recovery_snapshot(Database& db, std::string_view run_id,
                                                          std::string_view snapshot) {
    TRY_VOID(require_run_text(run_id, "run_id"));
    {
        // Reading, checking and writing happen under one lock, so the snapshot is compared with
        // the row it will be stored in. A single UPDATE does the writing, so no explicit
        // transaction is opened.
        auto guard = TRY(db.lock());
        auto& conn = guard.conn();
        auto current = TRY(storage::worded(
            storage::query_optional<HandoverRunRecord>(conn, fmt::format("{} WHERE run_id = ?1", kHandoverRunSelect),
                                                       read_handover_run, run_id),
            "Load handover snapshot identity failed"));
        if (!current) return std::unexpected(AppError::database(fmt::format("Handover run not found: {}", run_id)));
        if (current->status != "active")
            return std::unexpected(
                AppError::database(fmt::format("Handover run {} is already terminal ({})", run_id, current->status)));
        TRY_VOID(check_recovery_snapshot(*current, snapshot));
        // Also moves updated_at, the first sort key when reactivate_predecessor chooses between
        // runs.
        auto changed = TRY(storage::worded(
            storage::exec_statement(conn,
                                    fmt::format("UPDATE handover_runs SET recovery_snapshot = ?1, updated_at = {} "
                                                "WHERE run_id = ?2 AND status = 'active'",
                                                kHandoverNowSql),
                                    snapshot, run_id),
            "Save handover recovery snapshot failed"));
        if (changed == 0)
            return std::unexpected(AppError::database(
                fmt::format("Handover run {} lost active ownership while saving recovery state", run_id)));
    }
    return read_back_run(db, run_id, "Saved handover recovery snapshot could not be loaded");
}

// Returns more than active runs. Failed or cancelled runs are included if they have a target
// session, and for opencode even without one. A completed run is included when an active or
// completed run led to its source session in the same workspace. With A from s1 to s2 and B from
// s2 to s3 both completed, B is returned because of A, while A needs a predecessor of its own. The
// order is oldest first, with run_id settling ties.
Result<std::vector<HandoverRunRecord>> load_active_handover_runs(Database& db) {
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(fmt::format(
        "{0} AS r WHERE r.status = 'active' "
        "OR (r.status IN ('failed', 'cancelled') AND r.target_session_id IS NOT NULL AND r.target_provider IN {1}) "
        "OR (r.status IN ('failed', 'cancelled') AND r.target_provider = 'opencode') "
        "OR (r.status = 'completed' AND EXISTS (SELECT 1 FROM handover_runs p WHERE p.status IN ('active', "
        "'completed') AND p.target_provider IN {1} AND p.target_session_id = r.source_session_id "
        "AND p.source_workspace_key = r.source_workspace_key AND p.run_id <> r.run_id)) "
        "ORDER BY r.created_at ASC, r.run_id ASC",
        kHandoverRunSelect, kAgentProvidersSql));
    if (!stmt) return std::unexpected(db_error("Prepare active handover query failed", stmt.error()));
    std::vector<HandoverRunRecord> out;
    // An error while stepping or reading drops the rows gathered so far and fails the call.
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error("Query active handovers failed", has_row.error()));
        if (!*has_row) break;
        auto row = read_handover_run(*stmt);
        if (!row) return std::unexpected(db_error("Read active handover row failed", row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

// An unknown run_id gives an empty optional, not an error; a blank one is an error.
Result<std::optional<HandoverRunRecord>> load_handover_run(Database& db, std::string_view run_id) {
    TRY_VOID(require_run_text(run_id, "run_id"));
    auto guard = TRY(db.lock());
    return read_run_locked(guard.conn(), run_id);
}

// Keeps one row per target session: saving again for the same target replaces the source,
// provider, model, checkpoint and created_at. The provider is only checked for being non-blank,
// not against the provider list.
Result<HandoverLineage> save_handover_lineage(Database& db, std::string_view target_session_id,
                                              std::string_view source_session_id, std::string_view source_provider,
                                              std::optional<std::string> const& source_model,
                                              std::string_view checkpoint_content) {
    auto invalid = [](std::string text) {
        return std::unexpected(AppError::database(fmt::format("Invalid handover lineage: {}", text)));
    };
    std::pair<std::string_view, std::string_view> const required[] = {
        {target_session_id, "target_session_id"},
        {source_session_id, "source_session_id"},
        {source_provider, "source_provider"}};
    for (auto const& [value, column] : required)
        if (trim(value).empty()) return invalid(fmt::format("{} must not be empty", column));
    if (source_model && trim(*source_model).empty())
        return invalid("source_model must not be blank when provided");
    if (trim(checkpoint_content).empty()) return invalid("checkpoint_content must not be empty");
    // Counts bytes of the untrimmed text, so outer whitespace and multi-byte characters count in
    // full.
    if (checkpoint_content.size() > kHandoverCheckpointMaxBytes)
        return invalid(fmt::format("checkpoint_content is {} bytes; maximum is {}", checkpoint_content.size(),
                                   kHandoverCheckpointMaxBytes));
    {
        // The block drops the lock before load_handover_lineage takes it again.
        auto guard = TRY(db.lock());
        TRY_VOID(storage::worded_done(
            storage::exec_statement(
                guard.conn(),
                "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, source_model, "
                "checkpoint_content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) "
                "ON CONFLICT(target_session_id) DO UPDATE SET source_session_id = excluded.source_session_id, "
                "source_provider = excluded.source_provider, source_model = excluded.source_model, "
                "checkpoint_content = excluded.checkpoint_content, created_at = excluded.created_at",
                target_session_id, source_session_id, source_provider, source_model, checkpoint_content),
            "Save handover lineage failed"));
    }
    auto stored = TRY(load_handover_lineage(db, target_session_id));
    if (!stored) return std::unexpected(AppError::database("Saved handover lineage could not be loaded afterwards"));
    return std::move(*stored);
}

Result<std::optional<HandoverLineage>> load_handover_lineage(Database& db, std::string_view target_session_id) {
    if (trim(target_session_id).empty())
        return std::unexpected(AppError::database("Invalid handover lineage: target_session_id must not be empty"));
    auto guard = TRY(db.lock());
    return storage::worded(storage::query_optional<HandoverLineage>(
                               guard.conn(),
                               "SELECT target_session_id, source_session_id, source_provider, source_model, "
                               "checkpoint_content, created_at FROM handover_lineage WHERE target_session_id = ?1",
                               read_lineage, target_session_id),
                           "Load handover lineage failed");
}

// Only active runs block a restore. Once the run from this source has completed, failed or been
// cancelled, the call succeeds, as it does for a session with no runs.
Result<void> ensure_handover_source_restore_allowed(Database& db, std::string_view source_session_id) {
    TRY_VOID(require_run_text(source_session_id, "source_session_id"));
    auto guard = TRY(db.lock());
    auto held = storage::query_optional<std::int64_t>(
        guard.conn(),
        "SELECT EXISTS(SELECT 1 FROM handover_runs WHERE source_session_id = ?1 AND status = 'active')",
        [](sqlite::Statement const& s) -> sqlite::Result<std::int64_t> { return s.column_int64(0); },
        source_session_id);
    // A failed check is returned as an error, so the restore is not allowed when ownership can't
    // be determined.
    if (!held) return std::unexpected(db_error("Check handover source ownership failed", held.error()));
    // EXISTS yields one row holding 0 or 1, so the value decides, not the presence of a row.
    if (held->value_or(0) != 0)
        return std::unexpected(
            AppError::database("The source cannot be restored while durable handover ownership is active"));
    return {};
}

}  // namespace ravel
