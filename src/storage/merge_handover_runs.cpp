/*
 * Drives a merge handover run through a fixed sequence of stages kept in one database row. Callers
 * reserve a run, advance it one stage at a time, and may end it as failed at any stage before the
 * last. Input is validated before the lock is taken, except the seed snapshot, which is checked
 * against identities read from the row. Each update names the stage and status it expects in its
 * WHERE clause, so a caller with a stale view changes nothing and gets an error. Writers then
 * release the lock and read the row back as their answer.
 */
#include "storage/merge_handover_runs.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/ownership_reads.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Array order is the state machine: validate_stage returns an index into it, and
// advance_merge_handover_run accepts only index + 1. Inserting or reordering a stage changes which
// transitions are legal, and index 0 is the one that attaches the merge commit.
constexpr std::array<std::string_view, 8> kStages = {"merge-pending",   "create-target", "verify-target",
                                                     "seed-target",     "finalize-target", "close-source",
                                                     "delete-source-branch", "completed"};

std::unexpected<AppError> invalid(std::string_view message) {
    return std::unexpected(invalid_merge_handover_run(message));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (a == value) return true;
    return false;
}

}  // namespace

AppError invalid_merge_handover_run(std::string_view message) {
    return AppError::database(fmt::format("Invalid merge handover run: {}", message));
}

// Trimming serves only the emptiness test: a value of blanks is refused, but surrounding blanks in
// other values stay and count toward the limit. The limit is in bytes, so multi-byte UTF-8 text
// reaches it with fewer characters.
Result<void> validate_required(std::string_view label, std::string_view value, std::size_t limit) {
    if (trim(value).empty()) return invalid(fmt::format("{} must not be empty", label));
    if (value.size() > limit) return invalid(fmt::format("{} exceeds the {}-byte limit", label, limit));
    return {};
}

// The two lengths are those of SHA-1 and SHA-256 ids in hex. Abbreviated ids and uppercase digits
// are refused, which leaves one spelling per commit.
Result<void> validate_git_oid(std::string_view label, std::string_view value) {
    bool ok = (value.size() == 40 || value.size() == 64) &&
              std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!ok) return invalid(fmt::format("{} must be a full lowercase 40- or 64-character Git object id", label));
    return {};
}

// Matching is exact, and the index returned is what lets a caller compare two stages:
// "create-target" gives 1 and "verify-target" gives 2.
Result<std::size_t> validate_stage(std::string_view stage) {
    for (std::size_t i = 0; i < kStages.size(); ++i)
        if (kStages[i] == stage) return i;
    return invalid(fmt::format("unsupported stage {}", stage));
}

// Splits the path on slashes and requires exactly the two fixed directories plus a file name. It
// works on the text alone and never looks at the file system.
Result<void> validate_artifact_path(std::string_view path) {
    TRY_VOID(validate_required("artifact_relative_path", path, 4096));
    auto refuse = [] {
        return invalid("artifact_relative_path must name one Markdown file directly under .ravelthorn/handovers");
    };
    // These prefixes need their own test because the loop below drops empty and "." segments;
    // without it "/.ravelthorn/handovers/a.md" would split into the same three segments as the
    // relative path.
    if (path.starts_with('/') || path.starts_with("./")) return refuse();
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(start, end - start);
        // Any ".." is refused wherever it stands, even if the path would lead back into the
        // directory.
        if (seg == "..") return refuse();
        // Inner repeats are tolerated: ".ravelthorn//handovers/./a.md" still yields three
        // segments. The caller's spelling is not rewritten.
        if (!seg.empty() && seg != ".") segments.push_back(seg);
        start = end + 1;
    }
    if (segments.size() != 3 || segments[0] != ".ravelthorn" || segments[1] != "handovers") return refuse();
    auto name = segments[2];
    // Only the last dot counts, so "plan.v2.md" passes. A dot at position 0 means a bare ".md"
    // with no name before it, which is refused, as is "a.MD", since case matters.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") return refuse();
    return {};
}

