// Start-up convergence of orchestration runs on canonical project keys: the
// review marking, the missing-checkout repair, the duplicate-run repair and
// the one-active-run index with its two triggers.
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "storage/migrator.h"
#include "storage/row_reader.h"
#include "storage/startup_repairs.h"

namespace ravel::storage {

namespace {

// Callers pass a pattern that ends in one {} placeholder, meant for the cause held in e.
AppError fail(std::string_view message, sqlite::Error const& e) { return step_error(message, e); }

// The same three statuses are spelled out in the SQL of the one-active-run index, its triggers and
// the duplicate ranking, so a new terminal status has to be added in each place. Step attempts
// have a fourth one, 'skipped', and therefore do not use this test.
bool is_terminal_run_status(std::string_view status) {
    return status == "succeeded" || status == "failed" || status == "cancelled";
}

// The formatted text is also the marker by which a parked run is recognised: it is compared with
// the run's error_message. A change of wording makes parked runs count as new mismatches and adds
// one more event to each.
constexpr std::string_view kIdentityChanged =
    "Orchestration project identity changed since this lease was recorded; manual review is required (stored: {}, "
    "current: {}).";
// The second placeholder takes the system's reason, so a run whose path starts failing for a
// different reason is marked again with the new text.
constexpr std::string_view kIdentityUnresolved =
    "Orchestration project identity can no longer be resolved; manual review is required while retaining the stored "
    "lease {}: {}";
constexpr std::string_view kCheckoutMissing = "Orchestration checkout could not be resolved during migration: {}";

// A run as it stood before the convergence wrote anything; its status later becomes the "from"
// value of the run's event.
struct RunRow {
    std::string id;
    std::string project_path;
    std::string status;
    std::optional<std::string> project_key;
    std::optional<std::string> error_message;
};

// Loads finished runs as well, because they too can receive a missing project key. The rows are
// copied out and the statement is gone on return, which matters because SQLite refuses to drop an
// index while a read on the connection is still open.
Result<std::vector<RunRow>> read_runs(sqlite::Connection& conn) {
    auto stmt = conn.prepare("SELECT id, project_path, status, project_key, error_message FROM orchestration_runs");
    if (!stmt) return std::unexpected(fail("Read orchestration project keys failed: {}", stmt.error()));
    std::vector<RunRow> runs;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fail("Query orchestration project keys failed: {}", row.error()));
        if (!*row) break;
        auto id = read_text(*stmt, 0);
        auto path = read_text(*stmt, 1);
        auto status = read_text(*stmt, 2);
        auto key = read_optional_text(*stmt, 3);
        auto error = read_optional_text(*stmt, 4);
        // Builds a list holding a pointer to the error of each column that failed to decode and
        // null for the others, so the first bad column in select order is the one reported. The
        // values are dereferenced only after this loop has passed.
        for (auto const* e : {id ? nullptr : &id.error(), path ? nullptr : &path.error(),
                              status ? nullptr : &status.error(), key ? nullptr : &key.error(),
                              error ? nullptr : &error.error()})
            if (e) return std::unexpected(fail("Decode orchestration project keys failed: {}", *e));
        runs.push_back({std::move(*id), std::move(*path), std::move(*status), std::move(*key), std::move(*error)});
    }
    return runs;
}

// The values a step had before it was cancelled. The bulk UPDATE overwrites the status and may
// fill in the error, so the events have to be built from this copy.
struct StepRow {
    std::string node_id;
    std::int64_t attempt = 0;
    std::string status;
    std::optional<std::string> session_id;
    std::optional<std::string> error_message;
};

// The values of an approval before it is cancelled, kept for its event; every field but the id may
// be NULL in the table.
struct ApprovalRow {
    std::string id;
    std::optional<std::string> step_id;
    std::optional<std::int64_t> attempt;
    std::optional<std::string> snapshot_sha;
    std::optional<std::string> note;
};

