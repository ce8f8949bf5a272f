/*
 * Keeps each integration receipt as one SQLite row holding the full JSON payload, mirrored columns
 * for lookup and checking, and a revision that guards updates. Reserving, persisting and
 * force-releasing follow one path: resolve directory keys without the database lock, take the
 * lock, open an immediate transaction, check the stored row, write, read the row back and compare,
 * then commit. An error on the way returns before the commit. Key resolution has to come first
 * because it touches the file system and takes the lock itself for short reads. Rows leave the
 * table by dismissal once terminal, or by quarantine in any state.
 */
#include "storage/merge_integration_store.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel::storage::merge_integration {

namespace {

// In bytes, 256 * 1024, and inclusive: a payload of exactly 262144 bytes passes. Both
// serialize_run and decode_row apply it, so nothing is written that would be too large to read
// back.
constexpr std::size_t kPayloadLimit = 262144;
// The order is a contract with row_from_sql, which reads by position: run_id is 0, payload_json
// 14, updated_at 16. Quarantine uses the same list for both its insert and its select, so the
// quarantine table needs these column names too.
constexpr std::string_view kColumns =
    "run_id, schema_version, revision, source_session_id, current_session_id, project_path, project_path_key, "
    "source_worktree_path, source_worktree_key, source_branch, base_branch, session_base_tree_sha, intent, status, "
    "payload_json, created_at, updated_at";

std::unexpected<AppError> rule(std::string detail) { return std::unexpected(invalid(detail)); }
std::unexpected<AppError> stated(std::string text) { return std::unexpected(AppError::database(std::move(text))); }

}  // namespace

std::string_view stored_row_columns() { return kColumns; }

// Indices follow kColumns, so a column inserted in the middle shifts every later read. Only
// session_base_tree_sha at 11 may be NULL.
sqlite::Result<StoredMergeIntegrationRow> row_from_sql(sqlite::Statement const& s) {
    StoredMergeIntegrationRow r;
    r.run_id = TRY(read_text(s, 0));
    r.schema_version = TRY(read_i64(s, 1));
    r.revision = TRY(read_i64(s, 2));
    r.source_session_id = TRY(read_text(s, 3));
    r.current_session_id = TRY(read_text(s, 4));
    r.project_path = TRY(read_text(s, 5));
    r.project_path_key = TRY(read_text(s, 6));
    r.source_worktree_path = TRY(read_text(s, 7));
    r.source_worktree_key = TRY(read_text(s, 8));
    r.source_branch = TRY(read_text(s, 9));
    r.base_branch = TRY(read_text(s, 10));
    r.session_base_tree_sha = TRY(read_optional_text(s, 11));
    r.intent = TRY(read_text(s, 12));
    r.status = TRY(read_text(s, 13));
    r.payload_json = TRY(read_text(s, 14));
    r.created_at = TRY(read_text(s, 15));
    r.updated_at = TRY(read_text(s, 16));
    return r;
}

// A missing row is an empty optional, not an error. The row comes back unchecked; callers that
// need a trusted receipt pass it to decode_row. The SQL text is built once, on the first call.
Result<std::optional<StoredMergeIntegrationRow>> query_row_by_id(sqlite::Connection& conn, std::string_view run_id) {
    static std::string const sql = fmt::format("SELECT {} FROM merge_integration_runs WHERE run_id = ?1", kColumns);
    return worded(query_optional<StoredMergeIntegrationRow>(conn, sql, row_from_sql, run_id),
                  "Load merge integration run failed");
}

