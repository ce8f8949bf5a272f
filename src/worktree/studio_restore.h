// Going back to a checkpoint of a studio turn inside an isolated workspace
// without rewriting history: unsaved work is saved as a commit, then a new
// commit on top of HEAD takes the checkpoint's tree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "json/record.h"

namespace ravel {
class AppState;
}

namespace ravel::worktree {

/// The success reply: the restore commit and the checkpoint it restored.
struct StudioRestoreOutcome {
    std::string new_sha;
    std::string restored_from;
};

/// The restore's error; sent as {"code", "message", "detail"}.
struct StudioRestoreError {
    enum class Code {
        NotARepo,
        NotAnIsolatedWorkspace,
        NoTargetSelected,
        UnknownTarget,
        UnreachableTarget,
        OperationInProgress,
        NothingToRestore,
        GitFailed,
    };
    Code code = Code::GitFailed;
    std::string detail;  ///< the variant's text (empty for those without one)
    std::string action;  ///< gitFailed: what git could not do

    static StudioRestoreError of(Code code, std::string detail = {}) { return {code, std::move(detail), {}}; }
    static StudioRestoreError git_failed(std::string action, std::string detail) {
        return {Code::GitFailed, std::move(detail), std::move(action)};
    }
    std::string_view code_name() const;
    /// The display text shown to the user.
    std::string message() const;
};

/// The restore itself (blocking); the caller holds the lifecycle lock.
std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn_inner(std::filesystem::path const& workspace,
                                                                                 std::string const& target);
/// The command body: the lifecycle lock, then the restore (blocking).
std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn(AppState& state,
                                                                           std::string const& worktree_path,
                                                                           std::string const& target_sha);
/// Saves unsaved work of the workspace as a commit of its own.
std::expected<void, StudioRestoreError> snapshot_dirty_tree(std::filesystem::path const& workspace);

}  // namespace ravel::worktree

namespace ravel::json {

template <>
struct RecordSpec<worktree::StudioRestoreOutcome> {
    static constexpr std::string_view name = "StudioRestoreOutcome";
    static constexpr FieldSpec fields[] = {
        required<&worktree::StudioRestoreOutcome::new_sha>("newSha"),
        required<&worktree::StudioRestoreOutcome::restored_from>("restoredFrom"),
    };
};

template <>
struct Writer<worktree::StudioRestoreError> {
    static Json write(worktree::StudioRestoreError const& e);
};

}  // namespace ravel::json
