/*
 * Binds a finished verification command to the checkout it ran in, away from the caller's thread.
 * The scheduling function spawns a pool task, which starts the settlement as a second task and
 * waits for it until a deadline. The settlement derives the checkout's identity, snapshots the
 * repository and then confirms the workspace epoch. Its result completes the pending capture in
 * VerificationCaptures, and a missing result cancels it.
 */
#include "project_context/verification_capture.h"

#include <filesystem>
#include <future>

#include "project_context/live_state.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"

namespace ravel::project_context {

namespace pc = project_context;

std::optional<pc::VerificationCheckout> settle_verification_checkout_capture(TaskPool& pool,
                                                                             pc::SessionRuntime& runtime,
                                                                             pc::ProjectDescriptor const& descriptor,
                                                                             PendingVerification const& entry,
                                                                             std::chrono::milliseconds budget) {
    std::string checkout_dir = descriptor.workspace_path;
    // With workspace "/w", "." stays "/w" and "sub" gives "/w/sub". An absolute working directory
    // replaces the workspace in the join, and make() then refuses it unless it lies inside.
    if (entry.working_directory != ".")
        checkout_dir = (std::filesystem::path(descriptor.workspace_path) / entry.working_directory).string();
    auto identity = pc::VerificationCheckoutIdentity::make(entry.project_key, entry.workspace_key,
                                                           descriptor.workspace_path, checkout_dir);
    if (!identity) return std::nullopt;
    pc::LiveRepositoryState const state = pc::live_state::snapshot(pool, descriptor, {}, budget);
    // Read after the snapshot: a recorded change that arrives while the repository is being read
    // moves the epoch and voids the result. Read before it, such a change would go unnoticed.
    auto epoch = runtime.workspace_change_epoch(entry.workspace_key);
    if (!epoch || !epoch->reliable || epoch->epoch != entry.epoch) return std::nullopt;
    return pc::VerificationCheckout::from_repository_state(std::move(*identity), state, entry.epoch);
}

void schedule_verification_checkout_capture(TaskPool& pool, std::shared_ptr<ProjectContextHook> manager,
                                            pc::VerificationCapture capture, pc::ProjectDescriptor descriptor,
                                            PendingVerification entry, bool is_error,
                                            std::chrono::milliseconds limit) {
    // The task owns its arguments but holds the pool by reference, so the pool must outlive it.
    pool.spawn([&pool, manager = std::move(manager), capture = std::move(capture),
                descriptor = std::move(descriptor), entry = std::move(entry), is_error, limit] {
        pc::SessionRuntime* runtime = manager ? manager->session_runtime() : nullptr;
        pc::VerificationCaptures* captures = runtime ? runtime->verification_captures() : nullptr;
        if (!captures) return;
        // Taken before the settlement starts, so starting it counts against the limit.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        // The settlement runs on a task of its own so that the limit holds
        // even when the filesystem or git is slow; a late result is dropped.
        auto settled = start_on_own_task(pool, [&pool, manager, runtime, descriptor, entry, limit] {
            // This task can outlast the one waiting for it, hence its own copies of the manager,
            // descriptor and entry.
            return settle_verification_checkout_capture(pool, *runtime, descriptor, entry, limit);
        });
        std::optional<pc::VerificationCheckout> checkout;
        if (settled.wait_until(deadline) == std::future_status::ready)
            if (auto joined = join_own_task(settled)) checkout = std::move(*joined);
        if (checkout) {
            pc::VerificationCommand const command{entry.command, entry.command_hash, entry.scoped};
            // Records nothing if the capture was cancelled or replaced in the meantime.
            captures->complete_verification_capture(
                capture, command, is_error ? pc::VerificationOutcome::Fail : pc::VerificationOutcome::Pass, *checkout);
        } else {
            captures->cancel_verification_capture(capture);
        }
    });
}

}  // namespace ravel::project_context
