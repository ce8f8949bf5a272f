// The short background task that binds a finished verification command to
// the checkout it ran in: it settles the checkout's identity and live
// repository state within 75 ms and then completes or cancels the pending
// capture.
#pragma once

#include <chrono>
#include <memory>

#include "app_state/pending_verifications.h"
#include "project_context/session_runtime.h"
#include "project_context/verification_evidence.h"

namespace ravel {
class ProjectContextHook;
class TaskPool;
}  // namespace ravel

namespace ravel::project_context {

/// The time limit of one settlement (and the live-state budget inside it).
inline constexpr std::chrono::milliseconds kVerificationCaptureLimit{75};

/// The checkout the entry's command ran in, settled now: its identity (the
/// workspace joined with the entry's working directory), the workspace's
/// live state, and the epoch unchanged since the command started; none when
/// any of these fails.
std::optional<VerificationCheckout> settle_verification_checkout_capture(
    TaskPool& pool, SessionRuntime& runtime, ProjectDescriptor const& descriptor,
    PendingVerification const& entry, std::chrono::milliseconds budget);

/// Starts the capture task on the pool and returns at once: a checkout
/// settled within the limit completes the capture (pass when is_error is
/// false), anything else cancels it.
void schedule_verification_checkout_capture(TaskPool& pool, std::shared_ptr<ProjectContextHook> manager,
                                            VerificationCapture capture,
                                            ProjectDescriptor descriptor, PendingVerification entry,
                                            bool is_error,
                                            std::chrono::milliseconds limit = kVerificationCaptureLimit);

}  // namespace ravel::project_context
