/*
 * Turns a restore error into the object the front end receives. The writer asks the error for its
 * code name, its display text and its detail, and both texts are picked by a switch over the same
 * enumeration. A new enumerator therefore needs a case in each switch.
 */
#include "shell/shell_payloads.h"

#include <fmt/format.h>

namespace ravel {

std::string_view StudioRestoreError::code_name() const {
    switch (code_) {
    case Code::NotARepo: return "notARepo";
    case Code::NotAnIsolatedWorkspace: return "notAnIsolatedWorkspace";
    case Code::NoTargetSelected: return "noTargetSelected";
    case Code::UnknownTarget: return "unknownTarget";
    case Code::UnreachableTarget: return "unreachableTarget";
    case Code::OperationInProgress: return "operationInProgress";
    case Code::NothingToRestore: return "nothingToRestore";
    case Code::GitFailed: return "gitFailed";
    }
    // Reached only when no case matches; without a default, a compiler can warn about an
    // enumerator left out.
    return "";
}

std::string StudioRestoreError::message() const {
    // Set only by repository_refused, which leaves action_ empty; without this check its text
    // would come out as "Git couldn't .".
    if (shown_) return *shown_;
    switch (code_) {
    case Code::NotARepo: return "This folder is not a Git repository.";
    case Code::NotAnIsolatedWorkspace:
        return "Going back only works inside an isolated Ravelthorn workspace, never in your main checkout.";
    case Code::NoTargetSelected: return "No checkpoint was selected.";
    case Code::UnknownTarget: return "That checkpoint does not exist in this workspace.";
    case Code::UnreachableTarget: return "That checkpoint is not part of this workspace's history.";
    case Code::OperationInProgress: return "A merge is still being resolved. Finish or cancel it before going back.";
    case Code::NothingToRestore: return "Nothing to restore — your files already match that checkpoint.";
    // An action of "read the history" gives "Git couldn't read the history."
    case Code::GitFailed: return fmt::format("Git couldn't {}.", action_);
    }
    return "";
}

Json json::Writer<StudioRestoreError>::write(StudioRestoreError const& error) {
    Json out = Json::object();
    out["code"] = std::string(error.code_name());
    out["message"] = error.message();
    out["detail"] = error.detail();
    return out;
}

}  // namespace ravel
