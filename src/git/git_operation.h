// The result and the structured error of guarded git writes and of the git
// commands that answer with an error object.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel::git {

/// What went wrong in a git write, as the front end tells the cases apart.
enum class GitErrorKind {
    DirtyTree,
    NoUpstream,
    DetachedHead,
    MergeConflict,
    NonFastForward,
    NothingToCommit,
    NoCommits,
    NoRemote,
    BranchExists,
    BranchNotFound,
    BranchMismatch,
    BranchInUse,
    NotARepo,
    ProtectedBranch,
    InvalidName,
    UnmergedBranch,
    StalePreview,
    UnsafeUndo,
    Authentication,
    Cancelled,
    Unknown,
};

/// The error object of a git command: {"kind", "message", "raw", "files"}.
struct GitOpError {
    GitErrorKind kind = GitErrorKind::Unknown;
    std::string message;             ///< shown to the user
    std::string raw;                 ///< git's or the cause's text, may be empty
    std::vector<std::string> files;  ///< affected paths

    static GitOpError make(GitErrorKind kind, std::string message, std::string raw = {}) {
        return GitOpError{kind, std::move(message), std::move(raw), {}};
    }
};

/// The error in words for a log line: "message (raw)", or the message alone
/// where no cause was given (never empty brackets).
inline std::string op_error_text(GitOpError const& e) {
    return e.raw.empty() ? e.message : e.message + " (" + e.raw + ")";
}

/// A failed git operation as the error side of a result.
inline std::unexpected<GitOpError> op_error(GitErrorKind kind, std::string message, std::string raw = {}) {
    return std::unexpected(GitOpError::make(kind, std::move(message), std::move(raw)));
}

/// How to take a git write back, and the checkout the write left behind:
/// {"op", "prevBranch", "prevSha", "branchName", "undoable", "expectedBranch",
/// "expectedSha", "branchSha"}. op is "commit", "merge", "switch", "pull",
/// "createBranch" or "deleteBranch".
struct UndoToken {
    std::string op;
    std::optional<std::string> prev_branch;
    std::string prev_sha;  ///< empty when HEAD named no commit
    std::optional<std::string> branch_name;
    bool undoable = false;
    std::optional<std::string> expected_branch;
    std::optional<std::string> expected_sha;
    std::optional<std::string> branch_sha;

    bool operator==(UndoToken const&) const = default;
};

/// The result of a guarded git write: {"message", "undo", "newSha", "branch"},
/// and "raw" when git said something of a write that stands all the same.
struct GitOpResult {
    std::string message;
    std::optional<UndoToken> undo;
    std::optional<std::string> new_sha;
    std::optional<std::string> branch;
    std::optional<std::string> raw;  ///< git was ended after the change was made (a hook ran past the deadline)
};

}  // namespace ravel::git

namespace ravel::json {

template <>
struct EnumSpec<git::GitErrorKind> {
    static constexpr std::string_view name = "GitErrorKind";
    static constexpr std::string_view names[] = {
        "dirtyTree",     "noUpstream",   "detachedHead",    "mergeConflict",  "nonFastForward", "nothingToCommit",
        "noCommits",     "noRemote",     "branchExists",    "branchNotFound", "branchMismatch", "branchInUse",
        "notARepo",      "protectedBranch", "invalidName",  "unmergedBranch", "stalePreview",   "unsafeUndo",
        "authentication", "cancelled",   "unknown",
    };
};

template <>
struct RecordSpec<git::GitOpError> {
    static constexpr std::string_view name = "GitOpError";
    static constexpr FieldSpec fields[] = {
        required<&git::GitOpError::kind>("kind"),
        required<&git::GitOpError::message>("message"),
        required<&git::GitOpError::raw>("raw"),
        required<&git::GitOpError::files>("files"),
    };
};

template <>
struct RecordSpec<git::UndoToken> {
    static constexpr std::string_view name = "UndoToken";
    static constexpr FieldSpec fields[] = {
        required<&git::UndoToken::op>("op"),
        optional<&git::UndoToken::prev_branch>("prevBranch"),
        required<&git::UndoToken::prev_sha>("prevSha"),
        optional<&git::UndoToken::branch_name>("branchName"),
        required<&git::UndoToken::undoable>("undoable"),
        optional<&git::UndoToken::expected_branch>("expectedBranch"),
        optional<&git::UndoToken::expected_sha>("expectedSha"),
        optional<&git::UndoToken::branch_sha>("branchSha"),
    };
};

template <>
struct RecordSpec<git::GitOpResult> {
    static constexpr std::string_view name = "GitOpResult";
    static constexpr FieldSpec fields[] = {
        required<&git::GitOpResult::message>("message"),
        optional<&git::GitOpResult::undo>("undo"),
        optional<&git::GitOpResult::new_sha>("newSha"),
        optional<&git::GitOpResult::branch>("branch"),
        optional<&git::GitOpResult::raw>("raw").skip_if_none(),
    };
};

}  // namespace ravel::json
