// The merge handover run record: one durable handover of an agent's work
// (merge into the base branch, target takes over, source wound down), its
// reservation, the validators every store method applies first, and the
// mapping of a merge_handover_runs row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"
#include "storage/sqlite.h"

namespace ravel {

/// One run as stored and answered.
struct MergeHandoverRunRecord {
    std::string run_id;
    std::string source_session_id;
    std::string target_session_id;
    std::string project_path;
    std::string project_path_key;
    std::string source_worktree_path;
    std::string source_worktree_key;
    std::string source_branch;
    std::string base_branch;
    std::string source_agent_id;
    std::optional<std::string> source_model;
    std::optional<std::string> source_effort;
    std::string expected_base_head;
    std::string artifact_commit_sha;
    std::string artifact_relative_path;
    std::optional<std::string> merge_sha;
    std::optional<std::string> next_goal;
    std::string stage;
    std::string status;
    std::optional<std::string> seed_restore_snapshot;
    std::optional<std::string> last_error;
    std::string created_at;
    std::string updated_at;
};

/// The reservation of a new run (it starts at "merge-pending", "active").
struct NewMergeHandoverRun {
    std::string run_id;
    std::string source_session_id;
    std::string target_session_id;
    std::string project_path;
    std::string project_path_key;
    std::string source_worktree_path;
    std::string source_worktree_key;
    std::string source_branch;
    std::string base_branch;
    std::string source_agent_id;
    std::optional<std::string> source_model;
    std::optional<std::string> source_effort;
    std::string expected_base_head;
    std::string artifact_commit_sha;
    std::string artifact_relative_path;
    std::optional<std::string> next_goal;
};

/// "Invalid merge handover run: {message}" as a storage error.
AppError invalid_merge_handover_run(std::string_view message);
Result<void> validate_required(std::string_view label, std::string_view value, std::size_t limit);
Result<void> validate_git_oid(std::string_view label, std::string_view value);
/// The stage's position in the fixed order.
Result<std::size_t> validate_stage(std::string_view stage);
Result<void> validate_artifact_path(std::string_view path);
Result<void> validate_reservation(NewMergeHandoverRun const& run);
Result<void> validate_seed_restore_snapshot(std::string_view snapshot, std::string_view target_session_id,
                                            std::string_view source_agent_id);

/// Reads the 23 columns (run_id … updated_at) of a row; validates nothing.
sqlite::Result<MergeHandoverRunRecord> merge_handover_run_from_row(sqlite::Statement const& row);

class Database;

/// Creates a run at "merge-pending", "active" from a valid reservation and
/// reads it back. Fails with "Reserve merge handover run failed: {}" when the
/// ledger refuses it (duplicate run, reused target, second active run).
Result<MergeHandoverRunRecord> reserve_merge_handover_run(Database& db, NewMergeHandoverRun const& run);
/// The run of run_id, or none.
Result<std::optional<MergeHandoverRunRecord>> load_merge_handover_run(Database& db, std::string_view run_id);
/// The active runs by creation time, then run id.
Result<std::vector<MergeHandoverRunRecord>> load_active_merge_handover_runs(Database& db);
/// Moves an active run from expected_stage to the next stage by
/// compare-and-swap; leaving "merge-pending" attaches merge_sha, which no
/// other move may carry. Clears the seed-restore snapshot.
Result<MergeHandoverRunRecord> advance_merge_handover_run(Database& db, std::string_view run_id,
                                                          std::string_view expected_stage, std::string_view next_stage,
                                                          std::optional<std::string> const& merge_sha);
/// Ends an active run at expected_stage with status "failed" and the error.
Result<MergeHandoverRunRecord> fail_merge_handover_run(Database& db, std::string_view run_id,
                                                       std::string_view expected_stage, std::string const& error);
/// Sets (or, with none, clears) the seed-restore snapshot of a run active at
/// "seed-target".
Result<MergeHandoverRunRecord> save_merge_handover_seed_restore(Database& db, std::string_view run_id,
                                                                std::optional<std::string> const& snapshot);

}  // namespace ravel

namespace ravel::json {
template <>
struct RecordSpec<MergeHandoverRunRecord> {
    using R = MergeHandoverRunRecord;
    static constexpr std::string_view name = "MergeHandoverRunRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::run_id>("runId"),
        required<&R::source_session_id>("sourceSessionId"),
        required<&R::target_session_id>("targetSessionId"),
        required<&R::project_path>("projectPath"),
        required<&R::project_path_key>("projectPathKey"),
        required<&R::source_worktree_path>("sourceWorktreePath"),
        required<&R::source_worktree_key>("sourceWorktreeKey"),
        required<&R::source_branch>("sourceBranch"),
        required<&R::base_branch>("baseBranch"),
        required<&R::source_agent_id>("sourceAgentId"),
        optional<&R::source_model>("sourceModel"),
        optional<&R::source_effort>("sourceEffort"),
        required<&R::expected_base_head>("expectedBaseHead"),
        required<&R::artifact_commit_sha>("artifactCommitSha"),
        required<&R::artifact_relative_path>("artifactRelativePath"),
        optional<&R::merge_sha>("mergeSha"),
        optional<&R::next_goal>("nextGoal"),
        required<&R::stage>("stage"),
        required<&R::status>("status"),
        optional<&R::seed_restore_snapshot>("seedRestoreSnapshot"),
        optional<&R::last_error>("lastError"),
        required<&R::created_at>("createdAt"),
        required<&R::updated_at>("updatedAt"),
    };
};
}  // namespace ravel::json
