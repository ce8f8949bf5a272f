/*
 * Stops command gates and brings what is left of them to a recorded end. Control enters through
 * the two functions at the bottom, which fetch the registry from the application state and hand
 * over to the inner functions; these set the cancel flag, start the shutdown and pass its answer
 * to finish_command_gate_cancellation. That function waits for the gate and turns to recovery only
 * when the gate is retained. Recovery works from two sources that must agree, the registry handle
 * and the durable row of the execution id. Errors travel as text, and most layers put their own
 * context in front of the cause.
 */
#include "orchestration/gates/command_gate_cancel.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/gates/command_gate_settlement.h"
#include "orchestration/store/command_executions.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration {

namespace {

// Given as the error when a reserved row is failed. During recovery the absence proof runs before
// the row is reconciled, which is what makes this wording true.
constexpr std::string_view kInterruptedOwner =
    "command execution owner was interrupted after its exact process was proven absent";

// Stops at the first step that fails, so the registry entry is retired only after the process is
// gone and the durable row is terminal. The caller must already hold the gate's cancel lock, the
// run's write fence and the worktree lifecycle guard, because nothing here takes them.
std::expected<void, std::string> recover_retained_command_gate_after_fences(AppState& state,
                                                                           CommandGateRegistry& registry,
                                                                           std::string const& execution_id,
                                                                           CommandGateRunHandle const& handle) {
    if (auto begun = begin_command_gate_shutdown(handle); !begun) return std::unexpected(begun.error());
    if (auto settled = settle_command_gate_process(handle); !settled) return settled;
    // Must come before the durable row is touched, or the row could record an end while the
    // process still runs.
    if (auto proof = prove_command_gate_process_absent(execution_id); !proof) return proof;
    // Checked only now, so the process is shut down and settled even without a database; the gate
    // then stays unretired.
    if (!state.db) return std::unexpected(std::string("Command gate durable proof database is unavailable"));
    if (auto durable = reconcile_retained_command_gate_durable_terminal(*state.db, execution_id, handle); !durable)
        return durable;
    // Comes last so that a failure above leaves the entry in the registry, where a later cancel
    // can find it and try again.
    return retire_retained_command_gate_exact(registry, execution_id, handle);
}

}  // namespace

// Has three outcomes: an error, an empty optional when no row has the id, and the row itself.
// Callers must test both levels before they use the proof.
std::expected<std::optional<CommandGateDurableExecutionProof>, std::string> load_command_gate_durable_execution_proof(
    Database& db, std::string const& execution_id) {
    auto guard = db.lock();
    if (!guard) return std::unexpected(std::string("Command gate durable proof database is unavailable"));
    // Wrapped in a lambda so that each early return on a statement error gets the same prefix
    // below.
    auto read = [&]() -> std::expected<std::optional<CommandGateDurableExecutionProof>, std::string> {
        auto stmt = guard->conn().prepare(
            "SELECT request_hash, run_id, step_id, attempt, status, result_json, error_message, completed_at "
            "FROM orchestration_command_executions WHERE execution_id = ?1");
        if (!stmt) return std::unexpected(stmt.error().message);
        if (auto bound = stmt->bind(1, execution_id); !bound) return std::unexpected(bound.error().message);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) return std::optional<CommandGateDurableExecutionProof>();
        CommandGateDurableExecutionProof p;
        p.request_hash = stmt->column_text(0);
        p.run_id = stmt->column_text(1);
        p.step_id = stmt->column_text(2);
        p.attempt = stmt->column_int64(3);
        p.status = stmt->column_text(4);
        // The column numbers follow the order of the SELECT list. These three stay optional, so
        // the terminal proof can tell a missing value from an empty one.
        p.result_json = stmt->column_optional_text(5);
        p.error_message = stmt->column_optional_text(6);
        p.completed_at = stmt->column_optional_int64(7);
        return std::optional(std::move(p));
    };
    auto proof = read();
    if (!proof) return std::unexpected(fmt::format("Cannot read exact durable command gate proof: {}", proof.error()));
    return proof;
}

// The row is looked up by execution id alone, so this check ties it to the handle. All three parts
// must match: a row of run-1/build/2 is refused for a handle owned by run-1/build/1, since the
// attempt differs.
std::expected<void, std::string> validate_command_gate_durable_owner(std::optional<CommandGateOwner> const& owner,
                                                                     CommandGateDurableExecutionProof const& proof) {
    if (!owner)
        return std::unexpected(std::string("A durable command execution cannot be retired by an ownerless registry handle"));
    if (proof.run_id != owner->run_id || proof.step_id != owner->step_id || proof.attempt != owner->attempt)
        return std::unexpected(fmt::format(
            "Durable command execution owner {}/{}/{} does not match retained registry owner {}/{}/{}", proof.run_id,
            proof.step_id, proof.attempt, owner->run_id, owner->step_id, owner->attempt));
    return {};
}