// Proves that the text can be read back before anyone stores it: the dump goes through the same
// strict parser and reader as decode_row, and the result must equal the input field by field. A
// field the JSON form lost or altered is therefore caught here, before a row is touched.
Result<std::string> serialize_run(MergeIntegrationRun const& run) {
    TRY_VOID(validate_run(run));
    auto text = dump_json(write_merge_integration_run(run));
    if (text.size() > kPayloadLimit) return rule(fmt::format("payload exceeds the {}-byte limit", kPayloadLimit));
    auto parsed = parse_json(text, DuplicateKeys::Reject);
    if (!parsed) return rule(fmt::format("payload is not valid JSON: {}", parsed.error().message));
    if (!parsed->is_object()) return rule("payload must be a JSON object");
    auto decoded = read_merge_integration_run(*parsed);
    if (!decoded) return rule(fmt::format("payload object is malformed: {}", decoded.error()));
    if (!same_receipt(*decoded, run)) return rule("payload does not round-trip to the supplied run");
    return text;
}

// Turns a raw row into a receipt, going from cheap column checks to the payload and then to the
// agreement between the two. Keys hold directory identities resolved earlier; the function itself
// does no file system work, so it can run under the lock. The source session id is checked only
// for form, since the receipt may have moved to another session.
Result<MergeIntegrationLedgerRecord> decode_row(StoredMergeIntegrationRow const& row, ResolvedKeys const& keys) {
    auto const& id = row.run_id;
    if (row.schema_version != 1)
        return rule(fmt::format("stored run {} has unsupported schema version {}", id, row.schema_version));
    if (row.revision < 1) return rule(fmt::format("stored run {} has invalid revision {}", id, row.revision));
    TRY_VOID(validate_required("stored source_session_id", row.source_session_id, 128));
    if (row.payload_json.size() > kPayloadLimit) return rule(fmt::format("stored run {} exceeds the payload boundary", id));
    auto parsed = parse_json(row.payload_json, DuplicateKeys::Reject);
    if (!parsed) return rule(fmt::format("stored run {} has invalid payload JSON: {}", id, parsed.error().message));
    if (!parsed->is_object()) return rule(fmt::format("stored run {} payload is not an object", id));
    auto run = read_merge_integration_run(*parsed);
    if (!run) return rule(fmt::format("stored run {} payload is malformed: {}", id, run.error()));
    TRY_VOID(validate_run(*run));
    // The columns are copies of payload fields, and queries filter on them, so a difference means
    // one side was changed alone. Status is compared through ledger_status because the column
    // knows three values: a payload status other than completed or cancelled has to sit beside
    // "active".
    bool const mirrored = run->id == row.run_id && run->session_id == row.current_session_id &&
                          run->project_path == row.project_path && run->worktree_path == row.source_worktree_path &&
                          run->source_branch == row.source_branch && run->base_branch == row.base_branch &&
                          run->session_base_tree_sha == row.session_base_tree_sha && run->intent == row.intent &&
                          ledger_status(run->status) == row.status && run->created_at == row.created_at &&
                          run->updated_at == row.updated_at;
    if (!mirrored) return rule(fmt::format("stored run {} payload does not match its checked identity/status columns", id));
    // The project and its worktree must be two different directories, so equal keys are refused
    // just like blank ones.
    if (trim(row.project_path_key).empty() || trim(row.source_worktree_key).empty() ||
        row.project_path_key == row.source_worktree_key)
        return rule(fmt::format("stored run {} has invalid canonical path identities", id));
    // Counts a path as moved only when it resolved to a different key. A path absent from keys, or
    // one that did not resolve, passes, so a receipt stays readable after its worktree directory
    // is gone.
    auto moved = [&](std::string const& path, std::string const& stored) {
        auto it = keys.find(path);
        return it != keys.end() && it->second && *it->second != stored;
    };
    if (moved(run->project_path, row.project_path_key))
        return rule(fmt::format("stored run {} canonical project identity no longer matches", id));
    if (moved(run->worktree_path, row.source_worktree_key))
        return rule(fmt::format("stored run {} canonical worktree identity no longer matches", id));
    return MergeIntegrationLedgerRecord{std::move(*run), row.revision};
}

