/*
 * Copies a worker's status together with its workspace keys into a StatusEvent, then writes that
 * event as a JSON object. Absent values become null, so the set of keys stays the same.
 */
#include "project_context/status_events.h"

#include "json/json.h"

namespace ravel::project_context {

StatusEvent StatusEvent::from_status(ProjectDescriptor const& descriptor, std::optional<std::string> job_id,
                                     WorkerStatus const& status) {
    // The values are matched to the fields by position, so they must keep the declaration order of
    // StatusEvent.
    return StatusEvent{descriptor.project_key, descriptor.workspace_key, std::move(job_id), status.indexed_files,
                       status.claim_count,     status.state,             status.stage,      status.last_error_class};
}

Json StatusEvent::payload() const {
    Json out = Json::object();
    out["projectKey"] = project_key;
    out["workspaceKey"] = workspace_key;
    out["jobId"] = job_id ? Json(*job_id) : Json(nullptr);
    out["state"] = std::string(project_context_state_text(state));
    out["stage"] = std::string(build_stage_text(stage));
    // Sent as the enumerator's number: reordering BuildStage changes this value even where the
    // stage text stays the same.
    out["stageIndex"] = static_cast<int>(stage);
    out["stageCount"] = 7;
    out["indexedFiles"] = indexed_files;
    out["claimCount"] = claim_count;
    out["lastErrorClass"] =
        last_error_class ? Json(std::string(error_class_text(*last_error_class))) : Json(nullptr);
    return out;
}

}  // namespace ravel::project_context
