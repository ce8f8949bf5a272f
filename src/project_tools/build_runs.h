// The build and run commands of the run-and-build panel as AppState keeps
// them (build_runs: entry id → the entry's current run): the run record, the
// four operations that change it under the registry lock, the activity
// signal to project context, and the check disk clean-up asks before it
// reclaims a checkout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "process/ownership_ledger.h"

namespace ravel {

class AppState;

namespace agents {
class ContainedProcessTree;
}

/// Where a run stands.
enum class BuildRunStatus { Running, Success, Failed };
/// "running", "success" or "failed".
std::string_view build_run_status_text(BuildRunStatus status);

/// One run of an entry; created only by begin_run.
struct BuildRun {
    std::string session_id;
    std::string working_dir;  ///< as given to the start
    std::string phase = "Building";
    std::string last_line;
    std::deque<std::string> recent_log;           ///< at most 200 lines, oldest first
    std::vector<std::string> artifact_candidates;  ///< at most 16, first seen first
    std::optional<std::string> artifact_path;
    std::optional<pid_tracker::ProcessRegistration> registration;
    std::optional<std::string> shutdown_error;
    std::optional<int> exit_code;
    std::optional<std::uint32_t> process_group_id;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
    /// The in-memory authority to kill the run's group; the run task holds the other reference.
    std::shared_ptr<agents::ContainedProcessTree> containment;
    BuildRunStatus status = BuildRunStatus::Running;
    /// Stops (a cancel, a session's close) now stopping the group: while one
    /// is under way it settles the run, not the run's own task.
    int stops_under_way = 0;

    /// Records one output line or status message: last line, phase, log
    /// tail and artifact candidates.
    void push_line(std::string_view line);
    /// Whole milliseconds since the start.
    std::uint64_t elapsed_ms() const;
};

/// The registry's map (guarded by AppState::build_runs).
using BuildRunMap = std::unordered_map<std::string, std::shared_ptr<BuildRun>>;

/// The log tail's length.
inline constexpr std::size_t kBuildLogLines = 200;

/// Puts a fresh run in place; false while the entry's run is still running.
bool begin_run(BuildRunMap& runs, std::string const& entry_id, std::string const& session_id,
               std::string const& working_dir);
/// Publishes the started group on the entry's run (once per run); false when
/// the run ended or was published already.
bool attach_process(BuildRunMap& runs, std::string const& entry_id, pid_tracker::ProcessRegistration registration,
                    std::shared_ptr<agents::ContainedProcessTree> containment);
/// Ends the entry's run when it is running and belongs to the caller (its
/// registration has record_id, or it has none and no record id is given),
/// and no stop is settling it.
bool finish_run(BuildRunMap& runs, std::string const& entry_id, std::optional<std::string> const& record_id,
                std::optional<int> exit_code, std::optional<std::string> artifact_path);
/// True when the run belongs to the holder of record_id (see finish_run).
bool run_belongs_to(BuildRun const& run, std::optional<std::string> const& record_id);

/// The "build-progress" payload of a run.
Json build_progress_payload(std::string const& entry_id, BuildRun const& run);
/// The "build-complete" payload.
Json build_complete_payload(std::string const& session_id, std::string const& entry_id, bool success,
                            std::optional<int> exit_code, std::optional<std::string> const& artifact_path);

/// Tells project context's resource governor of build activity
/// ("build_start", "build_end").
void note_build_activity(AppState& state, std::string_view signal);

/// Fails when a running build could still write the checkout: one of the
/// session, or one whose folder and the checkout contain each other. Fails
/// closed when a running build's folder cannot be resolved.
std::expected<void, std::string> reject_workspace_build_writers(AppState& state, std::string const& session_id,
                                                                std::string const& checkout_path);

/// Refuses ("A running build can still write this checkout: {}") while a
/// recorded build belongs to the session or runs at, above or inside the
/// checkout; a build whose directory cannot be resolved refuses too. Stops
/// nothing.
std::expected<void, std::string> reject_workspace_build_writers(AppState& state, std::string const& session_id,
                                                                std::string const& checkout);

}  // namespace ravel