// Captures the row as stored, for the force-release archive. The payload goes in as a string
// rather than as nested JSON, which keeps its text exact, and a missing base tree becomes an
// explicit null so the key is present in every snapshot.
Result<std::string> stored_row_snapshot_json(StoredMergeIntegrationRow const& r) {
    Json j = Json::object();
    j["runId"] = r.run_id;
    j["schemaVersion"] = r.schema_version;
    j["revision"] = r.revision;
    j["sourceSessionId"] = r.source_session_id;
    j["currentSessionId"] = r.current_session_id;
    j["projectPath"] = r.project_path;
    j["projectPathKey"] = r.project_path_key;
    j["sourceWorktreePath"] = r.source_worktree_path;
    j["sourceWorktreeKey"] = r.source_worktree_key;
    j["sourceBranch"] = r.source_branch;
    j["baseBranch"] = r.base_branch;
    j["sessionBaseTreeSha"] = r.session_base_tree_sha ? Json(*r.session_base_tree_sha) : Json(nullptr);
    j["intent"] = r.intent;
    j["status"] = r.status;
    j["payloadJson"] = r.payload_json;
    j["createdAt"] = r.created_at;
    j["updatedAt"] = r.updated_at;
    return dump_json(j);
}

}  // namespace ravel::storage::merge_integration

namespace ravel {

namespace {

using namespace storage::merge_integration;
using storage::merge_integration::invalid;

std::unexpected<AppError> rule_error(std::string detail) { return std::unexpected(invalid(detail)); }
std::unexpected<AppError> ledger_error(std::string text) { return std::unexpected(AppError::database(std::move(text))); }
std::unexpected<AppError> step_error(std::string_view step, sqlite::Error const& e) {
    return std::unexpected(db_error(step, e));
}

// The canonical keys of a receipt's two directories, resolved without the
// lock; a path that does not resolve keeps none (decoding then skips it).
ResolvedKeys resolve_keys(std::initializer_list<std::string_view> paths) {
    // The map is indexed by the path text as given, which is how decode_row looks it up. A failed
    // resolution is recorded as nullopt instead of ending the call.
    ResolvedKeys keys;
    for (auto path : paths) {
        auto key = canonical_directory_key(path, "path");
        keys.emplace(std::string(path), key ? std::optional<std::string>(std::move(*key)) : std::nullopt);
    }
    return keys;
}

// The paths of a stored row, read under a short lock, resolved after it.
Result<ResolvedKeys> resolve_stored_keys(Database& db, std::string_view run_id) {
    // The inner block drops the lock before resolve_keys touches the file system, so a slow disk
    // does not hold up other database users. The row may change before the caller locks again;
    // since keys are looked up by path text, a replaced row with other paths finds no entry and is
    // not compared with the wrong directory.
    std::optional<StoredMergeIntegrationRow> row;
    {
        auto guard = TRY(db.lock());
        row = TRY(storage::merge_integration::query_row_by_id(guard.conn(), run_id));
    }
    // An absent row gives an empty map here; the caller's own read under its lock decides whether
    // that is an error.
    if (!row) return ResolvedKeys{};
    return resolve_keys({row->project_path, row->source_worktree_path});
}

// Keeps two outcomes apart: no row is an empty optional, while a row that fails decoding is an
// error.
Result<std::optional<MergeIntegrationLedgerRecord>> read_record(sqlite::Connection& conn, std::string_view run_id,
                                                                ResolvedKeys const& keys) {
    auto row = TRY(storage::merge_integration::query_row_by_id(conn, run_id));
    if (!row) return std::optional<MergeIntegrationLedgerRecord>();
    return std::optional<MergeIntegrationLedgerRecord>(TRY(decode_row(*row, keys)));
}

// Immediate takes SQLite's write lock at the start, so what the caller reads and checks cannot be
// changed by another connection before it writes. A deferred transaction would leave that gap
// open.
Result<sqlite::Transaction> begin(sqlite::Connection& conn, std::string_view message) {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return step_error(message, tx.error());
    return std::move(*tx);
}

Result<void> commit(sqlite::Transaction& tx, std::string_view message) {
    if (auto done = tx.commit(); !done) return step_error(message, done.error());
    return {};
}

std::string cas_failed(std::string_view run_id, std::int64_t expected, std::int64_t found) {
    return fmt::format("Merge integration run {} revision compare-and-swap failed: expected {}, found {}", run_id,
                       expected, found);
}

}  // namespace

// Takes the lock twice, once to learn the stored paths and once to read the receipt, with the
// directories resolved in between. An unknown id gives an empty optional, while a damaged row
// gives an error.
Result<std::optional<MergeIntegrationLedgerRecord>> load_merge_integration_run(Database& db, std::string_view run_id) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    auto keys = TRY(resolve_stored_keys(db, run_id));
    auto guard = TRY(db.lock());
    return read_record(guard.conn(), run_id, keys);
}

