/*
 * Carries out a git merge for an orchestration step between two database transactions, so that it
 * can be resumed after an interruption. The first transaction checks the run, step and branch,
 * stages the writer's output and records an intent; the caller's operation then runs with the
 * database unlocked; the second checks again and marks the step and the merge row done. A hash of
 * the request names the merge, and a process-wide lock on that name is held throughout. A repeated
 * request gets the stored result if the merge completed, or picks up the pending intent.
 */
#include "storage/orchestration_merge_fence.h"

#include <openssl/evp.h>

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "runtime/keyed_mutexes.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/sqlite.h"
#include "storage/startup_repairs.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using sqlite::Connection;

// Hashed as the first field of every operation key. Changing it changes every key, and a pending
// intent recorded under the old one would then be refused as not matching.
constexpr std::string_view kDomain = "ravelthorn-orchestration-merge-v1";  // 33 bytes
static_assert(kDomain.size() == 33);

// For a request, or a stored state, that does not allow the merge; fail below is for database and
// decoding errors, where the label names the step that went wrong.
std::unexpected<MergeFenceError> refuse(std::string const& reason) {
    return std::unexpected(MergeFenceError{AppError::database(fmt::format("Invalid orchestration request: {}", reason))});
}
std::unexpected<MergeFenceError> fail(std::string_view label, std::string const& reason) {
    return std::unexpected(MergeFenceError{AppError::database(fmt::format("{}: {}", label, reason))});
}
// Hands on an error from one of the caller's callbacks without rewording it.
std::unexpected<MergeFenceError> pass(AppError e) { return std::unexpected(MergeFenceError{std::move(e)}); }

struct RunRow {
    std::string status;
    std::string project_path;
    std::optional<std::string> project_key;
};
// The id is that of the attempt's own row, which the later updates use; it is not the request's
// step_id.
struct StepRow {
    std::string id;
    std::string status;
    std::optional<std::string> branch;
    std::optional<std::string> session_id;
};
struct IntentRow {
    std::string key, source_branch, target_branch, source_sha, target_sha, status;
    std::optional<std::string> result_json;
};

// Two levels of result are told apart: a failed query is a read error, while a query without a row
// refuses the request.
std::expected<RunRow, MergeFenceError> read_run(Connection& c, std::string const& run_id) {
    auto row = storage::query_optional<RunRow>(
        c, "SELECT status, project_path, project_key FROM orchestration_runs WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<RunRow> {
            auto status = TRY(storage::read_text(s, 0));
            auto project_path = TRY(storage::read_text(s, 1));
            auto project_key = TRY(storage::read_optional_text(s, 2));
            return RunRow{std::move(status), std::move(project_path), std::move(project_key)};
        },
        run_id);
    if (!row) return fail("Read orchestration run failed", row.error().message);
    if (!*row) return refuse(fmt::format("run {} does not exist", run_id));
    return std::move(**row);
}

// The request's step_id is matched against node_id, and the attempt number picks one row among the
// tries of that node.
std::expected<StepRow, MergeFenceError> read_step(Connection& c, OrchestrationMergeRequest const& r) {
    auto row = storage::query_optional<StepRow>(
        c,
        "SELECT id, status, branch, session_id FROM orchestration_step_attempts "
        "WHERE run_id = ?1 AND node_id = ?2 AND attempt = ?3",
        [](sqlite::Statement const& s) -> sqlite::Result<StepRow> {
            auto id = TRY(storage::read_text(s, 0));
            auto status = TRY(storage::read_text(s, 1));
            auto branch = TRY(storage::read_optional_text(s, 2));
            auto session_id = TRY(storage::read_optional_text(s, 3));
            return StepRow{std::move(id), std::move(status), std::move(branch), std::move(session_id)};
        },
        r.run_id, r.step_id, r.attempt);
    if (!row) return fail("Read orchestration step failed", row.error().message);
    if (!*row) return refuse(fmt::format("step {} attempt {} does not exist in run {}", r.step_id, r.attempt, r.run_id));
    return std::move(**row);
}

// MAX without GROUP BY gives one row even when nothing matches. The caller runs read_step first in
// the same transaction, so at least one attempt exists by then.
std::expected<std::int64_t, MergeFenceError> latest_attempt(Connection& c, OrchestrationMergeRequest const& r) {
    auto row = storage::query_optional<std::int64_t>(
        c, "SELECT MAX(attempt) FROM orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2",
        [](sqlite::Statement const& s) { return storage::read_i64(s, 0); }, r.run_id, r.step_id);
    if (!row || !*row) return fail("Read orchestration step failed", row ? "no attempt" : row.error().message);
    return **row;
}

