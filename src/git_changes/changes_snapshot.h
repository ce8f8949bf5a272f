// The Changes panel's read side: the change lists of a repository, the state
// proof (HEAD, index identity, working-tree snapshot) every write of the panel
// takes back, and the two builders of the panel's structured error.
//
// The state proof is two equal readings within three attempts: the first
// reading's status is the listing, and each later reading of a command is a
// second look at the one before (proof_readings.h); a stale index.lock does
// not hide a complete index's tree. The index's identity takes only git's own
// refusal of write-tree (unmerged entries or a missing object, "error
// building trees"; its lock taken) for the listing's digest; that listing is
// taken as it streams (a digest and the head of each record, nothing held)
// within the bound of git's reads, and the status listing is held only up to
// that bound (64 MiB): past it the answer names the bound.
//
// A view answers git's truth or the error naming the run that gave none ("git
// symbolic-ref -q HEAD gave no answer: git was ended by SIGKILL",
// git_answers.h): the branch, HEAD's subject, the upstream and whether HEAD
// is in it are never null or false for a run that failed.
//
// Paths are kept as the bytes git listed; the answers show them as text with
// U+FFFD for what is not UTF-8, and a path a command is given names the
// listed path with those bytes or shown as that text (a text two listed names
// share is refused for that path). A path git lists twice (a staged deletion
// and the untracked file left in its place, after `git rm --cached`) names
// its first entry, for the diff, staging, unstaging and discard alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_operation.h"
#include "git/read_guard.h"
#include "json/record.h"

namespace ravel::git {
class KeptReadings;
}

namespace ravel::git_changes {

/// The readings the panel's commands keep per checkout.
using git::KeptReadings;

/// The outcome of a routine of the staging area.
template <class T>
using OpResult = std::expected<T, git::GitOpError>;

/// What a mutation takes back to prove the repository is still as reviewed.
struct GitStateProof {
    std::optional<std::string> head_sha;  ///< none on an unborn branch
    std::string index_tree_sha;           ///< tree id, or "unmerged:" + SHA-256 of the index listing
    std::string working_tree_sha;         ///< tree of a private-index snapshot of the working tree

    bool operator==(GitStateProof const&) const = default;
};

/// The kind of one side of a change.
enum class GitChangeKind { Added, Modified, Deleted, Renamed, Copied, TypeChanged, Unmerged };

/// One changed path of the snapshot. The paths are the bytes git listed; they
/// are shown as text with ill-formed UTF-8 replaced by U+FFFD.
struct GitChangeFile {
    std::string path;
    std::optional<std::string> original_path;  ///< source of a rename or copy
    std::optional<GitChangeKind> staged;       ///< HEAD against the index
    std::optional<GitChangeKind> unstaged;     ///< index against the working tree
    bool untracked = false;
    bool conflicted = false;

    bool operator==(GitChangeFile const&) const = default;
};

/// The answer of get_git_changes.
struct GitChangesSnapshot {
    bool is_git_repo = false;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::uint32_t staged_count = 0;
    std::uint32_t unstaged_count = 0;
    std::uint32_t untracked_count = 0;
    std::uint32_t conflicted_count = 0;
    std::vector<GitChangeFile> files;
    GitStateProof proof;
    std::optional<std::string> last_commit_subject;
    bool head_reachable_from_upstream = false;
    /// A repository the read guard refuses to read: why (nothing else is read).
    std::optional<std::string> refused;
};

using Path = std::filesystem::path;

/// The snapshot of a work tree; the empty snapshot for anything else (one
/// naming the reason, for a repository the read guard refuses). With
/// kept, its first reading starts from the checkout's kept reading and the
/// accepted one is kept.
OpResult<GitChangesSnapshot> get_git_changes(Path const& project, KeptReadings* kept = nullptr);
/// The snapshot of a directory known to be a work tree (three attempts at
/// equal proofs before and after the reads).
OpResult<GitChangesSnapshot> snapshot_for_repo(Path const& repo, KeptReadings* kept = nullptr);
/// snapshot_for_repo for the writes and diffs of one file, which take only
/// the changed files and the proof: branch, HEAD's subject and the upstream
/// are not read.
OpResult<GitChangesSnapshot> changed_files_for_repo(Path const& repo, KeptReadings* kept = nullptr);
/// One reading of the proof.
OpResult<GitStateProof> state_proof(Path const& repo);
/// Two equal back-to-back readings, at most three passes.
OpResult<GitStateProof> stable_state_proof(Path const& repo);
/// Refuses with the stale-review error unless the proofs are equal.
OpResult<void> verify_proof(GitStateProof const& actual, GitStateProof const& expected);
/// HEAD and the working-tree snapshot tree.
OpResult<std::pair<std::optional<std::string>, std::string>> head_worktree_proof(Path const& repo);
/// head_worktree_proof read twice equal, at most three passes.
OpResult<std::pair<std::optional<std::string>, std::string>> stable_head_worktree_proof(Path const& repo);
/// The identity of the index: its tree id, or "unmerged:" and a digest of its
/// listing when it holds unmerged entries. A write's own look
/// (IndexUse::AsWritesCommand) stores the tree it computed in the index, as
/// its git command would.
OpResult<std::string> index_tree_identity(Path const& repo, git::IndexUse use = git::IndexUse::Leave);
/// The entry of path among files (renames' sources are not searched).
OpResult<GitChangeFile> changed_file(std::vector<GitChangeFile> const& files, std::string_view path);
/// The entry a path names: its bytes, or the text a name that is not UTF-8
/// is shown as; none when no entry matches. A path git lists twice names its
/// first entry; a text two different names are shown as is refused for that
/// path.
OpResult<GitChangeFile const*> listed_entry(std::vector<GitChangeFile> const& files, std::string_view path);
/// The staged and unstaged kinds of a porcelain XY field.
std::pair<std::optional<GitChangeKind>, std::optional<GitChangeKind>> xy_changes(std::string_view xy);
/// The entries of "git status --porcelain=v2 -z" output, in its order.
std::vector<GitChangeFile> parse_porcelain_status(std::string_view status);

/// The panel's error without files.
git::GitOpError git_error(git::GitErrorKind kind, std::string message, std::string raw = {});
/// The panel's error naming the files it is about.
git::GitOpError git_error_with_files(git::GitErrorKind kind, std::string message, std::string raw,
                                     std::vector<std::string> files);

/// The message of a proof that no longer matches the repository.
inline constexpr std::string_view kStaleProofMessage =
    "The working tree changed after it was reviewed. Refresh Git and try again.";

}  // namespace ravel::git_changes