// The status filter must stay the same as the one in the UPDATE of repair_missing_checkout, or
// steps would be cancelled without an event or get an event without being cancelled. The ordering
// fixes the order in which the events receive their sequence numbers.
Result<std::vector<StepRow>> read_open_steps(sqlite::Connection& conn, std::string const& run_id) {
    auto stmt = conn.prepare(
        "SELECT node_id, attempt, status, session_id, error_message FROM orchestration_step_attempts "
        "WHERE run_id = ?1 AND status NOT IN ('succeeded', 'failed', 'skipped', 'cancelled') "
        "ORDER BY node_id, attempt");
    if (!stmt) return std::unexpected(fail("Read steps with missing orchestration checkout failed: {}", stmt.error()));
    if (auto r = stmt->bind(1, run_id); !r)
        return std::unexpected(fail("Query steps with missing orchestration checkout failed: {}", r.error()));
    std::vector<StepRow> steps;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fail("Query steps with missing orchestration checkout failed: {}", row.error()));
        if (!*row) break;
        auto node = read_text(*stmt, 0);
        auto attempt = read_i64(*stmt, 1);
        auto status = read_text(*stmt, 2);
        auto session = read_optional_text(*stmt, 3);
        auto error = read_optional_text(*stmt, 4);
        for (auto const* e : {node ? nullptr : &node.error(), attempt ? nullptr : &attempt.error(),
                              status ? nullptr : &status.error(), session ? nullptr : &session.error(),
                              error ? nullptr : &error.error()})
            if (e) return std::unexpected(fail("Decode steps with missing orchestration checkout failed: {}", *e));
        steps.push_back({std::move(*node), *attempt, std::move(*status), std::move(*session), std::move(*error)});
    }
    return steps;
}

// Oldest request first, with the id breaking ties, so that the events are numbered in a repeatable
// order. The duplicate-run SQL numbers its approval events by the same two columns.
Result<std::vector<ApprovalRow>> read_pending_approvals(sqlite::Connection& conn, std::string const& run_id) {
    auto stmt = conn.prepare(
        "SELECT id, step_id, attempt, snapshot_sha, note FROM orchestration_approvals "
        "WHERE run_id = ?1 AND status = 'pending' ORDER BY requested_at, id");
    if (!stmt)
        return std::unexpected(fail("Read approvals with missing orchestration checkout failed: {}", stmt.error()));
    if (auto r = stmt->bind(1, run_id); !r)
        return std::unexpected(fail("Query approvals with missing orchestration checkout failed: {}", r.error()));
    std::vector<ApprovalRow> approvals;
    for (;;) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(fail("Query approvals with missing orchestration checkout failed: {}", row.error()));
        if (!*row) break;
        auto id = read_text(*stmt, 0);
        auto step = read_optional_text(*stmt, 1);
        auto attempt = read_optional_i64(*stmt, 2);
        auto snapshot = read_optional_text(*stmt, 3);
        auto note = read_optional_text(*stmt, 4);
        for (auto const* e : {id ? nullptr : &id.error(), step ? nullptr : &step.error(),
                              attempt ? nullptr : &attempt.error(), snapshot ? nullptr : &snapshot.error(),
                              note ? nullptr : &note.error()})
            if (e) return std::unexpected(fail("Decode approvals with missing orchestration checkout failed: {}", *e));
        approvals.push_back({std::move(*id), std::move(*step), *attempt, std::move(*snapshot), std::move(*note)});
    }
    return approvals;
}

// An absent value becomes an explicit JSON null instead of a missing key, which matches what
// json_object produces for NULL columns in the duplicate-run SQL.
Json optional_json(std::optional<std::string> const& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(std::optional<std::int64_t> const& v) { return v ? Json(*v) : Json(nullptr); }

// Runs one statement with its parameters; any failure carries message.
template <class... A>
Result<void> run_statement(sqlite::Connection& conn, std::string_view sql, std::string_view message,
                           A const&... params) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(fail(message, stmt.error()));
    // The arguments are given in the order of the ?N numbers, not in the order the placeholders
    // appear in the text: one statement below uses ?3 before ?2.
    if (auto r = stmt->bind_all(params...); !r) return std::unexpected(fail(message, r.error()));
    // The count of changed rows is dropped, so an UPDATE that matches nothing still succeeds. A
    // caller that needs a row to exist has to check for itself, as the sequence allocation does.
    if (auto r = stmt->run(); !r) return std::unexpected(fail(message, r.error()));
    return {};
}