// The timestamp is tested before the status. A reserved row without one is therefore reported as
// "remains reserved without a completion timestamp", and the reserved message below is reached
// only when a timestamp is present.
std::expected<void, std::string> prove_command_gate_durable_terminal(CommandGateDurableExecutionProof const& proof) {
    if (!proof.completed_at)
        return std::unexpected(
            fmt::format("Durable command execution remains {} without a completion timestamp", proof.status));
    if (proof.status == "reserved") return std::unexpected(std::string("Durable command execution is still reserved"));
    if (proof.status == "completed") {
        if (!proof.result_json)
            return std::unexpected(std::string("Completed durable command execution has no result payload"));
        // Tests only that the payload is JSON, not that it has the fields of a gate result: "{}"
        // passes.
        if (auto parsed = parse_json(*proof.result_json); !parsed)
            return std::unexpected(fmt::format("Completed command result is invalid: {}", parsed.error().message));
        return {};
    }
    if (proof.status == "failed") {
        // An error made of blanks counts as no error, so a failed row must give a readable reason.
        if (proof.error_message && !trim(*proof.error_message).empty()) return {};
        return std::unexpected(std::string("Failed durable command execution has no terminal error"));
    }
    return std::unexpected(fmt::format("Durable command execution has unsupported status {}", proof.status));
}

// Reads the row, fails it if it is still reserved, then reads it again and judges the second copy.
// Rows that are already completed or failed are not written, only proven.
std::expected<void, std::string> reconcile_retained_command_gate_durable_terminal(Database& db,
                                                                                 std::string const& execution_id,
                                                                                 CommandGateRunHandle const& handle) {
    auto loaded = load_command_gate_durable_execution_proof(db, execution_id);
    if (!loaded) return std::unexpected(loaded.error());
    // Without a row there is no durable execution to finish, so the gate can be retired on the
    // process proof alone.
    if (!*loaded) return {};
    // Comes before the write, so a row that belongs to another owner is not failed by mistake.
    if (auto owned = validate_command_gate_durable_owner(handle->owner(), **loaded); !owned) return owned;
    if ((*loaded)->status == "reserved") {
        auto failed = fail_interrupted_orchestration_command_execution_exact(db, (*loaded)->request_hash, execution_id,
                                                                             kInterruptedOwner);
        if (!failed)
            return std::unexpected(
                fmt::format("Cannot terminalize exact retained command execution: {}", failed.error().message()));
    }
    // The proof rests on what is stored now, not on the update's own report. A row missing at this
    // point is an error, unlike at the first read, because it was there a moment ago.
    auto again = load_command_gate_durable_execution_proof(db, execution_id);
    if (!again) return std::unexpected(again.error());
    if (!*again) return std::unexpected(std::string("Durable command execution disappeared before terminal proof"));
    if (auto owned = validate_command_gate_durable_owner(handle->owner(), **again); !owned) return owned;
    return prove_command_gate_durable_terminal(**again);
}

// The cancel lock lets one caller at a time recover a gate; a second caller that waited for it
// finds the gate retired and succeeds without repeating the work.
std::expected<void, std::string> recover_retained_command_gate(AppState& state, CommandGateRegistry& registry,
                                                               std::string const& execution_id,
                                                               CommandGateRunHandle const& handle) {
    std::lock_guard cancel_lock(handle->cancel_lock);
    if (handle->is_retired()) return {};
    // A gate that is not retained still has its executing task, which has to settle it.
    if (!handle->is_retained())
        return std::unexpected(fmt::format("Command gate {} still has a live execution owner", execution_id));
    if (!handle->owner())
        return std::unexpected(
            fmt::format("Command gate {} has no exact durable owner for in-process recovery", execution_id));
    auto fence = state.orchestration_effect_lifecycle_fence(handle->owner()->run_id);
    if (!fence) return std::unexpected(fence.error());
    // Takes the write side, so it waits until executions of the same run have released their read
    // guards. The fence comes before the lifecycle guard, as in
    // orchestration_execute_command_gate; the opposite order could deadlock with it.
    FairRwLock::WriteGuard write = FairRwLock::write_owned(*fence);
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    auto recovered = recover_retained_command_gate_after_fences(state, registry, execution_id, handle);
    // Only a failure of the recovery steps replaces the handle's stored error. Failing to get the
    // fence or the lifecycle guard returns earlier and leaves that error as it was.
    if (!recovered)
        handle->replace_settlement_error(fmt::format(
            "Command gate {} remains retained after in-process recovery failed: {}", execution_id, recovered.error()));
    return recovered;
}