// Creates the row at revision 1, or returns the stored record when the same receipt is already
// there, so a caller can repeat a reservation whose answer it lost. Validation, proofs and
// directory resolution come before the lock; session ownership and the duplicate check come inside
// the transaction.
Result<MergeIntegrationLedgerRecord> reserve_merge_integration_run_with_proof(
    Database& db, MergeIntegrationRun const& run, MergeIntegrationTransitionProof const& proof) {
    auto const payload = TRY(serialize_run(run));
    // A fresh receipt claims nothing and needs no proof. One that starts later must be an active
    // recovery, and each achievement it claims needs its own proof: recovery_verified alone does
    // not cover a receipt that also says the session is closed.
    if (!is_initial_merge_integration_run(run)) {
        if (!proof.recovery_verified || run.status == "completed" || run.status == "cancelled")
            return rule_error("new receipts must start queued in preflight; only a backend-verified active recovery "
                              "receipt may start later");
        if (run.integration_verified && !proof.integration_proven)
            return rule_error("recovered integration proof was not independently verified");
        if (run.session_closed && !proof.cleanup_proven)
            return rule_error("recovered cleanup proof was not independently verified");
        // Demands a positive proof of absence: NotProven is refused just as ProvenPresent is.
        if (run.branch_deleted && proof.source_ref_exists != SourceRefProof::ProvenAbsent)
            return rule_error("recovered branch deletion was not independently verified");
    }
    // Unlike resolve_keys, a directory that does not resolve ends the reservation, because the
    // keys are stored with the row and later ownership checks rely on them.
    auto const project_key = TRY(canonical_directory_key(run.project_path, "project_path"));
    auto const worktree_key = TRY(canonical_directory_key(run.worktree_path, "worktree_path"));
    // Compares keys rather than path text, so two spellings of one directory are caught.
    if (project_key == worktree_key) return rule_error("project_path and worktree_path resolve to the same directory");
    ResolvedKeys const keys{{run.project_path, project_key}, {run.worktree_path, worktree_key}};
    // Has to stay above db.lock(): it takes that lock briefly itself and then resolves paths on
    // disk.
    auto const session_keys = TRY(resolve_session_keys(db, run.session_id));

    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin merge integration reservation failed"));
    // Runs before the duplicate check, so even a repeated reservation succeeds only while the
    // session still owns these directories, this branch and this base tree.
    TRY_VOID(validate_durable_session_identity(conn, run.session_id, project_key, worktree_key, run.source_branch,
                                               run.session_base_tree_sha, session_keys));
    // An existing id is never overwritten. An equal receipt returns with whatever revision is
    // stored; otherwise the message tells whether only the progress differs, which the caller can
    // reconcile, or the id belongs to another identity.
    if (auto existing = TRY(read_record(conn, run.id, keys))) {
        if (same_receipt(existing->run, run)) {
            TRY_VOID(commit(tx, "Commit idempotent merge integration reservation failed"));
            return std::move(*existing);
        }
        if (immutable_identity_matches(existing->run, run))
            return rule_error(fmt::format("run {} already exists with a different receipt; list and reconcile it", run.id));
        return rule_error(fmt::format("run {} already exists with a different immutable identity", run.id));
    }
    // The literals 1, 1 are schema version and revision. ?2 fills both session columns, so they
    // start equal; persisting later changes only current_session_id, and source_session_id keeps
    // the first owner.
    auto inserted = storage::exec_statement(
        conn,
        "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, current_session_id, "
        "project_path, project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, "
        "session_base_tree_sha, intent, status, payload_json, created_at, updated_at) VALUES (?1, 1, 1, ?2, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        run.id, run.session_id, run.project_path, project_key, run.worktree_path, worktree_key, run.source_branch,
        run.base_branch, run.session_base_tree_sha, run.intent, ledger_status(run.status), payload, run.created_at,
        run.updated_at);
    if (!inserted) return step_error("Reserve merge integration run failed", inserted.error());
    // Reads through the full decoder while the transaction is still open, so a row that would not
    // decode or differs from the input is never committed.
    auto back = TRY(read_record(conn, run.id, keys));
    if (!back) return ledger_error("Reserved merge integration run could not be read back");
    if (back->revision != 1 || !same_receipt(back->run, run))
        return ledger_error("Reserved merge integration run failed read-back verification");
    TRY_VOID(commit(tx, "Commit merge integration reservation failed"));
    return std::move(*back);
}