// Cancels a run's open steps and pending approvals and fails the run, with an
// event for each change; one timestamp serves every row and event.
Result<void> repair_missing_checkout(sqlite::Connection& conn, RunRow const& run, std::string const& message) {
    std::int64_t const now = unix_millis();
    // Both lists have to be read before the updates below; afterwards no row would pass the open
    // or pending filter and no events would be written.
    auto steps = TRY(read_open_steps(conn, run.id));
    auto approvals = TRY(read_pending_approvals(conn, run.id));

    // COALESCE keeps an error or finish time the step already had; only the gaps are filled with
    // the repair's message and time.
    TRY_VOID(run_statement(conn,
                           "UPDATE orchestration_step_attempts SET status = 'cancelled', "
                           "error_message = COALESCE(error_message, ?2), finished_at = COALESCE(finished_at, ?3), "
                           "updated_at = ?3 WHERE run_id = ?1 "
                           "AND status NOT IN ('succeeded', 'failed', 'skipped', 'cancelled')",
                           "Terminalize steps with missing orchestration checkout failed: {}", run.id, message, now));
    // Events are numbered approvals first, then steps, then the run itself, the same sequence the
    // duplicate-run SQL uses. For a run at sequence 4 with one pending approval and two open steps
    // they get 5, then 6 and 7, then 8.
    for (auto const& a : approvals) {
        Json payload = Json::object();
        payload["approvalId"] = a.id;
        payload["status"] = "cancelled";
        payload["attempt"] = optional_json(a.attempt);
        payload["snapshotSha"] = optional_json(a.snapshot_sha);
        payload["automatic"] = true;
        // Mirrors the COALESCE on note in the UPDATE below, so the event and the stored row carry
        // the same text.
        payload["note"] = a.note.value_or(message);
        payload["trigger"] = "run.lease_repair";
        TRY_VOID(append_orchestration_repair_event(conn, run.id, a.step_id, "approval.resolved", payload, now));
    }
    // Updating the rows after their events is harmless because the events are built from the
    // loaded copies, and all of it belongs to the caller's transaction.
    TRY_VOID(run_statement(conn,
                           "UPDATE orchestration_approvals SET status = 'cancelled', decided_at = ?3, "
                           "decided_by = 'system', note = COALESCE(note, ?2) WHERE run_id = ?1 AND status = 'pending'",
                           "Expire approvals with missing orchestration checkout failed: {}", run.id, message, now));
    for (auto const& s : steps) {
        Json payload = Json::object();
        payload["attempt"] = s.attempt;
        payload["from"] = s.status;
        payload["to"] = "cancelled";
        payload["sessionId"] = optional_json(s.session_id);
        // A step that already had an error reports that error, just as its row keeps it.
        payload["error"] = s.error_message.value_or(message);
        payload["trigger"] = "run.lease_repair";
        TRY_VOID(append_orchestration_repair_event(conn, run.id, s.node_id, "step.status_changed", payload, now));
    }
    // Unlike on steps and approvals, an earlier error message of the run is replaced. The terminal
    // status also takes the run out of reach of the one-active-run index and the triggers, which
    // is what lets it remain without a project key.
    TRY_VOID(run_statement(conn,
                           "UPDATE orchestration_runs SET status = 'failed', error_message = ?2, "
                           "finished_at = COALESCE(finished_at, ?3), updated_at = ?3 WHERE id = ?1",
                           "Terminalize orchestration with missing checkout failed: {}", run.id, message, now));
    Json payload = Json::object();
    payload["from"] = run.status;
    payload["to"] = "failed";
    payload["error"] = message;
    payload["trigger"] = "run.lease_repair";
    return append_orchestration_repair_event(conn, run.id, std::nullopt, "run.status_changed", payload, now);
}

// This text and the next are pasted between single quotes in the repair SQL, so neither may
// contain an apostrophe.
constexpr std::string_view kSuperseded =
    "Superseded while repairing duplicate active orchestrations for this project.";
constexpr std::string_view kExpired =
    "Approval expired while repairing duplicate active orchestrations for this project.";

