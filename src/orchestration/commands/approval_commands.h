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
#include "orchestration/rules/native_confirmation.h"

namespace ravel {

class AppState;
class Shell;


namespace commands::orchestration {

class OrchestrationRunEffects;

/// The live merge frontier a merge approval binds.
using OrchestrationNativeMergeSnapshot = ravel::orchestration::OrchestrationNativeMergeSnapshot;
/// What the native dialog shows.
using NativeApprovalConfirmation = ravel::orchestration::OrchestrationNativeApprovalConfirmation;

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
