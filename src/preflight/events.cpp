/*
 * Builds the JSON payloads that tell the front end how verification, detection and installs
 * proceed. The keys are camelCase and form the contract with the listeners, so a renamed key must
 * change on both sides. Nested statuses, hits and streams go through the shared JSON writer.
 */
#include "preflight/events.h"

#include "json/json.h"
#include "platform/shell.h"

namespace ravel::preflight {

void emit_verification_started(Shell& app, std::string_view project_id, std::string_view capability_id) {
    Json payload = Json::object();
    payload["projectId"] = std::string(project_id);
    payload["capabilityId"] = std::string(capability_id);
    (void)app.try_emit("preflight:verification_started", payload);
}

void emit_verification_complete(Shell& app, CapabilityStatus const& status) {
    Json payload = Json::object();
    // Both ids are taken from the status and repeated beside it, so a listener can match the event
    // without opening the nested object.
    payload["projectId"] = status.project_id;
    payload["capabilityId"] = status.capability_id;
    payload["status"] = json::write(status);
    (void)app.try_emit("preflight:verification_complete", payload);
}

void emit_all_complete(Shell& app, std::string_view project_id, PreflightStatus const& status) {
    Json payload = Json::object();
    payload["projectId"] = std::string(project_id);
    // Here the status is the project's summary, not that of one capability.
    payload["status"] = json::write(status);
    (void)app.try_emit("preflight:all_complete", payload);
}

void emit_detection_hit(Shell& app, std::string_view project_id, DetectionHit const& hit) {
    Json payload = Json::object();
    payload["projectId"] = std::string(project_id);
    payload["hit"] = json::write(hit);
    (void)app.try_emit("preflight:detection_hit", payload);
}

void emit_installer_progress(Shell& app, std::string_view project_id, std::string_view capability_id,
                             std::string_view line, ProgressStream stream) {
    // Sent once per call, so each reported line becomes an event of its own.
    Json payload = Json::object();
    payload["projectId"] = std::string(project_id);
    payload["capabilityId"] = std::string(capability_id);
    payload["line"] = std::string(line);
    payload["stream"] = json::write(stream);
    (void)app.try_emit("preflight:installer_progress", payload);
}

}  // namespace ravel::preflight