// The one-active-run index as SQLite stores its definition, and the two
// project-key triggers.
constexpr std::string_view kActiveRunIndex = R"sql(CREATE UNIQUE INDEX idx_orchestration_runs_one_active_project ON orchestration_runs(project_key)
    WHERE status NOT IN ('succeeded', 'failed', 'cancelled'))sql";

// The unique index alone is not enough, since SQLite treats NULL keys as distinct and would accept
// several active runs without one; these triggers reject a NULL or blank key. The update trigger
// fires only when status or project_key is assigned, so bumping the event counter or updated_at
// passes. IF NOT EXISTS means a trigger already present under the same name keeps its body.
constexpr std::string_view kProjectKeyTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_orchestration_runs_active_project_key_insert
BEFORE INSERT ON orchestration_runs
FOR EACH ROW
WHEN NEW.status NOT IN ('succeeded', 'failed', 'cancelled')
     AND (NEW.project_key IS NULL OR length(trim(NEW.project_key)) = 0)
BEGIN
    SELECT RAISE(ABORT, 'nonterminal orchestration requires project_key');
END;
CREATE TRIGGER IF NOT EXISTS trg_orchestration_runs_active_project_key_update
BEFORE UPDATE OF status, project_key ON orchestration_runs
FOR EACH ROW
WHEN NEW.status NOT IN ('succeeded', 'failed', 'cancelled')
     AND (NEW.project_key IS NULL OR length(trim(NEW.project_key)) = 0)
BEGIN
    SELECT RAISE(ABORT, 'nonterminal orchestration requires project_key');
END;
)sql";