// Finding no row is a normal answer here: it means no merge was begun for this attempt. The lookup
// leaves out the operation key, so a request with other commits still finds the attempt's row and
// can be compared with it.
std::expected<std::optional<IntentRow>, MergeFenceError> read_intent(Connection& c, OrchestrationMergeRequest const& r) {
    auto row = storage::query_optional<IntentRow>(
        c,
        "SELECT operation_key, source_branch, target_branch, source_sha, target_sha, status, result_json "
        "FROM orchestration_merge_operations WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3",
        [](sqlite::Statement const& s) -> sqlite::Result<IntentRow> {
            auto key = TRY(storage::read_text(s, 0));
            auto source_branch = TRY(storage::read_text(s, 1));
            auto target_branch = TRY(storage::read_text(s, 2));
            auto source_sha = TRY(storage::read_text(s, 3));
            auto target_sha = TRY(storage::read_text(s, 4));
            auto status = TRY(storage::read_text(s, 5));
            auto result_json = TRY(storage::read_optional_text(s, 6));
            return IntentRow{std::move(key), std::move(source_branch), std::move(target_branch), std::move(source_sha),
                             std::move(target_sha), std::move(status), std::move(result_json)};
        },
        r.run_id, r.step_id, r.attempt);
    if (!row) return fail("Read orchestration merge intent failed", row.error().message);
    return std::move(*row);
}

// Raises the run's counter and uses the new value as the event's number: last_event_seq 7 becomes
// 8, and the event is stored as 8. It must run inside the caller's transaction, so that the
// counter and the event are kept or lost together and no other writer takes the same number.
std::expected<OrchestrationEvent, MergeFenceError> append_event(Connection& c, std::string const& run_id,
                                                                std::string const& step_id, std::string type,
                                                                Json payload, std::int64_t now) {
    auto bumped = storage::exec_statement(
        c, "UPDATE orchestration_runs SET last_event_seq = last_event_seq + 1, updated_at = ?2 WHERE id = ?1", run_id,
        now);
    if (!bumped) return fail("Allocate orchestration event sequence failed", bumped.error().message);
    // No changed row means that the run does not exist.
    if (*bumped != 1) return refuse(fmt::format("run {} does not exist", run_id));
    auto seq = storage::query_optional<std::int64_t>(
        c, "SELECT last_event_seq FROM orchestration_runs WHERE id = ?1",
        [](sqlite::Statement const& s) { return storage::read_i64(s, 0); }, run_id);
    if (!seq || !*seq) return fail("Read orchestration event sequence failed", seq ? "no row" : seq.error().message);
    auto inserted = storage::exec_statement(
        c,
        "INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        run_id, **seq, step_id, type, dump_json(payload), now);
    if (!inserted) return fail("Insert orchestration event failed", inserted.error().message);
    return OrchestrationEvent{run_id, **seq, step_id, std::move(type), std::move(payload), now};
}

// A new merge needs a running run. One with a recorded intent may also be finished while the run
// is paused, waiting for the user or recovering, since git may already have done its part.
bool run_may_merge(std::string const& status, bool resume) {
    return status == "running" ||
           (resume && (status == "paused" || status == "waiting_user" || status == "recovering"));
}

// One fence per operation inside this process: a second call for the same
// merge waits until the first has completed or left its intent pending.
KeyedMutexes& operation_locks() {
    static KeyedMutexes locks;
    return locks;
}

}  // namespace

