// Agent turn events as project context learns from them: which files a
// turn read, edited or wrote, which plans and verification commands it
// produced and how it ended; and the bookkeeping of verification commands
// waiting for their result.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/normalized_event.h"
#include "app_state/pending_verifications.h"
#include "project_context/session_runtime.h"
#include "project_context/verification_capture.h"

namespace ravel {
class ProjectContextHook;
class TaskPool;
}  // namespace ravel

namespace ravel::project_context {

/// Appends a tool input's candidate path, trimmed, unless it is blank or
/// already listed.
void tool_input_paths(std::vector<std::string>& paths, std::string const& candidate);

/// Turns one event of a session into project-context turn events (tool
/// starts, tool results, turn ends, process exits, interrupt results; other
/// kinds give none) and keeps the pending verifications of the session
/// current. A finished verification command whose workspace is provably
/// unchanged starts a checkout capture on the pool (none without a pool),
/// settled within capture_limit. Returns how many turn events were recorded.
std::size_t note_turn_event_with_scope(std::shared_ptr<ProjectContextHook> const& manager,
                                       PendingVerifications& pending, agents::NormalizedEvent const& event,
                                       std::optional<ProjectDescriptor> const& descriptor, TaskPool* pool,
                                       std::chrono::milliseconds capture_limit = kVerificationCaptureLimit);

}  // namespace ravel::project_context