// The duplicate-run repair as one batch of SQL: every nonterminal run ranked
// after the first of its project key is failed, with its open steps and
// pending approvals cancelled and an event for each change; then the
// one-active-run index and the project-key triggers are installed.
std::string duplicate_run_repair_sql() {
    // In each project key the run with a pending merge intent ranks first, then the most recently
    // updated. With A updated at 100, B at 300 and C at 200 with an intent, C stays and A and B
    // fail. The temp tables keep the old statuses that the updates erase, and the events are built
    // from them. Each event insert numbers rows from last_event_seq, so the counter must be raised
    // before the next insert: from 7, two approvals take 8 and 9, three steps 10 to 12 and the run
    // 13. Literal braces added here would have to be doubled for fmt.
    return fmt::format(R"sql(
CREATE TEMP TABLE IF NOT EXISTS orchestration_duplicate_active_runs (
    id TEXT PRIMARY KEY,
    previous_status TEXT NOT NULL,
    repaired_at INTEGER NOT NULL
);
CREATE TEMP TABLE IF NOT EXISTS orchestration_duplicate_step_transitions (
    run_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    previous_status TEXT NOT NULL,
    session_id TEXT,
    error_message TEXT,
    PRIMARY KEY (run_id, node_id, attempt)
);
CREATE TEMP TABLE IF NOT EXISTS orchestration_duplicate_approval_transitions (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    step_id TEXT,
    attempt INTEGER,
    snapshot_sha TEXT,
    requested_at INTEGER NOT NULL,
    note TEXT
);
DELETE FROM temp.orchestration_duplicate_active_runs;
DELETE FROM temp.orchestration_duplicate_step_transitions;
DELETE FROM temp.orchestration_duplicate_approval_transitions;

INSERT INTO temp.orchestration_duplicate_active_runs (id, previous_status, repaired_at)
SELECT id, status, CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM (
    SELECT r.id, r.status, ROW_NUMBER() OVER (
        PARTITION BY r.project_key
        ORDER BY CASE WHEN EXISTS (
                     SELECT 1 FROM orchestration_merge_operations mo
                     WHERE mo.run_id = r.id AND mo.status = 'intent') THEN 0 ELSE 1 END,
                 r.updated_at DESC, r.created_at DESC, r.id DESC) AS position
    FROM orchestration_runs r
    WHERE r.project_key IS NOT NULL AND r.status NOT IN ('succeeded', 'failed', 'cancelled')
) WHERE position > 1;

INSERT INTO temp.orchestration_duplicate_step_transitions
    (run_id, node_id, attempt, previous_status, session_id, error_message)
SELECT s.run_id, s.node_id, s.attempt, s.status, s.session_id, s.error_message
FROM orchestration_step_attempts s JOIN temp.orchestration_duplicate_active_runs d ON d.id = s.run_id
WHERE s.status NOT IN ('succeeded', 'failed', 'skipped', 'cancelled');

INSERT INTO temp.orchestration_duplicate_approval_transitions
    (id, run_id, step_id, attempt, snapshot_sha, requested_at, note)
SELECT a.id, a.run_id, a.step_id, a.attempt, a.snapshot_sha, a.requested_at, a.note
FROM orchestration_approvals a JOIN temp.orchestration_duplicate_active_runs d ON d.id = a.run_id
WHERE a.status = 'pending';

UPDATE orchestration_step_attempts
SET status = 'cancelled',
    error_message = COALESCE(error_message, '{superseded}'),
    finished_at = COALESCE(finished_at, (SELECT d.repaired_at FROM temp.orchestration_duplicate_active_runs d
                                         WHERE d.id = orchestration_step_attempts.run_id)),
    updated_at = (SELECT d.repaired_at FROM temp.orchestration_duplicate_active_runs d
                  WHERE d.id = orchestration_step_attempts.run_id)
WHERE EXISTS (SELECT 1 FROM temp.orchestration_duplicate_step_transitions t
              WHERE t.run_id = orchestration_step_attempts.run_id AND t.node_id = orchestration_step_attempts.node_id
                AND t.attempt = orchestration_step_attempts.attempt);

UPDATE orchestration_approvals
SET status = 'cancelled',
    decided_at = (SELECT d.repaired_at FROM temp.orchestration_duplicate_active_runs d
                  WHERE d.id = orchestration_approvals.run_id),
    decided_by = 'system',
    note = COALESCE(note, '{expired}')
WHERE id IN (SELECT id FROM temp.orchestration_duplicate_approval_transitions);

INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, created_at)
SELECT a.run_id,
       r.last_event_seq + ROW_NUMBER() OVER (PARTITION BY a.run_id ORDER BY a.requested_at, a.id),
       a.step_id, 'approval.resolved',
       json_object('approvalId', a.id, 'status', 'cancelled', 'attempt', a.attempt, 'snapshotSha', a.snapshot_sha,
                   'automatic', json('true'), 'note', COALESCE(a.note, '{expired}'),
                   'trigger', 'run.lease_repair'),
       d.repaired_at
FROM temp.orchestration_duplicate_approval_transitions a
JOIN orchestration_runs r ON r.id = a.run_id
JOIN temp.orchestration_duplicate_active_runs d ON d.id = a.run_id;

UPDATE orchestration_runs
SET last_event_seq = last_event_seq + (SELECT COUNT(*) FROM temp.orchestration_duplicate_approval_transitions a
                                       WHERE a.run_id = orchestration_runs.id)
WHERE id IN (SELECT id FROM temp.orchestration_duplicate_active_runs);

INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, created_at)
SELECT t.run_id,
       r.last_event_seq + ROW_NUMBER() OVER (PARTITION BY t.run_id ORDER BY t.node_id, t.attempt),
       t.node_id, 'step.status_changed',
       json_object('attempt', t.attempt, 'from', t.previous_status, 'to', 'cancelled', 'sessionId', t.session_id,
                   'error', COALESCE(t.error_message, '{superseded}'), 'trigger', 'run.lease_repair'),
       d.repaired_at
FROM temp.orchestration_duplicate_step_transitions t
JOIN orchestration_runs r ON r.id = t.run_id
JOIN temp.orchestration_duplicate_active_runs d ON d.id = t.run_id;

UPDATE orchestration_runs
SET last_event_seq = last_event_seq + (SELECT COUNT(*) FROM temp.orchestration_duplicate_step_transitions t
                                       WHERE t.run_id = orchestration_runs.id)
WHERE id IN (SELECT id FROM temp.orchestration_duplicate_active_runs);

UPDATE orchestration_runs
SET status = 'failed',
    error_message = '{superseded}',
    finished_at = COALESCE(finished_at, (SELECT d.repaired_at FROM temp.orchestration_duplicate_active_runs d
                                         WHERE d.id = orchestration_runs.id)),
    updated_at = (SELECT d.repaired_at FROM temp.orchestration_duplicate_active_runs d
                  WHERE d.id = orchestration_runs.id),
    last_event_seq = last_event_seq + 1
