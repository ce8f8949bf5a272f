// The status-change event of one workspace and its JSON payload, as the
// front end hears it on "project-context-status-changed" (and, for a change
// made by a job, "project-context-job-progress").
#pragma once

#include <optional>
#include <string>

#include "json/json_fwd.h"
#include "project_context/lifecycle.h"

namespace ravel::project_context {

inline constexpr char kStatusChangedEvent[] = "project-context-status-changed";
inline constexpr char kJobProgressEvent[] = "project-context-job-progress";

/// One status change of one workspace.
struct StatusEvent {
    std::string project_key;
    std::string workspace_key;
    std::optional<std::string> job_id;
    std::uint32_t indexed_files = 0;
    std::uint32_t claim_count = 0;
    ProjectContextState state = ProjectContextState::Building;
    BuildStage stage = BuildStage::NotStarted;
    std::optional<ErrorClass> last_error_class;

    /// The event of a changed worker status.
    static StatusEvent from_status(ProjectDescriptor const& descriptor, std::optional<std::string> job_id,
                                   WorkerStatus const& status);
    /// {"projectKey", "workspaceKey", "jobId", "state", "stage", "stageIndex",
    /// "stageCount": 7, "indexedFiles", "claimCount", "lastErrorClass"}.
    Json payload() const;
};

}  // namespace ravel::project_context