// Replaces the receipt if the caller still knows the stored revision, then raises that revision by
// one. The order of checks matters: identity first, then the repeat of an identical receipt, then
// revision, transition rules, terminal state and time.
Result<MergeIntegrationLedgerRecord> persist_merge_integration_run_with_proof(
    Database& db, MergeIntegrationRun const& run, std::int64_t expected_revision,
    MergeIntegrationTransitionProof const& proof) {
    if (expected_revision < 1) return rule_error("expected_revision must be at least 1");
    auto const payload = TRY(serialize_run(run));
    // The immutable identity keeps the paths, so the new receipt's resolve
    // for the stored row too.
    auto const keys = resolve_keys({run.project_path, run.worktree_path});
    auto const session_keys = TRY(resolve_session_keys(db, run.session_id));

    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin merge integration persistence failed"));
    auto row = TRY(storage::merge_integration::query_row_by_id(conn, run.id));
    if (!row) return ledger_error(fmt::format("Merge integration run not found: {}", run.id));
    auto current = TRY(decode_row(*row, keys));
    if (!immutable_identity_matches(current.run, run))
        return rule_error(fmt::format("run {} immutable identity cannot be changed", run.id));
    // Comes before the revision check so that a retry works: after a write from revision 4 to 5,
    // repeating the same receipt with expected revision 4 returns the record at 5 instead of a
    // mismatch.
    if (same_receipt(current.run, run)) {
        TRY_VOID(commit(tx, "Commit idempotent merge integration persistence failed"));
        return current;
    }
    if (current.revision != expected_revision) return ledger_error(cas_failed(run.id, expected_revision, current.revision));
    // Judges the change against the receipt just decoded under the lock, not against the caller's
    // idea of the previous state.
    TRY_VOID(validate_transition(current.run, run, proof));
    if (auto status = ledger_status(current.run.status); status != "active")
        return ledger_error(fmt::format("Merge integration run {} is already terminal ({})", run.id, status));
    auto const stored_at = TRY(parse_timestamp("stored updated_at", current.run.updated_at));
    auto const next_at = TRY(parse_timestamp("updated_at", run.updated_at));
    // Compares instants, because offsets make text order misleading: 12:00+02:00 sorts after
    // 11:00Z as text but is an hour earlier. An equal time is allowed.
    if (next_at < stored_at) return rule_error("updated_at cannot move backwards");
    // The session is not part of the immutable identity, so a receipt can pass to another session.
    // The new one must own the keys stored at reservation, not keys newly derived from the paths.
    if (run.session_id != current.run.session_id) {
        auto again = TRY(storage::merge_integration::query_row_by_id(conn, run.id));
        if (!again) return ledger_error(fmt::format("Merge integration run not found: {}", run.id));
        TRY_VOID(validate_durable_session_identity(conn, run.session_id, again->project_path_key,
                                                   again->source_worktree_key, run.source_branch,
                                                   run.session_base_tree_sha, session_keys));
    }
    // Signed overflow is undefined in C++, so the largest revision is refused before
    // expected_revision + 1 is computed.
    if (expected_revision == std::numeric_limits<std::int64_t>::max())
        return rule_error("expected_revision cannot be incremented safely");
    // Identity columns are left out, since the check above has shown them unchanged. The revision
    // in the WHERE clause repeats the earlier comparison at the moment of writing; if it no longer
    // holds, no row changes and the count below reports it.
    auto updated = storage::exec_statement(
        conn,
        "UPDATE merge_integration_runs SET revision = ?3, current_session_id = ?4, status = ?5, payload_json = ?6, "
        "updated_at = ?7 WHERE run_id = ?1 AND revision = ?2",
        run.id, expected_revision, expected_revision + 1, run.session_id, ledger_status(run.status), payload,
        run.updated_at);
    if (!updated) return step_error("Persist merge integration run failed", updated.error());
    if (*updated != 1)
        return ledger_error(fmt::format("Merge integration run {} lost revision {} ownership", run.id, expected_revision));
    auto back = TRY(read_record(conn, run.id, keys));
    if (!back) return ledger_error("Persisted merge integration run could not be read back");
    if (back->revision != expected_revision + 1 || !same_receipt(back->run, run))
        return ledger_error("Persisted merge integration run failed read-back verification");
    TRY_VOID(commit(tx, "Commit merge integration persistence failed"));
    return std::move(*back);
}

