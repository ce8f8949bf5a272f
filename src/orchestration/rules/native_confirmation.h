// The text of the native dialog that confirms an orchestration approval: it
// names every value the approval binds, text values as JSON string literals,
// and refuses an approval that is no longer pending, incompletely bound, or
// bound to another request or merge frontier than the current one. A commit
// is shown bare only when it is plain commit-id text, else quoted too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

/// The merge frontier the backend derived from the repository for a "merge"
/// approval.
struct OrchestrationNativeMergeSnapshot {
    std::string source_sha;
    std::string target_sha;
    std::string target_branch;
};

/// The four texts of the confirmation dialog.
struct OrchestrationNativeApprovalConfirmation {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
};

/// The text as a JSON string literal; besides the characters JSON requires,
/// DEL, the C1 controls and the invisible format and bidirectional controls
/// are written as \uXXXX so the dialog shows exactly what is bound.
Result<std::string> native_approval_quoted(std::string_view text);

/// Builds the dialog for a pending bound approval; reads and changes nothing.
Result<OrchestrationNativeApprovalConfirmation> build_orchestration_native_approval_confirmation(
    OrchestrationNativeApprovalSubject const& subject, std::optional<OrchestrationNativeMergeSnapshot> const& merge);

}  // namespace ravel::orchestration