// Checks run in order and the first failure is the one reported: sizes and emptiness, then
// formats, then relations between fields. The run's stage and status are not inputs here; the
// insert fixes them.
Result<void> validate_reservation(NewMergeHandoverRun const& r) {
    TRY_VOID(validate_required("run_id", r.run_id, 128));
    TRY_VOID(validate_required("source_session_id", r.source_session_id, 128));
    TRY_VOID(validate_required("target_session_id", r.target_session_id, 128));
    TRY_VOID(validate_required("project_path", r.project_path, 4096));
    TRY_VOID(validate_required("project_path_key", r.project_path_key, 4096));
    TRY_VOID(validate_required("source_worktree_path", r.source_worktree_path, 4096));
    TRY_VOID(validate_required("source_worktree_key", r.source_worktree_key, 4096));
    TRY_VOID(validate_required("source_branch", r.source_branch, 512));
    TRY_VOID(validate_required("base_branch", r.base_branch, 512));
    TRY_VOID(validate_required("source_agent_id", r.source_agent_id, 256));
    // An absent optional is fine, but one that is present must hold text; a blank string does not
    // stand in for "none".
    if (r.source_model) TRY_VOID(validate_required("source_model", *r.source_model, 256));
    if (r.source_effort) TRY_VOID(validate_required("source_effort", *r.source_effort, 256));
    if (r.next_goal) TRY_VOID(validate_required("next_goal", *r.next_goal, 16384));
    TRY_VOID(validate_git_oid("expected_base_head", r.expected_base_head));
    TRY_VOID(validate_git_oid("artifact_commit_sha", r.artifact_commit_sha));
    TRY_VOID(validate_artifact_path(r.artifact_relative_path));
    if (r.source_session_id == r.target_session_id)
        return invalid("source_session_id and target_session_id must differ");
    // The comparison uses the key fields, not the paths as displayed, so two spellings of one
    // directory are caught when they share a key.
    if (r.project_path_key == r.source_worktree_key)
        return invalid("the base checkout and source worktree must have distinct canonical identities");
    if (r.source_branch == r.base_branch) return invalid("source_branch and base_branch must differ");
    if (!one_of(r.source_agent_id, {"claude_code", "codex", "opencode"}))
        return invalid(fmt::format("unsupported source_agent_id {}", r.source_agent_id));
    return {};
}