// Deletes a finished receipt for good, without an archive copy. The receipt must decode, match the
// caller's revision and be completed or cancelled.
Result<void> dismiss_merge_integration_run(Database& db, std::string_view run_id, std::int64_t expected_revision) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    if (expected_revision < 1) return rule_error("expected_revision must be at least 1");
    auto keys = TRY(resolve_stored_keys(db, run_id));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin merge integration dismissal failed"));
    auto current = TRY(read_record(conn, run_id, keys));
    if (!current) return ledger_error(fmt::format("Merge integration run not found: {}", run_id));
    if (current->revision != expected_revision) return ledger_error(cas_failed(run_id, expected_revision, current->revision));
    if (ledger_status(current->run.status) == "active")
        return ledger_error(fmt::format("Merge integration run {} is active and cannot be dismissed", run_id));
    // The revision and terminal status are repeated in the statement itself, so the delete cannot
    // remove an active row even if the checks above are changed later.
    auto deleted = storage::exec_statement(conn,
                                           "DELETE FROM merge_integration_runs WHERE run_id = ?1 AND revision = ?2 "
                                           "AND status IN ('completed', 'cancelled')",
                                           run_id, expected_revision);
    if (!deleted) return step_error("Dismiss merge integration run failed", deleted.error());
    auto const verify = fmt::format("Merge integration run {} dismissal failed read-back verification", run_id);
    if (*deleted != 1) return ledger_error(verify);
    // Looks for the row once more before committing; finding one ends the dismissal with the same
    // message as a wrong delete count.
    if (TRY(storage::merge_integration::query_row_by_id(conn, run_id))) return ledger_error(verify);
    return commit(tx, "Commit merge integration dismissal failed");
}

