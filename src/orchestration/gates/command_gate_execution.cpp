/*
 * Takes one command gate from its request to a recorded outcome. The gate is entered in the
 * registry, its folder and commit are checked, and the run's read fence and the worktree lifecycle
 * guard are taken before the store is asked for a durable reservation. A refusal or a replayed
 * result ends there without running the command. A reserved request is checked again and run, and
 * once the process is proven absent its row is failed or completed under the lifecycle guard. The
 * registry entry is retired after that, so returns that leave the row reserved also leave the
 * entry unretired.
 */
#include "orchestration/gates/command_gate_execution.h"

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_read.h"
#include "json/record.h"
#include "orchestration/gates/command_gate_run.h"
#include "orchestration/gates/command_gate_settlement.h"
#include "orchestration/store/command_executions.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::json {
// The quoted names are the keys of the JSON input, so changing one changes which requests are
// accepted. Only executionId may be left out; the execution passes it to command_gate_execution_id
// either way.
template <>
struct RecordSpec<ravel::orchestration::OrchestrationCommandGateInput> {
    using T = ravel::orchestration::OrchestrationCommandGateInput;
    static constexpr std::string_view name = "OrchestrationCommandGateInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::attempt>("attempt"),
        required<&T::gate_id>("gateId"),
        required<&T::snapshot_sha>("snapshotSha"),
        required<&T::approval_id>("approvalId"),
        required<&T::project_path>("projectPath"),
        required<&T::command>("command"),
        required<&T::timeout_ms>("timeoutMs"),
        optional<&T::execution_id>("executionId"),
    };
};
}  // namespace ravel::json