// Expects an outer object with a boolean "seedConfirmed" and an inner "snapshot" object, which
// carries the session, agent, previous mode and previous policy. The session and agent must equal
// the arguments, so a snapshot taken for another target cannot be attached to this run. Keys not
// named here are ignored.
Result<void> validate_seed_restore_snapshot(std::string_view snapshot, std::string_view target_session_id,
                                            std::string_view source_agent_id) {
    // The size cap comes before parsing, so oversized text never reaches the JSON parser.
    if (snapshot.empty() || snapshot.size() > 65536)
        return invalid("seed_restore_snapshot is empty or exceeds the 64 KiB limit");
    auto parsed = parse_json(snapshot);
    if (!parsed) return invalid(fmt::format("seed_restore_snapshot is not valid JSON: {}", parsed.error().message));
    if (!parsed->is_object()) return invalid("seed_restore_snapshot must be a JSON object");
    auto const& root = *parsed;
    if (!root.contains("snapshot") || !root["snapshot"].is_object()) return invalid("seed_restore_snapshot.snapshot is missing");
    auto const& snap = root["snapshot"];
    // The && chain matters: presence and type are established before the value is read as a
    // string, so a missing key or a number makes the predicate false.
    auto text_is = [&](char const* key, auto pred) { return snap.contains(key) && snap[key].is_string() && pred(snap[key].template get<std::string>()); };
    // Identity, mode and the seedConfirmed flag share one message, so a wrong previousMode is also
    // reported as an identity mismatch. Either value of seedConfirmed is accepted; only its type
    // is checked.
    bool identity = text_is("sessionId", [&](std::string const& v) { return v == target_session_id; }) &&
                    text_is("agentId", [&](std::string const& v) { return v == source_agent_id; }) &&
                    text_is("previousMode", [](std::string const& v) {
                        return one_of(v, {"plan", "auto", "normal", "review", "dont-ask", "auto-accept",
                                          "bypass-permissions"});
                    }) &&
                    root.contains("seedConfirmed") && root["seedConfirmed"].is_boolean();
    if (!identity) return invalid("seed_restore_snapshot does not match the durable target identity");
    // Required whatever the source agent is, not just for one kind of agent.
    if (!snap.contains("previousCodexPolicy") || !snap["previousCodexPolicy"].is_object())
        return invalid("seed_restore_snapshot.previousCodexPolicy is missing");
    auto const& policy = snap["previousCodexPolicy"];
    auto policy_text = [&](char const* key, std::initializer_list<std::string_view> allowed) {
        return policy.contains(key) && policy[key].is_string() && one_of(policy[key].get<std::string>(), allowed);
    };
    bool ok = policy_text("sandbox", {"read-only", "workspace-write", "danger-full-access"}) &&
              policy_text("approval", {"untrusted", "on-request", "never"}) && policy.contains("network_access") &&
              policy["network_access"].is_boolean();
    if (!ok) return invalid("seed_restore_snapshot.previousCodexPolicy is malformed");
    return {};
}

// Columns are read by position, in the order of kRunColumns. Columns 10, 11, 15, 16, 19 and 20 may
// be NULL and become empty optionals; the others go through read_text.
sqlite::Result<MergeHandoverRunRecord> merge_handover_run_from_row(sqlite::Statement const& s) {
    using storage::read_optional_text;
    using storage::read_text;
    MergeHandoverRunRecord r;
    r.run_id = TRY(read_text(s, 0));
    r.source_session_id = TRY(read_text(s, 1));
    r.target_session_id = TRY(read_text(s, 2));
    r.project_path = TRY(read_text(s, 3));
    r.project_path_key = TRY(read_text(s, 4));
    r.source_worktree_path = TRY(read_text(s, 5));
    r.source_worktree_key = TRY(read_text(s, 6));
    r.source_branch = TRY(read_text(s, 7));
    r.base_branch = TRY(read_text(s, 8));
    r.source_agent_id = TRY(read_text(s, 9));
    r.source_model = TRY(read_optional_text(s, 10));
    r.source_effort = TRY(read_optional_text(s, 11));
    r.expected_base_head = TRY(read_text(s, 12));
    r.artifact_commit_sha = TRY(read_text(s, 13));
    r.artifact_relative_path = TRY(read_text(s, 14));
    r.merge_sha = TRY(read_optional_text(s, 15));
    r.next_goal = TRY(read_optional_text(s, 16));
    r.stage = TRY(read_text(s, 17));
    r.status = TRY(read_text(s, 18));
    r.seed_restore_snapshot = TRY(read_optional_text(s, 19));
    r.last_error = TRY(read_optional_text(s, 20));
    r.created_at = TRY(read_text(s, 21));
    r.updated_at = TRY(read_text(s, 22));
    return r;
}