// Ends an active receipt at the user's request without going through validate_transition. The
// outcome is completed or cancelled depending on the proof, and the prior row is archived in the
// same transaction, so a release and its audit entry are committed together or not at all.
Result<MergeIntegrationLedgerRecord> force_release_merge_integration_run(Database& db, std::string_view run_id,
                                                                         std::int64_t expected_revision,
                                                                         bool live_integration_reproven) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    if (expected_revision < 1) return rule_error("expected_revision must be at least 1");
    auto keys = TRY(resolve_stored_keys(db, run_id));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin merge integration force release failed"));
    auto row = TRY(storage::merge_integration::query_row_by_id(conn, run_id));
    if (!row) return ledger_error(fmt::format("Merge integration run not found: {}", run_id));
    // Tests the raw columns before decoding, so a terminal or outdated row gets its specific
    // message rather than a payload error.
    if (row->status != "active")
        return ledger_error(
            fmt::format("Merge integration run {} is already terminal ({}) and needs no force release", run_id, row->status));
    if (row->revision != expected_revision) return ledger_error(cas_failed(run_id, expected_revision, row->revision));
    auto current = TRY(decode_row(*row, keys));

    auto released = current.run;
    // Needs both the recorded verification and a fresh one: a receipt with integration_verified
    // set but live_integration_reproven false ends as cancelled.
    bool const completed = current.run.integration_verified && live_integration_reproven;
    std::string const outcome = completed ? "completed" : "cancelled";
    released.phase = outcome;
    released.status = outcome;
    released.message =
        completed ? fmt::format("Force-released by the user: the exact merge of {} into {} was re-proven live, so the "
                                "receipt completed. Prior state is archived in the force-release audit ledger.",
                                released.source_branch, released.base_branch)
                  : fmt::format("Force-released by the user without a live integration proof for {}; the receipt was "
                                "cancelled and its exact prior state archived in the force-release audit ledger.",
                                released.source_branch);
    released.force_released = true;
    // The old error disappears from the live receipt but survives in the payload text inside the
    // snapshot.
    released.error.reset();
    released.updated_at = now_ledger_timestamp();
    auto const payload = TRY(serialize_run(released));
    // Built from the row read before the update, so it holds the prior revision, status and
    // payload, not the released ones.
    auto const snapshot = TRY(stored_row_snapshot_json(*row));

    // released_at takes the receipt's new updated_at, so the audit entry and the released row
    // carry the same time.
    auto archived = storage::exec_statement(
        conn,
        "INSERT INTO merge_integration_force_releases (run_id, prior_revision, prior_status, prior_row_json, outcome, "
        "released_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        run_id, row->revision, row->status, snapshot, outcome, released.updated_at);
    if (!archived)
        return ledger_error(fmt::format("Archive merge integration force release for {} failed: {}", run_id,
                                        archived.error().message));
    if (expected_revision == std::numeric_limits<std::int64_t>::max())
        return rule_error("expected_revision cannot be incremented safely");
    auto updated = storage::exec_statement(
        conn,
        "UPDATE merge_integration_runs SET revision = ?3, status = ?4, payload_json = ?5, updated_at = ?6 "
        "WHERE run_id = ?1 AND revision = ?2",
        run_id, expected_revision, expected_revision + 1, outcome, payload, released.updated_at);
    if (!updated)
        return ledger_error(
            fmt::format("Force release merge integration run {} failed: {}", run_id, updated.error().message));
    if (*updated != 1)
        return ledger_error(fmt::format("Merge integration run {} lost revision {} ownership during force release",
                                        run_id, expected_revision));
    // Compares with the released copy rather than the earlier receipt, and expects exactly one
    // revision step.
    auto back = TRY(read_record(conn, run_id, keys));
    if (!back) return ledger_error("Force-released merge integration run could not be read back");
    if (back->revision != expected_revision + 1 || !same_receipt(back->run, released))
        return ledger_error("Force-released merge integration run failed read-back verification");
    TRY_VOID(commit(tx, "Commit merge integration force release failed"));
    return std::move(*back);
}

