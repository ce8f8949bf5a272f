/*
 * Clears up command executions and private reviews left reserved by an earlier process of the
 * application. Commands are handled first, then reviews, one at a time: take the run's fence and
 * the lifecycle lock, ask the supplied proof whether the processes are gone, change the stored
 * record, release both. A review also loses its snapshot before its record is failed. Whatever
 * cannot be proven or completed is retained with a message, and the report gathers counts and
 * messages for the log.
 */
#include "orchestration/gates/gate_recovery.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "orchestration/rules/retry.h"
#include "orchestration/store/command_executions.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/unattested_usage.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration {

namespace {

constexpr std::string_view kCommandReason =
    "command execution was interrupted by an application restart after its exact process was proven absent";
constexpr std::string_view kReviewReason =
    "private review was interrupted by an application restart after its exact provider process was proven absent";

// Runs a proof or a removal, turning an escaped exception into the task's
// failure text.
template <class F>
std::expected<std::expected<void, std::string>, std::string> as_task(F&& f) {
    // Two layers of failure stay apart: the outer error means the task threw, the inner one is the
    // proof's own answer that absence was not shown. Callers must test both.
    try {
        return f();
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The run's fence (write) and then the worktree lifecycle lock, or the
// message of the one that is unavailable.
struct Fences {
    // Declared in the order they are taken, so plain destruction also gives up the lifecycle guard
    // before the run's fence.
    FairRwLock::WriteGuard fence;
    std::optional<worktree::WorktreeLifecycleGuard> lifecycle;
};
// The order is fixed, run fence first and lifecycle lock second. If the second cannot be had,
// returning destroys the local Fences and so frees the first.
std::expected<Fences, std::string> take_fences(AppState& state, std::string const& run_id, std::string_view what,
                                               std::string const& id) {
    auto lock = state.orchestration_effect_lifecycle_fence(run_id);
    if (!lock) return std::unexpected(fmt::format("{} {} retained because its run fence is unavailable: {}", what, id, lock.error()));
    Fences fences;
    fences.fence = FairRwLock::write_owned(*lock);
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle)
        return std::unexpected(fmt::format("{} {} retained because the cross-process lifecycle fence is unavailable: {}",
                                           what, id, lifecycle.error()));
    fences.lifecycle.emplace(std::move(*lifecycle));
    return fences;
}

// Lets go in reverse order of taking; assigning an empty guard drops the write lock.
void release(Fences& fences) {
    fences.lifecycle.reset();
    fences.fence = FairRwLock::WriteGuard();
}

}  // namespace

OrchestrationStartupRecoveryReport recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
    AppState& state, GateProcessAbsenceProof const& command_proof, GateProcessAbsenceProof const& session_proof,
    ReviewSnapshotCleanupOperation const& cleanup) {
    OrchestrationStartupRecoveryReport report;
    // Without a database nothing can be listed, so the report holds one message and all its counts
    // stay 0.
    if (!state.db) {
        report.messages.emplace_back("cannot enumerate interrupted orchestration command executions: database is unavailable");
        return report;
    }
    Database& db = *state.db;

    // A failed listing is only noted: the loop then runs over an empty vector and the reviews
    // below still get their turn.
    auto commands = list_reserved_orchestration_command_executions(db);
    if (!commands)
        report.messages.push_back(fmt::format("cannot enumerate interrupted orchestration command executions: {}",
                                              commands.error().message()));
    for (auto const& command : commands ? *commands : std::vector<OrchestrationReservedCommandExecution>{}) {
        // Raises the count and adds the message together, so each retained execution has its
        // explanation in the report.
        auto retain = [&](std::string message) {
            ++report.retained_commands;
            report.messages.push_back(std::move(message));
        };
        auto fences = take_fences(state, command.run_id, "command execution", command.execution_id);
        if (!fences) {
            retain(fences.error());
            continue;
        }
        // Asked only under the fences, so that the answer and the change that rests on it belong
        // to the same locked stretch.
        auto proof = as_task([&] { return command_proof(command.execution_id); });
        if (!proof) {
            retain(fmt::format("command execution {} retained because its PID proof task failed: {}",
                               command.execution_id, proof.error()));
        } else if (!*proof) {
            retain(fmt::format("command execution {} retained without mutation because {}", command.execution_id,
                               proof->error()));
        } else {
            // Passes both the request hash and the execution id, to fail exactly the listed
            // execution. A false result adds neither a count nor a message.
            auto failed = fail_interrupted_orchestration_command_execution_exact(db, command.request_hash,
                                                                                 command.execution_id, kCommandReason);
            if (!failed)
                retain(fmt::format("command execution {} could not be failed exactly: {}", command.execution_id,
                                   failed.error().message()));
            else if (*failed)
                ++report.recovered_commands;
        }
        release(*fences);
    }

    auto reviews = list_reserved_orchestration_review_executions(db);
    if (!reviews)
        report.messages.push_back(fmt::format("cannot enumerate interrupted orchestration review executions: {}",
                                              reviews.error().message()));
    for (auto const& review : reviews ? *reviews : std::vector<OrchestrationReservedReviewExecution>{}) {
        auto retain = [&](std::string message) {
            ++report.retained_reviews;
            report.messages.push_back(std::move(message));
        };
        auto fences = take_fences(state, review.run_id, "private review", review.execution_id);
        if (!fences) {
            retain(fences.error());
            continue;
        }
        // A lambda, so that each early return inside it still leads to the release after the call.
        auto judge = [&] {
            // Reviews are proven by session id, not by execution id as commands are.
            auto proof = as_task([&] { return session_proof(review.session_id); });
            if (!proof)
                return retain(fmt::format("private review {} retained because its PID proof task failed: {}",
                                          review.execution_id, proof.error()));
            if (!*proof)
                return retain(fmt::format("private review {} retained without mutation because {}", review.execution_id,
                                          proof->error()));
            // The snapshot goes before the record is failed. If removal fails, the review stays
            // reserved and is not counted as recovered.
            auto removed = cleanup_recovered_review_snapshot_with(state, review.run_id, review.session_id, cleanup);
            if (!removed)
                return retain(fmt::format("private review {} retained because snapshot cleanup failed: {}",
                                          review.execution_id, removed.error()));
            std::string reason(kReviewReason);
            // A recorded dispatch means the provider may have used tokens that nobody measured.
            // The reason is extended to say so, and the owning run is failed with it first; if
            // that does not succeed, the review is left reserved. A review never dispatched skips
            // this and keeps the plain reason.
            if (review.dispatched_at) {
                reason = unattested_provider_usage_error(fmt::format(
                    "{}; durable provider dispatch exists but complete terminal usage was never attested", reason));
                auto terminalized =
                    terminalize_v2_unattested_provider_usage(db, review.run_id, review.step_id, review.attempt, reason);
                if (!terminalized)
                    return retain(fmt::format(
                        "private review {} retained because its unknown provider usage could not fail the owning run: {}",
                        review.execution_id, terminalized.error().message()));
            }
            auto failed = fail_reserved_review_and_settle_private_marker_exact(db, review.execution_id,
                                                                               review.session_id, std::nullopt, reason);
            if (!failed)
                return retain(fmt::format("private review {} could not be failed and settled exactly: {}",
                                          review.execution_id, failed.error().message()));
            // As with commands, false means no record was failed by this call, so it is not
            // counted.
            if (*failed) ++report.recovered_reviews;
        };
        judge();
        release(*fences);
    }
    return report;
}

// The two summary lines depend on the counts, the messages do not: 2 recovered commands and 1
// retained review give both summaries and one message, while a missing database gives a message
// alone.
void log_orchestration_startup_recovery(OrchestrationStartupRecoveryReport const& report) {
    if (report.recovered_commands + report.recovered_reviews > 0)
        spdlog::warn(
            "[startup] Recovered {} interrupted orchestration command(s) and {} private review(s) after exact PID "
            "absence proof",
            report.recovered_commands, report.recovered_reviews);
    if (report.retained_commands + report.retained_reviews > 0)
        spdlog::warn("[startup] Retained {} orchestration command(s) and {} private review(s) without a conclusive "
                     "recovery proof",
                     report.retained_commands, report.retained_reviews);
    for (auto const& message : report.messages) spdlog::warn("[startup] Orchestration recovery: {}", message);
}

}  // namespace ravel::orchestration