namespace {

// Shared by both loads, and its order must match the indexes in merge_handover_run_from_row. A
// column added in the middle shifts each later index.
constexpr std::string_view kRunColumns =
    "SELECT run_id, source_session_id, target_session_id, project_path, project_path_key, source_worktree_path, "
    "source_worktree_key, source_branch, base_branch, source_agent_id, source_model, source_effort, "
    "expected_base_head, artifact_commit_sha, artifact_relative_path, merge_sha, next_goal, stage, status, "
    "seed_restore_snapshot, last_error, created_at, updated_at FROM merge_handover_runs ";

// Carries a message without the "Invalid merge handover run" prefix: these errors concern the
// stored state, not the form of the arguments.
std::unexpected<AppError> conflict(std::string text) { return std::unexpected(AppError::database(std::move(text))); }

// The run read back after a write; none is the write's own message.
Result<MergeHandoverRunRecord> read_back(Database& db, std::string_view run_id, std::string_view missing) {
    // The load takes the database lock itself, which is why each writer closes the block holding
    // its guard before calling this. The answer is the row as it stands at that moment, so it can
    // already include a later writer's change.
    auto run = TRY(load_merge_handover_run(db, run_id));
    if (!run) return conflict(std::string(missing));
    return std::move(*run);
}

}  // namespace

Result<MergeHandoverRunRecord> reserve_merge_handover_run(Database& db, NewMergeHandoverRun const& r) {
    TRY_VOID(validate_reservation(r));
    // merge_sha, seed_restore_snapshot and last_error are left out of the column list, since a new
    // run has none of them. SQLite keeps 'now' constant within one step, so created_at and
    // updated_at start out equal. The format is fixed-width UTC with milliseconds, so sorting it
    // as text sorts by time.
    static constexpr std::string_view kSql =
        "INSERT INTO merge_handover_runs (run_id, source_session_id, target_session_id, project_path, "
        "project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, source_agent_id, "
        "source_model, source_effort, expected_base_head, artifact_commit_sha, artifact_relative_path, next_goal, "
        "stage, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, 'merge-pending', 'active', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
    {
        // The inner block ends the guard's life before read_back locks again.
        auto guard = TRY(db.lock());
        TRY_VOID(storage::worded_done(
            storage::exec_statement(guard.conn(), kSql, r.run_id, r.source_session_id, r.target_session_id,
                                    r.project_path, r.project_path_key, r.source_worktree_path,
                                    r.source_worktree_key, r.source_branch, r.base_branch, r.source_agent_id,
                                    r.source_model, r.source_effort, r.expected_base_head, r.artifact_commit_sha,
                                    r.artifact_relative_path, r.next_goal),
            "Reserve merge handover run failed"));
    }
    return read_back(db, r.run_id, "Reserved merge handover run could not be loaded afterwards");
}

Result<std::optional<MergeHandoverRunRecord>> load_merge_handover_run(Database& db, std::string_view run_id) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    static std::string const sql = std::string(kRunColumns) + "WHERE run_id = ?1";
    auto guard = TRY(db.lock());
    return storage::worded(storage::query_optional<MergeHandoverRunRecord>(guard.conn(), sql,
                                                                           merge_handover_run_from_row, run_id),
                           "Load merge handover run failed");
}