// Moves a row to the quarantine table without decoding it, so it also works for receipts that
// decode_row refuses. Neither status nor revision is checked: an active receipt is moved as well.
Result<void> quarantine_merge_integration_run(Database& db, std::string_view run_id, std::string_view reason) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin merge integration quarantine failed"));
    // Copies inside SQL, so the stored values never pass through the reader. {0} puts the same
    // column list in both halves, which keeps source and target columns aligned. A copy count of
    // zero means the id does not exist.
    auto copied = storage::exec_statement(
        conn,
        fmt::format("INSERT INTO merge_integration_runs_quarantine ({0}, quarantined_at, quarantine_reason) SELECT "
                    "{0}, ?2, ?3 FROM merge_integration_runs WHERE run_id = ?1",
                    kColumns),
        run_id, now_ledger_timestamp(), reason);
    if (!copied)
        return ledger_error(fmt::format("Quarantine merge integration run {} failed: {}", run_id, copied.error().message));
    if (*copied != 1) return ledger_error(fmt::format("Merge integration run {} was not found for quarantine", run_id));
    // Shares the transaction with the copy, so the receipt cannot be committed to both tables or
    // lost from both.
    auto removed = storage::exec_statement(conn, "DELETE FROM merge_integration_runs WHERE run_id = ?1", run_id);
    if (!removed)
        return ledger_error(
            fmt::format("Remove quarantined merge integration run {} failed: {}", run_id, removed.error().message));
    if (*removed != 1)
        return ledger_error(fmt::format("Quarantined merge integration run {} failed removal verification", run_id));
    return commit(tx, "Commit merge integration quarantine failed");
}

// Quarantines every receipt found by one scan, oldest created_at text first, and returns their
// ids. Each move has its own transaction: if the third fails, the first two stay quarantined and
// the caller gets the error, not a partial list. An empty table gives an empty list.
Result<std::vector<std::string>> purge_merge_integration_receipts(Database& db, std::string_view reason) {
    std::vector<std::string> ids;
    {
        // The block ends the scan and releases the lock before the moves begin, because
        // quarantine_merge_integration_run takes the lock itself and deletes from the table being
        // read.
        auto guard = TRY(db.lock());
        auto stmt = guard.conn().prepare("SELECT run_id FROM merge_integration_runs ORDER BY created_at ASC");
        if (!stmt) return step_error("Prepare receipt purge scan failed", stmt.error());
        // first only selects the wording: a failure on the first step is reported as a scan error,
        // a later one as a read error.
        for (bool first = true;; first = false) {
            auto row = stmt->step();
            if (!row) return step_error(first ? "Scan receipts failed" : "Read receipts failed", row.error());
            if (!*row) break;
            auto id = storage::read_text(*stmt, 0);
            if (!id) return step_error("Read receipts failed", id.error());
            ids.push_back(std::move(*id));
        }
    }
    for (auto const& id : ids) TRY_VOID(quarantine_merge_integration_run(db, id, reason));
    return ids;
}

// Confirms that an active receipt belongs to the given session, directories and branch, and
// returns it decoded. It writes nothing, and the answer describes the moment of the call, since
// the lock is released on return.
Result<MergeIntegrationLedgerRecord> assert_active_merge_integration_owner(Database& db, std::string_view run_id,
                                                                           std::string_view session_id,
                                                                           std::string_view project_path,
                                                                           std::string_view worktree_path,
                                                                           std::string_view source_branch) {
    auto const project_key = TRY(canonical_directory_key(project_path, "project_path"));
    auto const worktree_key = TRY(canonical_directory_key(worktree_path, "worktree_path"));
    auto keys = TRY(resolve_stored_keys(db, run_id));
    auto const session_keys = TRY(resolve_session_keys(db, session_id));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto row = TRY(storage::merge_integration::query_row_by_id(conn, run_id));
    if (!row) return ledger_error(fmt::format("Merge integration run not found: {}", run_id));
    // Directories are compared by canonical key, so another spelling of the same path is accepted,
    // while session and branch must match as text. One message covers all five conditions and does
    // not say which one failed.
    if (row->status != "active" || row->current_session_id != session_id || row->project_path_key != project_key ||
        row->source_worktree_key != worktree_key || row->source_branch != source_branch)
        return ledger_error(
            fmt::format("Merge integration run {} does not own the supplied active Git/session identity", run_id));
    // The row alone shows what the receipt claims; this also asks the session's own record, using
    // the base tree stored with the receipt.
    TRY_VOID(validate_durable_session_identity(conn, session_id, project_key, worktree_key, source_branch,
                                               row->session_base_tree_sha, session_keys));
    return decode_row(*row, keys);
}

}  // namespace ravel