namespace ravel::orchestration {

namespace {

using Lifecycle = std::unique_ptr<worktree::WorktreeLifecycleGuard>;


}  // namespace

// Resolves symbolic links once, so the later checks and the command use the same real folder even
// if a link in the given path is changed meanwhile. A path that does not exist fails here too. The
// trim only tests for blanks; the path itself is resolved as given.
std::expected<std::string, std::string> validate_command_gate_cwd(std::string const& project_path) {
    if (trim(project_path).empty()) return std::unexpected(std::string("Project path cannot be empty"));
    std::error_code ec;
    std::filesystem::path const resolved = std::filesystem::canonical(project_path, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Cannot resolve command gate project path '{}': {}", project_path, os_error_text(ec)));
    // With the error code overload, a folder whose status cannot be read also counts as not a
    // directory.
    if (!std::filesystem::is_directory(resolved, ec))
        return std::unexpected(fmt::format("Command gate project path is not a directory: {}", resolved.string()));
    return utf8_lossy(resolved.string());
}

// Succeeds only if the folder lies in a worktree, HEAD is exactly the approved commit and nothing
// is changed. It describes a single moment, so the execution calls it before the locks, again
// under them, and once more after the command.
std::expected<void, std::string> validate_command_gate_snapshot(std::string const& cwd,
                                                                std::string const& snapshot_sha) {
    if (trim(snapshot_sha).empty()) return std::unexpected(std::string("Command gate snapshotSha cannot be empty"));
    // The three reads run side by side; their answers are judged in order.
    auto const a = std::launch::async;
    // git answers a folder that is no repository with status 128, "fatal:
    // not a git repository", and a HEAD with no commit yet with status 128,
    // "unknown revision".
    auto inside_run = std::async(a, [&] {
        // Replacement refs are ignored in all three reads, so git answers for the real objects and
        // not for substitutes set up in the repository.
        return git::read_git(cwd, {"--no-replace-objects", "rev-parse", "--is-inside-work-tree"},
                             {.answers = {{128, "not a git repository"}}});
    });
    auto head_run = std::async(a, [&] {
        return git::read_git(cwd, {"--no-replace-objects", "rev-parse", "HEAD"},
                             {.answers = {{128, "unknown revision"}}});
    });
    auto status_run = std::async(a, [&] {
        // Porcelain output has one entry for each change, so empty output means no changes.
        // Untracked files count as changes here, ignored ones do not.
        return git::read_git_output(cwd, {"--no-replace-objects", "status", "--porcelain", "--untracked-files=normal"});
    });
    // An early return below still waits for the other reads, because the destructor of a future
    // from std::async blocks until its task ends. That keeps the captured cwd reference valid.
    auto inside = inside_run.get();
    if (!inside) return std::unexpected(fmt::format("Cannot check the command gate cwd: {}", inside.error().message()));
    // The listed status 128 arrives as an exit code rather than an error. The text is tested as
    // well, because inside a .git folder git exits with 0 but prints "false".
    if (inside->code != 0 || inside->text() != "true")
        return std::unexpected(fmt::format("Command gate cwd is not a Git worktree: {}", cwd));
    auto head = head_run.get();
    if (!head) return std::unexpected(fmt::format("Cannot resolve command gate HEAD in {}: {}", cwd, head.error().message()));
    if (head->code != 0) return std::unexpected(fmt::format("Cannot resolve command gate HEAD in {}", cwd));
    std::string const current = head->text();
    // Compared as exact text, so an abbreviated hash is refused: approved "abc1234" does not match
    // a full HEAD that begins with it.
    if (current != snapshot_sha)
        return std::unexpected(
            fmt::format("Command gate snapshot is stale: approved {}, current HEAD is {}", snapshot_sha, current));
    auto status = status_run.get();
    if (!status) return std::unexpected(fmt::format("Cannot inspect command gate worktree: {}", status.error().message()));
    if (!status->empty()) return std::unexpected(fmt::format("Command gate requires a clean frozen worktree: {}", cwd));
    return {};
}

// For a call that holds no durable reservation, so no row has to be closed and the absence of the
// process is enough to retire the gate. Takes the outcome over and returns it unchanged when both
// steps succeed.
CommandGateOutcome retire_command_gate_without_pending_durable_execution(CommandGateOutcome outcome,
                                                                         CommandGateRegistryGuard& guard,
                                                                         CommandGateRunHandle const& handle) {
    if (auto proof = prove_command_gate_process_absent(guard.execution_id()); !proof) {
        outcome = command_gate_result_with_terminal_error(
            std::move(outcome), fmt::format("command gate registry remains retained: {}", proof.error()));
        // Reads the error right after the wrap, so command_gate_result_with_terminal_error has to
        // give an error even when it was handed a successful outcome.
        handle->record_settlement_error(outcome.error());
        return outcome;
    }
    if (auto retired = guard.retire_after_terminal_proof(); !retired) {
        outcome = command_gate_result_with_terminal_error(
            std::move(outcome), fmt::format("command gate registry retirement failed: {}", retired.error()));
        handle->record_settlement_error(outcome.error());
    }
    return outcome;
}

// Returns the command's result, a replayed one, or an error text. Once the row is reserved, each
// way out either closes it or leaves it reserved and records the reason on the handle.
CommandGateOutcome orchestration_execute_command_gate(AppState& state, TaskPool& pool,
                                                      OrchestrationCommandGateInput const& input) {
    auto execution_id = command_gate_execution_id(input.execution_id);
    if (!execution_id) return std::unexpected(execution_id.error());
    auto owner = CommandGateOwner::make(input.run_id, input.step_id, input.attempt);
    if (!owner) return std::unexpected(owner.error());
    auto registry = command_gate_registry(state);
    if (!registry) return std::unexpected(registry.error());
    // Registering before the slow git checks lets a cancel find the gate from here on. Errors
    // before this line need no cleanup; later ones have a registry entry to deal with.
    auto reserved = (*registry)->reserve(*execution_id, *owner);
    if (!reserved) return std::unexpected(reserved.error());
    CommandGateRunHandle const handle = reserved->first;
    CommandGateRegistryGuard guard = std::move(reserved->second);
    // Holds the lifecycle guard for the closing phase. It is filled by a failed second check, by
    // the run or its terminal step, or by a last acquisition below.
    Lifecycle terminal_slot;

    // Everything up to the durable reservation: an error, a replayed result,
    // or the request hash with both locks held.
    FairRwLock::ReadGuard fence;
    Lifecycle lifecycle;
    std::string cwd;
    // Fills cwd, fence and lifecycle by reference, so the locks stay held after it returns, even
    // when a later step in it fails. The code that handles the failure has to release them.
    auto authorize = [&]() -> std::expected<OrchestrationCommandAuthorization, std::string> {
        auto checked = validate_command_gate_cwd(input.project_path);
        if (!checked) return std::unexpected(checked.error());
        cwd = *checked;
        // A first check without locks turns away stale requests before they wait for any. It
        // cannot replace the second check, since the worktree may change during that wait.
        if (auto fresh = validate_command_gate_snapshot(cwd, input.snapshot_sha); !fresh)
            return std::unexpected(fresh.error());
        auto lock = state.orchestration_effect_lifecycle_fence(owner->run_id);
        if (!lock) return std::unexpected(lock.error());
        // A read guard does not shut out other readers of the same run, while the recovery of a
        // retained gate takes the write side and has to wait.
        fence = FairRwLock::read_owned(*lock);
        auto acquired = worktree::acquire_worktree_lifecycle_guard(state);
        if (!acquired) return std::unexpected(acquired.error());
        lifecycle = std::make_unique<worktree::WorktreeLifecycleGuard>(std::move(*acquired));
        // The later uses of *state.db rely on this test.
        if (!state.db) return std::unexpected(std::string("Database error: database is unavailable"));
        // Built from the resolved cwd and the checked execution id instead of the raw input, so
        // two spellings of the same folder make the same request. The values are positional and
        // must follow the member order of CommandGateRequest.
        CommandGateRequest const request{input.run_id,      input.step_id,    input.attempt, input.gate_id,
                                         input.snapshot_sha, input.approval_id, cwd,          input.command,
                                         input.timeout_ms,   *execution_id};
        auto authorized = authorize_orchestration_command_execution(*state.db, request);
        if (!authorized) return std::unexpected(authorized.error().message());
        return std::move(*authorized);
    };
    auto authorized = authorize();
    // Covers both a refusal and an authorization without a reservation; in either case this call
    // has no row to close and nothing to run.
    if (!authorized || !authorized->reserved_request_hash) {
        // The empty error is only a starting value; each branch below replaces it.
        CommandGateOutcome outcome = std::unexpected(std::string());
        if (!authorized) {
            outcome = std::unexpected(authorized.error());
        } else if (authorized->completed_result) {
            // A completed result is returned as stored, without running the command again.
            auto cached = command_gate_result_from_json(*authorized->completed_result);
            outcome = cached ? CommandGateOutcome(std::move(*cached))
                             : std::unexpected(fmt::format("Cannot decode cached command gate result: {}", cached.error()));
        } else {
            outcome = std::unexpected(std::string("Command gate authorization returned neither a reservation nor a result"));
        }
        // The guards are released in the reverse order of taking them, before the registry entry
        // is retired.
        lifecycle.reset();
        fence = FairRwLock::ReadGuard();
        return retire_command_gate_without_pending_durable_execution(std::move(outcome), guard, handle);
    }
    std::string const request_hash = *authorized->reserved_request_hash;

    CommandGateOutcome outcome = std::unexpected(std::string());
    CommandGateSpawnAuthority authority;
    bool const have_authority = [&] {
        // Repeated now that the fence and the lifecycle guard are held. A failure cannot simply
        // return, because the row is already reserved and has to be failed further down.
        if (auto fresh = validate_command_gate_snapshot(cwd, input.snapshot_sha); !fresh) {
            outcome = std::unexpected(fresh.error());
            fence = FairRwLock::ReadGuard();
            // The fence is given up but the lifecycle guard is kept, since the closing phase still
            // needs it to write the failure.
            terminal_slot = std::move(lifecycle);
            return false;
        }
        // The locks move into the authority, which owns them from here; the local fence and
        // lifecycle are empty afterwards.
        authority.fence = std::move(fence);
        authority.lifecycle = std::move(lifecycle);
        authority.state = &state;
        authority.owner = *owner;
        // The worktree was checked against the approved commit just above,
        // under the same fence and lifecycle lock the spawn is made under; the
        // run does not check it again at that one moment (the authority
        // carries no commit).
        return true;
    }();
    if (have_authority)
        outcome = execute_reserved_command_gate(pool, cwd, input.command, *execution_id, input.timeout_ms, handle,
                                                &authority, &terminal_slot);

    // The terminal phase holds the worktree lifecycle lock.
    if (auto terminal = acquire_command_gate_terminal_lifecycle_guard(have_authority ? &authority : nullptr,
                                                                      &terminal_slot);
        !terminal) {
        // Without the terminal guard even a successful run becomes an error. A failed run keeps
        // its own text in front: "A" and "B" become "A; additionally failed to acquire terminal
        // lifecycle authority: B".
        outcome = outcome ? CommandGateOutcome(std::unexpected(terminal.error()))
                          : std::unexpected(fmt::format("{}; additionally failed to acquire terminal lifecycle authority: {}",
                                                        outcome.error(), terminal.error()));
    }
    // The closing phase needs only the lifecycle guard. Dropping the fence lets a recovery that
    // waits for its write side move on to that guard.
    authority.fence = FairRwLock::ReadGuard();
    if (!outcome) handle->record_settlement_error(outcome.error());
    // A last attempt when no earlier step left a guard in the slot. If it fails too, the function
    // returns with the row still reserved and the gate unretired, since neither may be closed
    // without the guard.
    if (!terminal_slot) {
        auto acquired = worktree::acquire_worktree_lifecycle_guard(state);
        if (!acquired) {
            std::string const text =
                outcome ? fmt::format("Command gate result remains reserved because terminal lifecycle authority could "
                                      "not be acquired: {}",
                                      acquired.error())
                        : fmt::format("{}; command gate remains reserved because terminal lifecycle authority could "
                                      "not be acquired: {}",
                                      outcome.error(), acquired.error());
            handle->record_settlement_error(text);
            return std::unexpected(text);
        }
        terminal_slot = std::make_unique<worktree::WorktreeLifecycleGuard>(std::move(*acquired));
    }

    // A process that may still be alive must not get a final row, so a failed proof returns before
    // the row is written or the gate retired. The text keeps the run's own error in front if there
    // was one.
    if (auto proof = prove_command_gate_process_absent(*execution_id); !proof) {
        std::string const text = outcome ? fmt::format("Command gate result remains reserved: {}", proof.error())
                                         : fmt::format("{}; command gate remains reserved: {}", outcome.error(), proof.error());
        handle->record_settlement_error(text);
        return std::unexpected(text);
    }

    // An error outcome closes the row as failed with its text. If that write fails, both errors
    // are returned and the gate is not retired.
    if (!outcome) {
        if (auto failed = fail_orchestration_command_execution(*state.db, request_hash, outcome.error()); !failed) {
            std::string const text = fmt::format("{}; additionally failed to persist command gate failure: {}",
                                                 outcome.error(), failed.error().message());
            handle->record_settlement_error(text);
            return std::unexpected(text);
        }
    } else {
        // The command itself may have moved HEAD or left files behind. The row is still completed,
        // but with success set to false and the reason on a new line of stderr: a passing command
        // that leaves an untracked file is stored as unsuccessful.
        if (auto still = validate_command_gate_snapshot(cwd, input.snapshot_sha); !still) {
            outcome->success = false;
            if (!outcome->stderr_text.empty()) outcome->stderr_text += '\n';
            outcome->stderr_text += still.error();
        }
        // The result is stored before it is returned. If storing fails, the caller gets the
        // storage error instead of the result.
        if (auto completed = complete_orchestration_command_execution(*state.db, request_hash,
                                                                      command_gate_result_json(*outcome));
            !completed) {
            std::string const text = completed.error().message();
            handle->record_settlement_error(text);
            return std::unexpected(text);
        }
    }

    // The row is terminal by now, so a failed retirement changes the returned outcome but not what
    // was stored.
    if (auto retired = guard.retire_after_terminal_proof(); !retired) {
        outcome = command_gate_result_with_terminal_error(
            std::move(outcome), fmt::format("command gate registry retirement failed: {}", retired.error()));
        handle->record_settlement_error(outcome.error());
    }
    // Held until the row is written and retirement has been tried, so a recovery, which needs the
    // same guard, cannot step in between.
    terminal_slot.reset();
    return outcome;
}

}  // namespace ravel::orchestration

// Stands outside the namespaces with the full type name, after the RecordSpec above that lists its
// fields.
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationCommandGateInput)