Result<std::vector<MergeHandoverRunRecord>> load_active_merge_handover_runs(Database& db) {
    // Run id breaks ties between runs created in the same millisecond, which keeps the order
    // stable between calls.
    static std::string const sql =
        std::string(kRunColumns) + "WHERE status = 'active' ORDER BY created_at ASC, run_id ASC";
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare active merge handover query failed", stmt.error()));
    std::vector<MergeHandoverRunRecord> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            // The first step runs the query; a later one reads a row.
            return std::unexpected(db_error(out.empty() ? "Query active merge handovers failed"
                                                        : "Decode active merge handovers failed",
                                            row.error()));
        }
        if (!*row) break;
        auto record = merge_handover_run_from_row(*stmt);
        // One unreadable row fails the whole call; the rows collected so far are dropped rather
        // than returned as a partial list.
        if (!record) return std::unexpected(db_error("Decode active merge handovers failed", record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

// Checks the transition on its arguments, then reads the stored state under the lock to give a
// precise reason for a refusal, and finally updates with the same conditions repeated. Going from
// "merge-pending" (0) to "create-target" (1) needs merge_sha; going from "create-target" (1) to
// "verify-target" (2) must come without one.
Result<MergeHandoverRunRecord> advance_merge_handover_run(Database& db, std::string_view run_id,
                                                          std::string_view expected_stage, std::string_view next_stage,
                                                          std::optional<std::string> const& merge_sha) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    auto const from = TRY(validate_stage(expected_stage));
    auto const to = TRY(validate_stage(next_stage));
    // Rules out skipping, repeating and going back. "completed" is the last index, 7, so nothing
    // can follow it and a finished run fails here.
    if (to != from + 1)
        return invalid(fmt::format("stage transition must advance exactly once ({} -> {})", expected_stage, next_stage));
    bool const leaving_merge = from == 0;
    if (!leaving_merge && merge_sha) return invalid("merge_sha can be attached only when leaving merge-pending");
    if (leaving_merge) {
        if (!merge_sha) return invalid("merge_sha is required after the guarded merge");
        TRY_VOID(validate_git_oid("merge_sha", *merge_sha));
    }
    {
        auto guard = TRY(db.lock());
        auto stored = read_merge_handover_run_stage(guard.conn(), std::string(run_id));
        if (!stored) {
            // The read's error is a variant: NoRow means there is no such run, while the other
            // alternative is a real SQLite failure and keeps its own error.
            if (std::holds_alternative<NoRow>(stored.error()))
                return conflict(fmt::format("Merge handover run not found: {}", run_id));
            return std::unexpected(
                db_error("Load merge handover CAS state failed", std::get<sqlite::Error>(stored.error())));
        }
        auto const& state = *stored;
        // Status is tested before stage, so a failed run is reported as terminal even when its
        // stage still matches.
        if (state.status != "active")
            return conflict(fmt::format("Merge handover run {} is already terminal ({})", run_id, state.status));
        if (state.stage != expected_stage)
            return conflict(fmt::format("Merge handover run {} stage compare-and-swap failed: expected {}, found {}",
                                        run_id, expected_stage, state.stage));
        // Together with the next check this keeps an invariant: merge_sha is unset at
        // "merge-pending" and set at each later stage.
        if (leaving_merge && state.merge_sha)
            return conflict(fmt::format("Merge handover run {} already has a merge identity", run_id));
        if (!leaving_merge && !state.merge_sha)
            return conflict(fmt::format("Merge handover run {} is missing its immutable merge identity", run_id));
        // The UPDATE writes merge_sha on each move, so later moves must pass the stored value
        // back. Binding the argument there would put NULL over the recorded commit, because it is
        // empty on those moves.
        auto const& sha = leaving_merge ? merge_sha : state.merge_sha;
        // Status changes together with the final stage in one statement: "delete-source-branch" to
        // "completed" also ends the run, and it drops out of the active list.
        std::string const status = next_stage == "completed" ? "completed" : "active";
        // Clearing the snapshot here and in fail_merge_handover_run keeps it from outliving
        // "seed-target", the only stage at which one can be saved.
        auto changed = TRY(storage::worded(
            storage::exec_statement(guard.conn(),
                                    "UPDATE merge_handover_runs SET stage = ?3, status = ?4, merge_sha = ?5, "
                                    "seed_restore_snapshot = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                                    "WHERE run_id = ?1 AND status = 'active' AND stage = ?2",
                                    run_id, expected_stage, next_stage, status, sha),
            "Advance merge handover run failed"));
        // Zero rows means that the stage or status no longer matched when the UPDATE ran, despite
        // the read above; the move is then reported as lost rather than done.
        if (changed != 1)
            return conflict(fmt::format("Merge handover run {} lost its {} compare-and-swap", run_id, expected_stage));
    }
    return read_back(db, run_id, "Advanced merge handover run could not be loaded afterwards");
}

// Leaves stage and merge_sha untouched, so the row still shows where the run stopped and what had
// been merged. Nothing is read beforehand, so an unknown run, a different stage and a run already
// ended all give the same compare-and-swap message.
Result<MergeHandoverRunRecord> fail_merge_handover_run(Database& db, std::string_view run_id,
                                                       std::string_view expected_stage, std::string const& error) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    TRY_VOID(validate_stage(expected_stage));
    // validate_stage accepts "completed" as a known name, so it needs its own refusal.
    if (expected_stage == "completed") return invalid("a completed run cannot be failed");
    // A failure must carry a reason: blank text is refused, and so is text above 16384 bytes,
    // which is not shortened to fit.
    TRY_VOID(validate_required("error", error, 16384));
    {
        auto guard = TRY(db.lock());
        auto changed = TRY(storage::worded(
            storage::exec_statement(guard.conn(),
                                    "UPDATE merge_handover_runs SET status = 'failed', last_error = ?3, "
                                    "seed_restore_snapshot = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                                    "WHERE run_id = ?1 AND status = 'active' AND stage = ?2",
                                    run_id, expected_stage, error),
            "Fail merge handover run failed"));
        if (changed != 1)
            return conflict(
                fmt::format("Merge handover run {} lost its {} failure compare-and-swap", run_id, expected_stage));
    }
    return read_back(db, run_id, "Failed merge handover run could not be loaded afterwards");
}

