// A build's status, its cancellation, and the stop of a closing session's
// builds. A build counts as stopped only when its process group is gone and
// its ledger record released; otherwise the run stays running, marked
// "Shutdown blocked", with its registration kept for a retry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project_tools/build_runs.h"

namespace ravel {

class Shell;

namespace agents {
class ProcessRegistrar;
}

/// What build_status answers.
struct BuildStatusDto {
    std::string status;
    std::string phase;
    std::string last_line;
    std::uint64_t elapsed_ms = 0;
    std::optional<int> exit_code;
    std::optional<std::string> artifact_path;
    std::vector<std::string> recent_log;
};

/// A run to stop, taken under the registry lock so that stopping runs
/// without it.
struct BuildShutdownTarget {
    std::string entry_id;
    std::optional<pid_tracker::ProcessRegistration> registration;
    std::shared_ptr<agents::ContainedProcessTree> containment;
};

/// (entry id, session id) of each run stopped and finished.
using StoppedBuilds = std::vector<std::pair<std::string, std::string>>;

/// The entry's run as the panel shows it; nothing for an unknown entry.
std::optional<BuildStatusDto> build_status(AppState& state, std::string const& entry_id);

/// Stops the entry's running build and announces its end with one
/// "build-complete"; an unknown or ended entry is left alone.
std::expected<void, std::string> cancel_build(Shell& app, AppState& state, agents::ProcessRegistrar& ledger,
                                              std::string const& entry_id);

/// Stops every running build of the session (only those inside the worktree
/// when one is given) with proof; the joined failures otherwise.
std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state, std::string const& session_id,
                                                                      std::optional<std::string> const& worktree);
/// The same through the given ledger.
std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state,
                                                                      agents::ProcessRegistrar& ledger,
                                                                      std::string const& session_id,
                                                                      std::optional<std::string> const& worktree);

/// True for a running build of the session whose working folder lies inside
/// the worktree (any folder when none is given); both canonicalised.
bool select_builds_for_session_worktree(std::string const& session_id, std::optional<std::string> const& worktree,
                                        BuildRun const& run);

/// Stops the targets one after another; the stopped runs, or every failure
/// joined by "\n" (each also recorded on its run).
std::expected<StoppedBuilds, std::string> shutdown_build_targets(AppState& state, agents::ProcessRegistrar& ledger,
                                                                 std::vector<BuildShutdownTarget> const& targets);

/// KILL to the contained tree, then the ledger's verified TERM, grace, KILL
/// and release, then the absence proof when the release could not tell.
std::expected<void, std::string> shutdown_build_group(agents::ProcessRegistrar& ledger,
                                                      agents::ContainedProcessTree const& containment,
                                                      pid_tracker::ProcessRegistration const& registration);

/// Up to 80 exit settlements 25 ms apart until the ledger confirms the group gone.
std::expected<void, std::string> prove_registration_absent(agents::ProcessRegistrar& ledger,
                                                           pid_tracker::ProcessRegistration const& registration);

/// Ends the run of that registration as cancelled; its session id, or
/// nothing when the run was not changed. Called with the registry locked.
std::optional<std::string> finish_cancelled_run(BuildRunMap& runs, std::string const& entry_id,
                                                std::string const& record_id);

/// Marks the run of that registration (or of none) "Shutdown blocked" with
/// the message, keeping it running. Called with the registry locked.
void record_shutdown_error(BuildRunMap& runs, std::string const& entry_id, std::optional<std::string> const& record_id,
                           std::string const& message);

}  // namespace ravel
