// Approval commands: requests and lists are thin store calls; a rejection is
// recorded at once, an approval only after the user confirmed every bound
// value in a native dialog and nothing the dialog showed changed meanwhile.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "orchestration/inputs.h"
#include "orchestration/records.h"

namespace ravel {

class AppState;
class Shell;

namespace orchestration {
struct OrchestrationNativeApprovalSubject;
}

namespace commands::orchestration {

class OrchestrationRunEffects;

/// The live merge frontier a merge approval binds.
struct OrchestrationNativeMergeSnapshot {
    std::string source_sha;
    std::string target_sha;
    std::string target_branch;
    bool operator==(OrchestrationNativeMergeSnapshot const&) const = default;
};

/// What the native dialog shows.
struct NativeApprovalConfirmation {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
};

/// Shows a confirmation and waits for the user: success only for the
/// confirm button.
using NativeApprovalConfirmer = std::function<std::expected<void, std::string>(NativeApprovalConfirmation const&)>;

/// The merge frontier of a merge approval from a fresh preview; none for the
/// other kinds.
std::expected<std::optional<OrchestrationNativeMergeSnapshot>, std::string> native_approval_merge_snapshot(
    ravel::orchestration::OrchestrationNativeApprovalSubject const& subject);

/// The shell's native dialog (warning kind, the two labelled buttons).
std::expected<void, std::string> confirm_native_orchestration_approval(Shell& shell,
                                                                       NativeApprovalConfirmation const& confirmation);

/// Records a decision; an approval only after a native confirmation.
std::expected<ravel::orchestration::OrchestrationApproval, std::string> resolve_approval(
    Shell& shell, AppState& state, OrchestrationRunEffects& effects,
    ravel::orchestration::ResolveOrchestrationApprovalInput const& input, NativeApprovalConfirmer const& confirm);

}  // namespace commands::orchestration
}  // namespace ravel
