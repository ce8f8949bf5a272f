/*
 * Runs one child command to its end and turns the result into either decoded output with an exit
 * code or a single error text. A project command enters through run_oneshot_command, which takes
 * the repository guard, looks up the binary and hands a filled request to a pool task, where
 * supervise_oneshot_command does the blocking run. The guard travels inside the request, so it
 * lives as long as the run and not just as long as the caller. When failure_text finds a message
 * for the ending, the collected output is discarded.
 */
#include "agent_config/oneshot_supervisor.h"

#include <fmt/format.h>

#include "agents/contained_command.h"
#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "core/text.h"
#include "runtime/own_task.h"
#include "worktree/integration_guard.h"

namespace ravel::agent_config {

namespace {

// Keeps at most the cap of one stream; the rest is read and dropped.
struct BoundedOutput {
    std::string bytes;
    bool truncated = false;

    // With 4194300 bytes held, a 10-byte chunk adds 4 and sets truncated; a chunk that fills the
    // cap exactly does not. No string is returned even when bytes are dropped, so reaching the cap
    // is not reported to the runner.
    std::optional<std::string> take(std::string_view chunk) {
        // The comparison guards the unsigned subtraction, which would wrap to a huge room if the
        // size ever passed the cap.
        std::size_t const room = kOneshotOutputCap > bytes.size() ? kOneshotOutputCap - bytes.size() : 0;
        bytes.append(chunk.substr(0, room));
        if (room < chunk.size()) truncated = true;
        return std::nullopt;
    }
};

// The cast drops the fraction: 30000 ms gives "30", 1500 ms gives "1" and 999 ms gives "0".
std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

constexpr std::string_view kRecoveryArmed = "durable recovery remains armed";

// The answer's text for a run that did not end cleanly, or none.
std::optional<std::string> failure_text(agents::ContainedOutcome const& outcome, std::chrono::milliseconds limit) {
    using Ending = agents::ContainedOutcome::Ending;
    bool const gone = outcome.group_proven_gone;
    switch (outcome.ending) {
    case Ending::SpawnFailed:
        return "Failed to run command: " + outcome.error;
    case Ending::ContainmentFailed:
        return "Failed to contain one-shot command process tree: " + outcome.error;
    case Ending::RegistrationFailed:
        return outcome.error;
    case Ending::NotCaptured: {
        std::string text = fmt::format("One-shot command {} was not captured after process registration",
                                       outcome.unclosed_stream.value_or("stdout"));
        if (!gone)
            text += fmt::format("; the owned process group could not be proven absent and its durable recovery "
                                "record was retained");
        return text;
    }
    case Ending::TimedOut:
        return gone ? fmt::format("Command timed out after {}s", whole_seconds(limit))
                    : fmt::format("Command timed out after {}s and its process group could not be proven absent; {}",
                                  whole_seconds(limit), kRecoveryArmed);
    case Ending::WaitFailed:
        return gone ? "Failed while waiting for command: " + outcome.error
                    : fmt::format("Failed while waiting for command: {}; its process group could not be proven "
                                  "absent and {}",
                                  outcome.error, kRecoveryArmed);
    case Ending::ReadFailed:
        return "Could not read command output: " + outcome.error;
    // The leader's exit alone is not enough: the group must be proven gone and both readers
    // closed. The group is checked first, so it is the one reported when both conditions fail. The
    // exit code plays no part, so a command ending with code 1 still yields a result.
    case Ending::Exited:
        if (!gone && !outcome.error.empty())
            return fmt::format("The command leader exited, but its complete process tree could not be proven "
                               "absent; {}: {}",
                               kRecoveryArmed, outcome.error);
        if (!gone)
            return fmt::format("The command leader exited, but its complete process group could not be proven "
                               "absent; {}",
                               kRecoveryArmed);
        if (outcome.unclosed_stream)
            return fmt::format("Command {} reader did not close after process-group shutdown", *outcome.unclosed_stream);
        return std::nullopt;
    }
    // An ending that no case handles would count as clean here, so a new enumerator needs its own
    // case above.
    return std::nullopt;
}

}  // namespace

std::shared_ptr<OneshotLedger> system_oneshot_ledger() { return std::make_shared<agents::LedgerRegistrar>(); }

std::string decode_bounded_output(std::string const& bytes, bool truncated) {
    // The cap counts bytes, so it can cut a multi-byte character in half; lossy decoding still
    // gives valid text. The note comes on top of the capped bytes.
    std::string text = utf8_lossy(bytes);
    if (truncated) text += fmt::format("\n[output truncated after {} bytes]", kOneshotOutputCap);
    return text;
}

std::expected<OneshotResult, std::string> supervise_oneshot_command(OneshotRequest request,
                                                                    std::shared_ptr<OneshotLedger> ledger) {
    // Both buffers are declared before the command because its callbacks hold references to them.
    BoundedOutput out;
    BoundedOutput err;
    agents::ContainedCommand command;
    command.argv.push_back(request.program);
    command.argv.insert(command.argv.end(), request.args.begin(), request.args.end());
    command.working_directory = request.working_directory;
    command.time_limit = request.time_limit;
    command.reader_drain_limit = kOneshotReaderJoin;
    command.label = "oneshot-command:" + uuid_v4();
    command.registrar = std::move(ledger);
    command.on_stdout = [&out](std::string_view chunk) { return out.take(chunk); };
    command.on_stderr = [&err](std::string_view chunk) { return err.take(chunk); };
    auto const outcome = agents::run_contained_command(command);
    // The guard is held until the run has ended and its process group was dealt with.
    request.guard.reset();
    if (auto failure = failure_text(outcome, request.time_limit)) return std::unexpected(std::move(*failure));
    return OneshotResult{decode_bounded_output(out.bytes, out.truncated), decode_bounded_output(err.bytes, err.truncated),
                         outcome.status.code};
}

std::expected<OneshotResult, std::string> run_detached_oneshot_supervisor(TaskPool& pool, OneshotRequest request,
                                                                          std::shared_ptr<OneshotLedger> ledger) {
    // The closure owns the request and the ledger, so the task does not depend on the caller's
    // frame. Its body moves them out, so it can run only once.
    auto outcome = run_on_own_task(pool, [request = std::move(request), ledger = std::move(ledger)]() mutable {
        return supervise_oneshot_command(std::move(request), std::move(ledger));
    });
    // The outer value tells whether the task produced anything; the inner one carries the run's
    // own result or error on unchanged.
    if (!outcome) return std::unexpected(std::string("One-shot command supervisor ended without a result"));
    return std::move(*outcome);
}

}  // namespace ravel::agent_config

namespace ravel::agent_config {

std::expected<OneshotResult, std::string> run_oneshot_command(AppState& state, TaskPool& pool,
                                                              std::shared_ptr<OneshotLedger> ledger,
                                                              std::string const& project_path,
                                                              std::vector<std::string> const& args) {
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return std::unexpected(std::move(guard.error()));
    std::optional<std::string> program;
    {
        // The block limits the lock to the copy; otherwise the setting would stay locked until the
        // command had ended.
        auto held = state.claude_binary_override.lock();
        program = *held;
    }
    if (!program) return std::unexpected(std::string("Claude binary not found"));
    OneshotRequest request;
    request.program = *program;
    request.working_directory = project_path;
    request.args = args;
    request.time_limit = kOneshotCommandLimit;
    // The shared_ptr<void> keeps the deleter of the real guard type, so dropping the last
    // reference releases the lock.
    request.guard = std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard));
    return run_detached_oneshot_supervisor(pool, std::move(request), std::move(ledger));
}

}  // namespace ravel::agent_config
