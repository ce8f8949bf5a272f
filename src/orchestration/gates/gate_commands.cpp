/*
 * Connects four gate commands, by name, to the functions that run or cancel gates; each handler
 * only passes its decoded arguments on and returns the callee's result.
 */
#include "orchestration/gates/gate_commands.h"

#include "app_state/app_state.h"
#include "orchestration/gates/command_gate_cancel.h"
#include "orchestration/gates/command_gate_execution.h"
#include "orchestration/gates/review_gate_execution.h"
#include "shell/command.h"
#include "shell/command_registry.h"

namespace ravel {

// The entries in args must stand in the same order as the handler's parameters, and their quoted
// names are the keys a caller has to send.
void register_orchestration_gate_commands(CommandRegistry& r) {
    namespace orch = ravel::orchestration;
    // Needs the application context only for its task pool.
    add_command(r, "orchestration_execute_command_gate", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<orch::OrchestrationCommandGateInput>("input")),
                [](CommandContext ctx, AppState& state, orch::OrchestrationCommandGateInput const& input) {
                    return orch::orchestration_execute_command_gate(state, ctx.pool, input);
                });
    // The whole context goes along here, not just the pool, because dispatching a private reviewer
    // takes a CommandContext.
    add_command(r, "orchestration_execute_review_gate", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<orch::OrchestrationReviewGateInput>("input")),
                [](CommandContext ctx, AppState& state, orch::OrchestrationReviewGateInput const& input) {
                    return orch::orchestration_execute_review_gate(ctx, state, input);
                });
    // Cancels by execution id, whereas the command below takes a run id and covers that run's
    // command gates.
    add_command(r, "orchestration_cancel_command_gate", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("executionId")),
                [](AppState& state, std::string const& execution_id) {
                    return orch::orchestration_cancel_command_gate(state, execution_id);
                });
    add_command(r, "cancel_orchestration_command_gates_for_run", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return orch::cancel_orchestration_command_gates_for_run(state, run_id);
                });
}

}  // namespace ravel