WHERE id IN (SELECT id FROM temp.orchestration_duplicate_active_runs);

INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, created_at)
SELECT r.id, r.last_event_seq, NULL, 'run.status_changed',
       json_object('from', d.previous_status, 'to', 'failed', 'error', '{superseded}'),
       r.updated_at
FROM orchestration_runs r JOIN temp.orchestration_duplicate_active_runs d ON d.id = r.id;

DROP TABLE IF EXISTS temp.orchestration_duplicate_active_runs;
DROP TABLE IF EXISTS temp.orchestration_duplicate_step_transitions;
DROP TABLE IF EXISTS temp.orchestration_duplicate_approval_transitions;

DROP INDEX IF EXISTS idx_orchestration_runs_one_active_project;
{index};
{triggers})sql",
                       fmt::arg("superseded", kSuperseded), fmt::arg("expired", kExpired),
                       fmt::arg("index", kActiveRunIndex), fmt::arg("triggers", kProjectKeyTriggers));
}

// What the convergence does to one run; a run parked for review with the
// same message already needs nothing.
struct RunRepair {
    // Backfill writes a missing key, Review parks the run as waiting_user, and MissingCheckout
    // fails the run with its open work. Review always carries stored, and current too if the path
    // resolved; Backfill carries only current; MissingCheckout carries only the message.
    enum class Kind { None, Backfill, Review, MissingCheckout };
    Kind kind = Kind::None;
    std::string message;
    std::optional<std::string> stored;
    std::optional<std::string> current;
};

// Decides from the stored key, the key its path resolves to now and whether the run has ended; it
// writes nothing to the database. For an active run stored as /a whose path now resolves to /b the
// answer is Review; with no stored key it would be Backfill with /b.
RunRepair plan_run_repair(RunRow const& run) {
    std::optional<std::string> stored;
    // A key that is blank after trimming counts as absent, so such a run is backfilled or failed
    // instead of being compared.
    if (run.project_key) {
        auto trimmed = trim(*run.project_key);
        if (!trimmed.empty()) stored = std::string(trimmed);
    }
    bool const nonterminal = !is_terminal_run_status(run.status);
    auto canonical = canonical_workspace_key(run.project_path);
    RunRepair repair;
    if (canonical) {
        // Finished runs are backfilled too, as the terminal check only comes after this line.
        if (!stored) return {RunRepair::Kind::Backfill, {}, std::nullopt, std::move(*canonical)};
        // A finished run whose key no longer matches keeps it; it holds no place in the
        // one-active-run index, so the mismatch blocks nothing.
        if (!nonterminal || *stored == *canonical) return repair;
        // Braced initialisers are evaluated from left to right, so the message is formatted before
        // the two strings are moved from. Reordering the fields of RunRepair would break that.
        repair = {RunRepair::Kind::Review, fmt::format(fmt::runtime(kIdentityChanged), *stored, *canonical),
                  std::move(stored), std::move(*canonical)};
    } else {
        if (!nonterminal) return repair;
        auto const reason = os_error_text(canonical.error());
        // With neither a stored key nor a resolvable path there is no key the run could hold, and
        // an active run must have one, so it has to end.
        if (!stored)
            return {RunRepair::Kind::MissingCheckout, fmt::format(fmt::runtime(kCheckoutMissing), reason),
                    std::nullopt, std::nullopt};
        // The stored key is kept, so the run goes on occupying its project while it waits for
        // review.
        repair = {RunRepair::Kind::Review, fmt::format(fmt::runtime(kIdentityUnresolved), *stored, reason),
                  std::move(stored), std::nullopt};
    }
    // Only Review plans get this far. A run already parked with the identical text is left alone,
    // so repeated starts add no events; if the path later resolves to yet another key the text
    // differs and the run is marked again.
    if (run.status == "waiting_user" && run.error_message == repair.message) repair.kind = RunRepair::Kind::None;
    return repair;
}

