// The merge handover run commands: a run is reserved with the canonical
// identities of its base checkout and source worktree, then moved forward one
// stage at a time, failed, or given its seed-restoration snapshot. The
// storage validates and serialises every change; these answer its text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/merge_handover_runs.h"

namespace ravel {
class CommandRegistry;
class Database;
}  // namespace ravel

namespace ravel::merge_integration {

/// The canonical absolute path of an existing directory: "The {label} cannot
/// be resolved exactly: {}" or "The {label} is not a directory".
std::expected<std::string, std::string> canonical_directory_identity(std::string_view path, std::string_view label);

/// Resolves the two identities (project and source worktree keys of run are
/// ignored and replaced), then reserves the run.
std::expected<MergeHandoverRunRecord, std::string> reserve_merge_handover_run_command(Database* db,
                                                                                      NewMergeHandoverRun run);
std::expected<std::vector<MergeHandoverRunRecord>, std::string> load_active_merge_handover_runs_command(Database* db);
std::expected<MergeHandoverRunRecord, std::string> advance_merge_handover_run_command(
    Database* db, std::string const& run_id, std::string const& expected_stage, std::string const& next_stage,
    std::optional<std::string> const& merge_sha);
std::expected<MergeHandoverRunRecord, std::string> fail_merge_handover_run_command(Database* db,
                                                                                   std::string const& run_id,
                                                                                   std::string const& expected_stage,
                                                                                   std::string const& error);
std::expected<MergeHandoverRunRecord, std::string> save_merge_handover_seed_restore_command(
    Database* db, std::string const& run_id, std::optional<std::string> const& snapshot);

/// Registers the reserve, list, advance, fail and seed-restore commands (the
/// single-run load is registered with the handover store's commands).
void register_merge_handover_commands(CommandRegistry& registry);

}  // namespace ravel::merge_integration