// Reads the run's identity and position first, because the snapshot has to be judged against the
// stored target session and agent, not against values from the caller. Read, validation and update
// share one guard.
Result<MergeHandoverRunRecord> save_merge_handover_seed_restore(Database& db, std::string_view run_id,
                                                                std::optional<std::string> const& snapshot) {
    TRY_VOID(validate_required("run_id", run_id, 128));
    {
        auto guard = TRY(db.lock());
        auto stored = storage::query_optional<std::array<std::string, 4>>(
            guard.conn(),
            "SELECT target_session_id, source_agent_id, stage, status FROM merge_handover_runs WHERE run_id = ?1",
            [](sqlite::Statement const& s) -> sqlite::Result<std::array<std::string, 4>> {
                auto target = TRY(storage::read_text(s, 0));
                auto agent = TRY(storage::read_text(s, 1));
                auto stage = TRY(storage::read_text(s, 2));
                auto status = TRY(storage::read_text(s, 3));
                // The order here must match the structured binding below; all four elements are
                // strings, so a swap would still compile.
                return std::array<std::string, 4>{std::move(target), std::move(agent), std::move(stage),
                                                  std::move(status)};
            },
            run_id);
        if (!stored) return std::unexpected(db_error("Load merge handover seed identity failed", stored.error()));
        // Two layers are unwrapped: the outer result is the query's success, the inner optional
        // says whether the run exists.
        if (!*stored) return conflict(fmt::format("Merge handover run not found: {}", run_id));
        auto const& [target, agent, stage, status] = **stored;
        if (status != "active" || stage != "seed-target")
            return conflict(fmt::format(
                "Merge handover run {} can save seed restoration only while active at seed-target", run_id));
        // Without a snapshot there is nothing to validate, and the update below stores NULL, which
        // clears an earlier one. Saving again at the same stage replaces the previous snapshot.
        if (snapshot) TRY_VOID(validate_seed_restore_snapshot(*snapshot, target, agent));
        auto changed = TRY(storage::worded(
            storage::exec_statement(guard.conn(),
                                    "UPDATE merge_handover_runs SET seed_restore_snapshot = ?2, "
                                    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                                    "WHERE run_id = ?1 AND status = 'active' AND stage = 'seed-target'",
                                    run_id, snapshot),
            "Save merge handover seed restoration failed"));
        // The UPDATE repeats the stage and status conditions, so a snapshot is never written to a
        // run that has moved on or ended.
        if (changed != 1) return conflict(fmt::format("Merge handover run {} lost seed-target ownership", run_id));
    }
    return read_back(db, run_id, "Saved merge handover seed restoration could not be loaded afterwards");
}

}  // namespace ravel