// Plans every run from a single read before changing anything, then applies the plans and removes
// duplicates. It has to run inside a transaction, because the index is missing between the drop
// and the end of the final batch.
Result<void> converge_project_keys(sqlite::Connection& conn) {
    auto runs = TRY(read_runs(conn));
    std::vector<RunRepair> repairs;
    repairs.reserve(runs.size());
    bool changes = false;
    for (auto const& run : runs) {
        repairs.push_back(plan_run_repair(run));
        changes = changes || repairs.back().kind != RunRepair::Kind::None;
    }
    // With every key already converged and the one-active-run index in place
    // (so no two active runs share a project), the repair would rebuild the
    // same index: only the triggers are made sure of.
    if (!changes) {
        // The stored definition is compared as exact text, so even a change of whitespace in
        // kActiveRunIndex leads to a rebuild. If the index is missing or different the full repair
        // runs although no run needs a change, since duplicates may then exist.
        auto index = Migrator(conn).index_sql("idx_orchestration_runs_one_active_project");
        if (index && *index == kActiveRunIndex) {
            if (auto r = conn.execute_batch(kProjectKeyTriggers); !r)
                return std::unexpected(fail("Enforce Orchestrator active-run uniqueness failed: {}", r.error()));
            return {};
        }
    }
    // The index has to go before the keys are written. If two active runs without a key both
    // resolve to /w, the second backfill would violate uniqueness before the duplicate repair
    // could choose between them.
    if (auto r = conn.execute_batch("DROP INDEX IF EXISTS idx_orchestration_runs_one_active_project"); !r)
        return std::unexpected(fail("Prepare orchestration project-key convergence failed: {}", r.error()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto const& run = runs[i];
        auto const& repair = repairs[i];
        switch (repair.kind) {
        case RunRepair::Kind::None:
            break;
        // Leaves updated_at alone and appends no event, so filling in a key does not alter how
        // recent the run looks when duplicates are ranked.
        case RunRepair::Kind::Backfill:
            TRY_VOID(run_statement(conn, "UPDATE orchestration_runs SET project_key = ?2 WHERE id = ?1",
                                   "Backfill orchestration project key failed: {}", run.id, *repair.current));
            break;
        // The run stays active under its stored key and still takes part in the duplicate ranking,
        // now with a fresh updated_at.
        case RunRepair::Kind::Review:
            TRY_VOID(mark_orchestration_project_key_for_review(conn, run.id, run.status, run.error_message,
                                                               *repair.stored, repair.current, repair.message));
            break;
        // The run is failed here, before the batch below, and so is never ranked as a duplicate.
        case RunRepair::Kind::MissingCheckout:
            TRY_VOID(repair_missing_checkout(conn, run, repair.message));
            break;
        }
    }
    // Must come after all backfills, because those can create new duplicates. The batch ends by
    // creating the unique index, which would fail if two active runs still shared a key.
    if (auto r = conn.execute_batch(duplicate_run_repair_sql()); !r)
        return std::unexpected(fail("Enforce Orchestrator active-run uniqueness failed: {}", r.error()));
    return {};
}

}  // namespace

