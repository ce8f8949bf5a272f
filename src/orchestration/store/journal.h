// The stores beside a run: saved plan definitions with rising versions, the
// run's event journal read in windows and extended by the front end's
// custom events, and artifacts with their "artifact.created" event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// Creates a definition at version 1, or raises an existing one's version
/// by one; answers the row as read back.
Result<OrchestrationDefinition> save_orchestration_definition(
    Database& db, SaveOrchestrationDefinitionInput const& input,
    OrchestrationClock const& clock = system_orchestration_clock());
/// With a project path, that project's definitions and those of no project;
/// most recently saved first, then by name ignoring case.
Result<std::vector<OrchestrationDefinition>> list_orchestration_definitions(
    Database& db, std::optional<std::string> const& project_path);
/// None when no definition has the id.
Result<std::optional<OrchestrationDefinition>> get_orchestration_definition(Database& db, std::string_view id);
/// Whether a definition was deleted.
Result<bool> delete_orchestration_definition(Database& db, std::string_view id);

/// The run's events after a sequence number (0 when absent or not
/// positive), ascending, at most limit (1 to 500, 100 when none).
Result<std::vector<OrchestrationEvent>> list_orchestration_events(Database& db, std::string_view run_id,
                                                                  std::optional<std::int64_t> after_seq,
                                                                  std::optional<std::int64_t> limit);
/// Appends one front-end event of the custom namespace.
Result<OrchestrationEvent> append_orchestration_event(Database& db, AppendOrchestrationEventInput const& input,
                                                      OrchestrationClock const& clock = system_orchestration_clock());

/// Stores an artifact of an existing run and its "artifact.created" event.
Result<std::pair<OrchestrationArtifact, OrchestrationEvent>> save_orchestration_artifact(
    Database& db, SaveOrchestrationArtifactInput const& input,
    OrchestrationClock const& clock = system_orchestration_clock());
/// The run's artifacts, oldest first, then by id.
Result<std::vector<OrchestrationArtifact>> list_orchestration_artifacts(Database& db, std::string_view run_id);

}  // namespace ravel::orchestration
