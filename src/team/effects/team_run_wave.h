// The gate in front of every wave of a Team run: every member idle, the
// checkout at the run's durable checkpoint, every uncommitted change
// explained by finished earlier work (then committed as the next checkpoint
// through the guarded git write frame), or, in a scans-only run, kept out of
// the work still to come.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "git/git_operation.h"

namespace ravel {

struct CommandContext;
class AppState;
class TaskPool;

namespace team {
struct TeamSnapshot;
}

namespace team_effects {

/// Success when the wave may start, after its new base has been recorded.
std::expected<void, std::string> admit_team_wave(CommandContext const& app, std::string const& run_id,
                                                 std::uint64_t wave);

/// The dirty entries (sorted, unique) the wave cannot accept: in a normal run
/// those outside every finished earlier task's globs, in a scans-only run
/// those inside the globs of the work still to come. A rename "old -> new"
/// counts as covered when either side is.
std::vector<std::string> unexplained_wave_dirty_paths(team::TeamSnapshot const& snapshot, std::uint64_t wave,
                                                      std::vector<std::string> const& dirty, bool scans_only);

/// Commits every change of the checkout as one Team checkpoint under the
/// worktree lifecycle lock and the supervised-integration guard. Blocking.
std::expected<git::GitOpResult, git::GitOpError> commit_team_checkpoint(AppState& state, TaskPool& pool,
                                                                         std::string const& workspace_path,
                                                                         std::string const& message);

}  // namespace team_effects
}  // namespace ravel