// Takes the run's next sequence number by raising its counter, reads the number back and inserts
// the event under it: a counter at 4 becomes 5 and the event is stored as 5. The three statements
// need a surrounding transaction, so that no other writer can move the counter in between and a
// failed insert does not leave a gap.
Result<void> append_orchestration_repair_event(sqlite::Connection& conn, std::string const& run_id,
                                               std::optional<std::string> const& step_id,
                                               std::string_view event_type, Json const& payload,
                                               std::int64_t timestamp_ms) {
    std::string text;
    // Serialising can throw, and this turns the exception into an ordinary error. It happens
    // before the counter is touched, so a payload that cannot be written uses up no number.
    try {
        text = dump_json(payload);
    } catch (std::exception const& e) {
        return std::unexpected(AppError::database(fmt::format("Serialize orchestration repair event failed: {}", e.what())));
    }
    constexpr std::string_view kAllocate = "Allocate orchestration repair event sequence failed: {}";
    // Also sets the run's updated_at to the event's time, so a caller that passes one timestamp
    // throughout leaves the row and its events in agreement.
    auto alloc = conn.prepare(
        "UPDATE orchestration_runs SET last_event_seq = last_event_seq + 1, updated_at = ?2 WHERE id = ?1");
    if (!alloc) return std::unexpected(fail(kAllocate, alloc.error()));
    if (auto r = alloc->bind_all(run_id, timestamp_ms); !r) return std::unexpected(fail(kAllocate, r.error()));
    auto changed = alloc->run();
    if (!changed) return std::unexpected(fail(kAllocate, changed.error()));
    // An UPDATE that matches no row is not an SQL error, so an unknown run has to be caught by the
    // count.
    if (*changed != 1)
        return std::unexpected(AppError::database(
            fmt::format("Allocate orchestration repair event sequence failed: run {} was not found", run_id)));

    constexpr std::string_view kRead = "Read orchestration repair event sequence failed: {}";
    // The same connection sees its own uncommitted UPDATE, so this returns the number just
    // allocated.
    auto read = conn.prepare("SELECT last_event_seq FROM orchestration_runs WHERE id = ?1");
    if (!read) return std::unexpected(fail(kRead, read.error()));
    if (auto r = read->bind(1, run_id); !r) return std::unexpected(fail(kRead, r.error()));
    auto row = read->step();
    if (!row) return std::unexpected(fail(kRead, row.error()));
    // The missing row is expressed as an SQLite error by hand because fail only accepts that type.
    if (!*row)
        return std::unexpected(fail(kRead, sqlite::Error{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"}));
    auto seq = read_i64(*read, 0);
    if (!seq) return std::unexpected(fail(kRead, seq.error()));

    // An absent step_id marks an event of the run as a whole.
    return run_statement(conn,
                         "INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         "Insert orchestration repair event failed: {}", run_id, *seq, step_id, event_type, text,
                         timestamp_ms);
}

// Parks the run for a person to decide and records both keys in the event. project_key is not
// rewritten, so the run keeps its claim on the project; that key must not be blank, or the update
// trigger rejects the new status.
Result<void> mark_orchestration_project_key_for_review(sqlite::Connection& conn, std::string const& run_id,
                                                       std::string const& status,
                                                       std::optional<std::string> const& error_message,
                                                       std::string const& stored_key,
                                                       std::optional<std::string> const& current_key,
                                                       std::string const& message) {
    // The same test as in plan_run_repair, repeated so that a direct call with an unchanged
    // message also writes no second event.
    if (status == "waiting_user" && error_message == message) return {};
    std::int64_t const now = unix_millis();
    TRY_VOID(run_statement(conn,
                           "UPDATE orchestration_runs SET status = 'waiting_user', error_message = ?2, updated_at = ?3 "
                           "WHERE id = ?1",
                           "Quarantine orchestration project-key mismatch failed: {}", run_id, message, now));
    Json payload = Json::object();
    payload["from"] = status;
    payload["to"] = "waiting_user";
    payload["error"] = message;
    payload["storedProjectKey"] = stored_key;
    // Null here means the project path could not be resolved at all, as opposed to resolving to a
    // different key.
    payload["currentProjectKey"] = optional_json(current_key);
    payload["trigger"] = "run.lease_identity_mismatch";
    return append_orchestration_repair_event(conn, run_id, std::nullopt, "run.status_changed", payload, now);
}

// Runs the whole convergence in one transaction. SQLite rolls schema changes back along with rows,
// so a failure restores the dropped index as well as the old data. It cannot be called with a
// transaction already open, because BEGIN does not nest.
Result<void> normalize_orchestration_project_keys(sqlite::Connection& conn) {
    // IMMEDIATE takes the write lock before the runs are read, so no other connection can change
    // them between planning and repair.
    if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r)
        return std::unexpected(fail("Begin orchestration project-key migration failed: {}", r.error()));
    if (auto r = converge_project_keys(conn); !r) {
        // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail,
        // hence the check. The result of the rollback is ignored so that the caller gets the
        // original error.
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        return r;
    }
    // A failed COMMIT, for instance on a busy database, can leave the transaction open; without
    // the rollback below, the connection would stay inside it and keep its lock.
    if (auto r = conn.execute_batch("COMMIT"); !r) {
        auto error = fail("Commit orchestration project-key migration failed: {}", r.error());
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace ravel::storage
