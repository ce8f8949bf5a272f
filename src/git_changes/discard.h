// Discarding the working-tree changes of one path: restoring a tracked file
// from the index, or deleting an untracked file or link whose previewed
// identity still matches. The file replaced or removed is proven to be the
// reviewed one after it left its name (core/proven_swap); a file saved anew
// meanwhile stays. The swap runs under git's own index lock, so a lock the
// user's git holds (a commit waiting in its editor) refuses the discard.
//
// The index's version is written by git beside the file and exchanged in, or,
// where the file system has no exchange, the file is set aside first; an
// untracked file is moved aside. A file saved anew meanwhile goes back, and
// one found where it went back is kept beside it and named. git's index lock
// is taken as an owned lock, so no git of the user's writes meanwhile. The
// discard is recorded first ("discardPath"), so the next start puts back what
// a crash left aside unless it is the reviewed file, and moves in the index's
// version still waiting beside a reviewed file set aside, each file told by
// what the record says of it (the reviewed file's identity or blob, the stamp
// of the version the discard wrote); it logs how it ended by what then stands
// at the path (finished: the index's version or no file; taken back: the
// reviewed file; left: a file the user wrote since, named, kept at the path
// or beside it). Errors say what the file system lacked and what was used
// instead. The discard decides only from runs that answered: the index entry,
// the blob and core.filemode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/write_intent.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// What an untracked deletion target is (a link is never followed).
enum class DiscardTargetFileType { RegularFile, Symlink };

/// The exact identity of an untracked deletion target.
struct DiscardTargetIdentity {
    DiscardTargetFileType file_type = DiscardTargetFileType::RegularFile;
    std::uint32_t mode = 0;          ///< type and permission bits of the path itself
    std::uint64_t byte_length = 0;   ///< file bytes, or the link's target text
    std::string content_sha256;      ///< of the same bytes

    bool operator==(DiscardTargetIdentity const&) const = default;
};

/// The answer of discard_git_path_preview.
struct DiscardGitPathPreview {
    std::string path;
    bool untracked = false;
    GitStateProof proof;
    std::optional<DiscardTargetIdentity> target_identity;
};

OpResult<DiscardGitPathPreview> discard_git_path_preview(Path const& repo, std::string const& path);
OpResult<git::GitOpResult> discard_git_path(Path const& repo, std::string const& path, bool confirmed_untracked_delete,
                                            GitStateProof const& expected,
                                            std::optional<DiscardTargetIdentity> const& expected_identity);

/// The repository directory joined with path, whose parent must resolve
/// inside the repository.
OpResult<Path> resolve_untracked_target(Path const& repo, std::string_view path);
/// The identity of target, read twice around the content digest.
OpResult<DiscardTargetIdentity> discard_target_identity_at(Path const& target, std::string_view path);
OpResult<DiscardTargetIdentity> discard_target_identity(Path const& repo, std::string_view path);
/// Deletes the untracked target only when its identity is still expected,
/// judged after it was moved aside ("discardPath" recorded first).
OpResult<void> remove_confirmed_untracked(Path const& repo, std::string_view path,
                                          DiscardTargetIdentity const& expected);
/// The recovery of a discard a crash cut short ("discardPath"): the file that
/// left its name goes back unless it is the reviewed one, and the private
/// folder goes.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_discard(git::PendingIntent const& intent);
/// Whether path's index entry is a regular file (mode 100644 or 100755).
OpResult<bool> index_entry_is_regular_file(Path const& repo, std::string_view path);

}  // namespace ravel::git_changes

namespace ravel::json {

template <>
struct EnumSpec<git_changes::DiscardTargetFileType> {
    static constexpr std::string_view name = "DiscardTargetFileType";
    static constexpr std::string_view names[] = {"regularFile", "symlink"};
};

template <>
struct RecordSpec<git_changes::DiscardTargetIdentity> {
    static constexpr std::string_view name = "DiscardTargetIdentity";
    static constexpr FieldSpec fields[] = {
        required<&git_changes::DiscardTargetIdentity::file_type>("fileType"),
        required<&git_changes::DiscardTargetIdentity::mode>("mode"),
        required<&git_changes::DiscardTargetIdentity::byte_length>("byteLength"),
        required<&git_changes::DiscardTargetIdentity::content_sha256>("contentSha256"),
    };
};

template <>
struct RecordSpec<git_changes::DiscardGitPathPreview> {
    static constexpr std::string_view name = "DiscardGitPathPreview";
    static constexpr FieldSpec fields[] = {
        required<&git_changes::DiscardGitPathPreview::path>("path"),
        required<&git_changes::DiscardGitPathPreview::untracked>("untracked"),
        required<&git_changes::DiscardGitPathPreview::proof>("proof"),
        optional<&git_changes::DiscardGitPathPreview::target_identity>("targetIdentity"),
    };
};

}  // namespace ravel::json