namespace ravel::git_changes::detail {
/// A listed path written as text (ill-formed UTF-8 replaced by U+FFFD).
Json write_path_text(void const* file);
Json write_original_path_text(void const* file);
/// The field, written by write instead of its member's own writer.
constexpr json::FieldSpec written_by(json::FieldSpec field, Json (*write)(void const*)) {
    field.write = write;
    return field;
}
}  // namespace ravel::git_changes::detail

namespace ravel::json {

template <>
struct RecordSpec<git_changes::GitStateProof> {
    static constexpr std::string_view name = "GitStateProof";
    static constexpr FieldSpec fields[] = {
        optional<&git_changes::GitStateProof::head_sha>("headSha"),
        required<&git_changes::GitStateProof::index_tree_sha>("indexTreeSha"),
        required<&git_changes::GitStateProof::working_tree_sha>("workingTreeSha"),
    };
};

template <>
struct EnumSpec<git_changes::GitChangeKind> {
    static constexpr std::string_view name = "GitChangeKind";
    static constexpr std::string_view names[] = {"added",  "modified",    "deleted", "renamed",
                                                 "copied", "typeChanged", "unmerged"};
};

template <>
struct RecordSpec<git_changes::GitChangeFile> {
    static constexpr std::string_view name = "GitChangeFile";
    static constexpr FieldSpec fields[] = {
        git_changes::detail::written_by(required<&git_changes::GitChangeFile::path>("path"),
                                        &git_changes::detail::write_path_text),
        git_changes::detail::written_by(optional<&git_changes::GitChangeFile::original_path>("originalPath"),
                                        &git_changes::detail::write_original_path_text),
        optional<&git_changes::GitChangeFile::staged>("staged"),
        optional<&git_changes::GitChangeFile::unstaged>("unstaged"),
        required<&git_changes::GitChangeFile::untracked>("untracked"),
        required<&git_changes::GitChangeFile::conflicted>("conflicted"),
    };
};

template <>
struct RecordSpec<git_changes::GitChangesSnapshot> {
    static constexpr std::string_view name = "GitChangesSnapshot";
    static constexpr FieldSpec fields[] = {
        required<&git_changes::GitChangesSnapshot::is_git_repo>("isGitRepo"),
        optional<&git_changes::GitChangesSnapshot::branch>("branch"),
        optional<&git_changes::GitChangesSnapshot::head_sha>("headSha"),
        required<&git_changes::GitChangesSnapshot::staged_count>("stagedCount"),
        required<&git_changes::GitChangesSnapshot::unstaged_count>("unstagedCount"),
        required<&git_changes::GitChangesSnapshot::untracked_count>("untrackedCount"),
        required<&git_changes::GitChangesSnapshot::conflicted_count>("conflictedCount"),
        required<&git_changes::GitChangesSnapshot::files>("files"),
        required<&git_changes::GitChangesSnapshot::proof>("proof"),
        optional<&git_changes::GitChangesSnapshot::last_commit_subject>("lastCommitSubject"),
        required<&git_changes::GitChangesSnapshot::head_reachable_from_upstream>("headReachableFromUpstream"),
        optional<&git_changes::GitChangesSnapshot::refused>("refused").skip_if_none(),
    };
};

}  // namespace ravel::json