// Takes the result of the shutdown start as begun instead of failing on it at once, so the gate is
// waited for even when the start failed.
std::expected<void, std::string> finish_command_gate_cancellation(
    std::expected<std::optional<std::uint32_t>, std::string> const& begun, AppState& state,
    CommandGateRegistry& registry, std::string const& execution_id, CommandGateRunHandle const& handle) {
    auto settled = handle->wait_settled_or_error();
    // Settling alone is not success: a failed shutdown start or a recorded settlement error still
    // makes the cancellation fail.
    if (settled) {
        if (!begun) return std::unexpected(begun.error());
        if (auto error = handle->settlement_error())
            return std::unexpected(
                fmt::format("Command gate {} failed while settling cancellation: {}", execution_id, *error));
        return {};
    }
    std::string const recorded = settled.error();
    if (!handle->is_retained())
        return std::unexpected(fmt::format("Command gate {} requires recovery before cancellation can settle: {}",
                                           execution_id, recorded));
    auto recovered = recover_retained_command_gate(state, registry, execution_id, handle);
    // An error in begun is dropped here, because the recovery either started the shutdown again
    // itself or found the gate already retired.
    if (recovered) return {};
    return std::unexpected(fmt::format(
        "Command gate {} requires recovery before cancellation can settle: {}; in-process recovery failed: {}{}",
        execution_id, recorded, recovered.error(), begun ? std::string() : "; " + begun.error()));
}

// Works in three passes over one list of gates: set the flags, start the shutdowns, wait. With
// three gates, all three are told to stop before the first is waited for, so their stopping times
// overlap. A run without gates gives 0, not an error.
std::expected<std::uint64_t, std::string> cancel_command_gates_for_run_inner_with_authority(
    std::string const& run_id, AppState& state, CommandGateRegistry& registry) {
    std::string const run(trim(run_id));
    if (run.empty()) return std::unexpected(std::string("Command gate runId cannot be empty"));
    auto gates = registry.gates_of_run(run);
    for (auto& [id, handle] : gates) handle->cancel();
    // Kept parallel to gates: begun[i] is the shutdown answer for gates[i].
    std::vector<std::expected<std::optional<std::uint32_t>, std::string>> begun;
    begun.reserve(gates.size());
    for (auto& [id, handle] : gates) begun.push_back(begin_command_gate_shutdown(handle));
    // Failures are collected rather than returned at once, so one bad gate does not keep the
    // others from being waited for or recovered.
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < gates.size(); ++i)
        if (auto done = finish_command_gate_cancellation(begun[i], state, registry, gates[i].first, gates[i].second);
            !done)
            failures.push_back(fmt::format("{}: {}", gates[i].first, done.error()));
    if (!failures.empty()) {
        // Sorting makes the message independent of the registry's order and puts equal texts side
        // by side, which unique needs.
        std::sort(failures.begin(), failures.end());
        failures.erase(std::unique(failures.begin(), failures.end()), failures.end());
        return std::unexpected(fmt::format("One or more command gates failed to settle: {}", join(failures, "; ")));
    }
    return gates.size();
}

// An id of the wrong form is an error, while a well-formed id that the registry does not know
// gives false.
std::expected<bool, std::string> cancel_command_gate_inner_with_authority(std::string const& execution_id,
                                                                         AppState& state,
                                                                         CommandGateRegistry& registry) {
    auto id = command_gate_execution_id(execution_id);
    if (!id) return std::unexpected(id.error());
    CommandGateRunHandle handle = registry.find(*id);
    if (!handle) return false;
    handle->cancel();
    auto begun = begin_command_gate_shutdown(handle);
    if (auto done = finish_command_gate_cancellation(begun, state, registry, *id, handle); !done)
        return std::unexpected(done.error());
    return true;
}

// A failed registry lookup returns before any gate is touched.
std::expected<std::uint64_t, std::string> cancel_orchestration_command_gates_for_run(AppState& state,
                                                                                     std::string const& run_id) {
    auto registry = command_gate_registry(state);
    if (!registry) return std::unexpected(registry.error());
    return cancel_command_gates_for_run_inner_with_authority(run_id, state, **registry);
}

std::expected<bool, std::string> orchestration_cancel_command_gate(AppState& state, std::string const& execution_id) {
    auto registry = command_gate_registry(state);
    if (!registry) return std::unexpected(registry.error());
    return cancel_command_gate_inner_with_authority(execution_id, state, **registry);
}

}  // namespace ravel::orchestration