// Each field is preceded by its length, so neighbouring fields cannot run together: "ab" and "c"
// hash differently from "a" and "bc". The result is SHA-256 as 64 lower-case hex digits. Keys are
// stored and compared later, so the order and form of the fields must stay as they are.
std::string merge_operation_key(std::string const& run_id, std::string const& step_id, std::int64_t attempt,
                                std::string const& branch, std::string const& expected_target,
                                std::string const& expected_source_sha, std::string const& expected_target_sha) {
    std::string buffer;
    auto field = [&](std::string_view text) {
        std::uint64_t n = text.size();
        // Eight bytes, highest first, whatever the machine's byte order: the length 33 becomes
        // seven zero bytes and 0x21.
        for (int i = 7; i >= 0; --i) buffer.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        buffer.append(text);
    };
    for (std::string_view f : {kDomain, std::string_view(run_id), std::string_view(step_id)}) field(f);
    // The attempt goes in as decimal text, so 12 is the length 2 followed by "12".
    field(std::to_string(attempt));
    for (std::string_view f : {std::string_view(branch), std::string_view(expected_target),
                               std::string_view(expected_source_sha), std::string_view(expected_target_sha)})
        field(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buffer.data(), buffer.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The requirements callback runs in both transactions and the completion callback at most once, in
// the first; both run with the database lock held and should use the connection they are given.
// Only the operation runs unlocked. On success the events written by this call are returned with
// the result.
std::expected<FencedMerge, MergeFenceError> with_orchestration_merge_fence_inner(
    Database& db, OrchestrationMergeRequest const& r, OrchestrationMergeCompletionSource const& completion,
    OrchestrationMergeRequirements const& requirements, OrchestrationMergeOperation const& operation) {
    // Blanks are trimmed only for this test. The key and the comparisons use the values as given,
    // so "main" and "main " are different branches.
    for (auto [name, value] : {std::pair{"runId", &r.run_id}, std::pair{"stepId", &r.step_id},
                               std::pair{"branch", &r.branch}, std::pair{"expectedTarget", &r.expected_target},
                               std::pair{"expectedSourceSha", &r.expected_source_sha},
                               std::pair{"expectedTargetSha", &r.expected_target_sha}})
        if (trim(*value).empty()) return refuse(fmt::format("{} must not be empty", name));
    if (r.attempt < 1) return refuse("attempt must be positive");
    if (auto const* provided = std::get_if<OrchestrationMergeCompletion>(&completion)) {
        // NaN is not less than 0, so the sign test alone would let it through. An absent cost is
        // accepted and means unknown.
        bool bad_cost = provided->cost_usd && (!std::isfinite(*provided->cost_usd) || *provided->cost_usd < 0);
        if (bad_cost || provided->input_tokens < 0 || provided->output_tokens < 0)
            return refuse("writer completion usage must be finite and non-negative");
    }
    std::string const key = merge_operation_key(r.run_id, r.step_id, r.attempt, r.branch, r.expected_target,
                                                r.expected_source_sha, r.expected_target_sha);
    // Taken before the database lock and held until the function returns. A second call with the
    // same key waits here and then reads what the first one left: a completed row or a pending
    // intent. Merges with other keys do not wait.
    auto held = operation_locks().lock(key);
    // One time serves both transactions, so the events of a call share it and their sequence
    // numbers give the order.
    std::int64_t const now = unix_millis();
    std::vector<OrchestrationEvent> events;
    OrchestrationMergeContext ctx;

    // The intent transaction: checks, then the durable intent before any git work.
    {
        auto guard = db.lock();
        if (!guard) return fail("Lock orchestration merge fence failed", "poisoned mutex");
        Connection& c = guard->conn();
        // An immediate transaction takes SQLite's write lock at once, so no other connection can
        // change the rows between the checks and the writes.
        auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
        if (!tx) return fail("Begin orchestration merge intent failed", tx.error().message);
        auto run = read_run(c, r.run_id);
        if (!run) return std::unexpected(run.error());
        auto step = read_step(c, r);
        if (!step) return std::unexpected(step.error());
        auto latest = latest_attempt(c, r);
        if (!latest) return std::unexpected(latest.error());
        // Once a newer attempt exists, an older one may not merge: with attempts 1 and 2 stored, a
        // request for 1 is refused.
        if (*latest != r.attempt)
            return refuse(fmt::format("attempt {} is stale for step {}; latest attempt is {}", r.attempt, r.step_id,
                                      *latest));
        auto intent = read_intent(c, r);
        if (!intent) return std::unexpected(intent.error());
        bool const resume = intent->has_value();
        if (resume) {
            auto const& row = **intent;
            // An attempt has one intent, and a request must repeat it exactly. A changed branch or
            // commit is refused here rather than starting a second merge for the same attempt.
            if (row.key != key || row.source_branch != r.branch || row.target_branch != r.expected_target ||
                row.source_sha != r.expected_source_sha || row.target_sha != r.expected_target_sha)
                return refuse(fmt::format("merge proof does not match durable intent for step {} attempt {}",
                                          r.step_id, r.attempt));
            // Answered ahead of the run and step checks: completing the merge set the step to
            // succeeded, so the later test for merging would refuse a harmless repeat.
            if (row.status == "completed") {
                if (!row.result_json)
                    return fail("Decode completed orchestration merge", "completed merge has no cached result");
                auto cached = parse_json(*row.result_json);
                if (!cached) return fail("Decode completed orchestration merge", cached.error().message);
                // Finalization stores an object with the result under "value" and the event
                // payload beside it; only the result is needed here. Any other shape is read as
                // null.
                Json value = cached->is_object() && cached->contains("value") ? (*cached)["value"] : Json();
                auto result = json::Reader<git::GitOpResult>::read(value);
                if (!result) return fail("Decode cached orchestration merge result", result.error());
                if (auto done = tx->commit(); !done)
                    return fail("Commit cached orchestration merge read", done.error().message);
                // No events are returned, since this call wrote none.
                return FencedMerge{std::move(*result), {}};
            }
        }
        if (!run_may_merge(run->status, resume))
            return refuse(fmt::format("step can merge only while its run is running or reconciling a durable intent "
                                      "from paused, waiting-user, or recovery state; found {}",
                                      run->status));
        // The path is resolved afresh each time, because the directory it leads to may have
        // changed since the run began.
        auto current_key = storage::canonical_workspace_key(trim(run->project_path));
        if (!current_key)
            return refuse(fmt::format("projectPath must resolve to an existing directory: {}",
                                      current_key.error().message()));
        std::optional<std::string> stored_key;
        // A blank key counts as missing. It is then filled from the current path, and the
        // comparison below passes; a key already stored is never overwritten and must match.
        if (run->project_key && !trim(*run->project_key).empty()) stored_key = std::string(trim(*run->project_key));
        if (!stored_key) {
            auto restored = storage::exec_statement(c, "UPDATE orchestration_runs SET project_key = ?2 WHERE id = ?1",
                                                    r.run_id, *current_key);
            if (!restored) return fail("Restore orchestration project key failed", restored.error().message);
            stored_key = *current_key;
        }
        if (*stored_key != *current_key)
            return refuse("projectPath now resolves to a different checkout than the active run lease");
        if (step->status != "merging")
            return refuse(fmt::format("step {} attempt {} must be merging, found {}", r.step_id, r.attempt, step->status));
        if (!step->branch) return refuse(fmt::format("step {} attempt {} has no persisted branch", r.step_id, r.attempt));
        if (*step->branch != r.branch)
            return refuse(fmt::format("branch {} does not match persisted step branch {}", r.branch, *step->branch));
        // The scope is kept in the context and compared with a fresh one after git has run.
        auto scope = requirements(c, r);
        if (!scope) return pass(scope.error());
        // A resumed merge skips all of this: its output, intent and event were committed together
        // by the earlier call, and the completion given now is not used.
        if (!resume) {
            OrchestrationMergeCompletion staged;
            if (auto const* provided = std::get_if<OrchestrationMergeCompletion>(&completion)) {
                staged = *provided;
            } else {
                auto computed = std::get<OrchestrationWriterCompletion>(completion)(c, r);
                if (!computed) return pass(computed.error());
                staged = std::move(*computed);
            }
            // An unknown cost is stored as 0.0 with cost_usd_known false, which keeps it apart
            // from a real cost of zero. The status condition and the count of one row ensure that
            // the step is still merging.
            auto updated = storage::exec_statement(
                c,
                "UPDATE orchestration_step_attempts SET output_json = ?2, cost_usd = ?3, cost_usd_known = ?4, "
                "input_tokens = ?5, output_tokens = ?6, updated_at = ?7 WHERE id = ?1 AND status = 'merging'",
                step->id, dump_json(staged.output), staged.cost_usd.value_or(0.0), staged.cost_usd.has_value(),
                staged.input_tokens, staged.output_tokens, now);
            if (!updated) return fail("Stage orchestration writer completion failed", updated.error().message);
            if (*updated != 1) return fail("Stage orchestration writer completion failed", "step lost its exact merging fence");
            auto inserted = storage::exec_statement(
                c,
                "INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, "
                "target_branch, source_sha, target_sha, status, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'intent', ?9)",
                key, r.run_id, r.step_id, r.attempt, r.branch, r.expected_target, r.expected_source_sha,
                r.expected_target_sha, now);
            if (!inserted) return fail("Record orchestration merge intent failed", inserted.error().message);
            Json payload = {{"attempt", r.attempt},         {"operationKey", key},
                            {"sourceBranch", r.branch},     {"targetBranch", r.expected_target},
                            {"sourceSha", r.expected_source_sha}, {"targetSha", r.expected_target_sha}};
            auto event = append_event(c, r.run_id, r.step_id, "step.merge_intent_recorded", std::move(payload), now);
            if (!event) return std::unexpected(event.error());
            events.push_back(std::move(*event));
        }
        // The context holds everything the operation needs, so it need not read the database. Its
        // resume flag says that an intent existed before this call, and that the merge may
        // therefore already have been made.
        ctx = OrchestrationMergeContext{run->project_path, *step->branch, r.expected_target, r.expected_source_sha,
                                        r.expected_target_sha, key, r.run_id, r.step_id, *scope, r.attempt, resume};
        if (auto done = tx->commit(); !done) return fail("Commit orchestration merge intent failed", done.error().message);
    }

    // git runs without the database lock: every other user of the database
    // goes on meanwhile. The intent is durable, so an interruption here is
    // reconciled by the next call instead of merging again.
    auto outcome = operation(ctx);
    // The intent and the merging status stay as they are, so the same request can be made again
    // and will resume.
    if (!outcome) return std::unexpected(MergeFenceError{outcome.error()});

    // The finalization transaction re-checks the fence and the pending intent.
    auto guard = db.lock();
    if (!guard) return fail("Lock orchestration merge fence failed", "poisoned mutex");
    Connection& c = guard->conn();
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    if (!tx) return fail("Begin orchestration merge finalization failed", tx.error().message);
    // The lock was free while git ran, so the rows are read again. If a run is paused during a
    // first call, resume is false and the call is refused here; the intent remains, and the next
    // call, now resuming, accepts the paused run.
    auto run = read_run(c, r.run_id);
    auto step = read_step(c, r);
    if (!run || !step || !run_may_merge(run->status, ctx.resume) || step->status != "merging")
        return refuse("merge intent lost its active run/step fence before Git execution");
    auto scope = requirements(c, r);
    if (!scope) return pass(scope.error());
    // The result is recorded only if the scope is still the one the operation was given.
    if (*scope != ctx.write_scope) return refuse("frozen writer writeScope changed across the durable merge fence");
    auto intent = read_intent(c, r);
    if (!intent) return std::unexpected(intent.error());
    if (!*intent || (*intent)->key != key || (*intent)->status != "intent")
        return fail("Complete orchestration merge saga failed", "durable intent was not pending");
    Json value = json::Writer<git::GitOpResult>::write(outcome->result);
    // This is the form the cached branch above reads back; its "value" key must stay the same in
    // both places.
    Json cached = {{"value", value}, {"payload", outcome->payload}};
    auto merged_event = append_event(c, r.run_id, r.step_id, "step.merge_completed",
                                     {{"attempt", r.attempt}, {"branch", r.branch}, {"result", outcome->payload}}, now);
    if (!merged_event) return std::unexpected(merged_event.error());
    events.push_back(std::move(*merged_event));
    // COALESCE keeps a finish time that is already set. A count other than one means the step has
    // left merging, and the return leaves this transaction uncommitted.
    auto finished = storage::exec_statement(
        c,
        "UPDATE orchestration_step_attempts SET status = 'succeeded', error_message = NULL, "
        "finished_at = COALESCE(finished_at, ?2), updated_at = ?2 WHERE id = ?1 AND status = 'merging'",
        step->id, now);
    if (!finished) return fail("Finalize merged orchestration step failed", finished.error().message);
    if (*finished != 1) return fail("Finalize merged orchestration step failed", "step was no longer merging");
    // A step without a session gives JSON null, so the event always has the sessionId field.
    Json session = step->session_id ? Json(*step->session_id) : Json();
    auto status_event = append_event(c, r.run_id, r.step_id, "step.status_changed",
                                     {{"attempt", r.attempt},
                                      {"from", "merging"},
                                      {"to", "succeeded"},
                                      {"sessionId", session},
                                      {"error", nullptr},
                                      {"trigger", "step.merge_completed"}},
                                     now);
    if (!status_event) return std::unexpected(status_event.error());
    events.push_back(std::move(*status_event));
    // Written in the same transaction as the step's new status and both events, so a later call
    // finds either all of them or a merge still pending.
    auto completed = storage::exec_statement(
        c,
        "UPDATE orchestration_merge_operations SET status = 'completed', result_json = ?2, completed_at = ?3 "
        "WHERE operation_key = ?1 AND status = 'intent'",
        key, dump_json(cached), now);
    if (!completed) return fail("Complete orchestration merge saga failed", completed.error().message);
    if (*completed != 1) return fail("Complete orchestration merge saga failed", "durable intent was not pending");
    if (auto done = tx->commit(); !done)
        return fail("Commit orchestration merge finalization failed", done.error().message);
    // A first call returns three events: intent recorded, merge completed and status changed. A
    // resumed one returns the last two.
    return FencedMerge{std::move(outcome->result), std::move(events)};
}

}  // namespace ravel
