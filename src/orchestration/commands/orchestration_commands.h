// The orchestration commands. Those here only decode, call the run store and
// encode: run start and queries, the event journal and artifacts, and plan
// definitions; the lifecycle, step, approval, merge and budget families live
// in their own files. Every event a store call appended is sent to the front end as
// "orchestration-run-event" after the call, in ascending seq. The commands
// here run synchronously on the lane, but for the run start: its plan
// validation and first rows take the time the plan's size asks, so it runs as
// a pool task of its own.
#pragma once

#include <vector>

#include "orchestration/records.h"

namespace ravel {

class CommandRegistry;
class Shell;

namespace commands::orchestration {

/// Sends one stored event as "orchestration-run-event"; a failed emission is
/// only logged: "[orchestration {}] emit seq {} failed: {}".
void emit_event(Shell& shell, ravel::orchestration::OrchestrationEvent const& event);
/// emit_event for each event, in order.
void emit_events(Shell& shell, std::vector<ravel::orchestration::OrchestrationEvent> const& events);

}  // namespace commands::orchestration

/// Adds every orchestration command.
void register_orchestration_commands(CommandRegistry& registry);

namespace commands::orchestration {
// The command families, each registered by its own file.
void register_run_lifecycle_commands(CommandRegistry& registry);
void register_step_commands(CommandRegistry& registry);
void register_approval_commands(CommandRegistry& registry);
void register_merge_commands(CommandRegistry& registry);
void register_budget_commands(CommandRegistry& registry);
void register_stale_recovery_commands(CommandRegistry& registry);
}  // namespace commands::orchestration

}  // namespace ravel
