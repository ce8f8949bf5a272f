// Writing a handover note: the file created safely under .ravelthorn/handovers
// relative to pinned directory handles, its content stored as a git blob, and
// the one-file commit built in a private index without touching the checkout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "git/git_operation.h"

namespace ravel::handover {

/// The slug of a branch name in a note's file name: lower-case ASCII letters
/// and digits, single hyphens, at most 64 characters, "branch" when empty.
std::string handover_branch_slug(std::string_view branch);

/// Creates (or opens an existing real directory) name relative to parent, not
/// following a symbolic link.
std::expected<UniqueFd, git::GitOpError> open_handover_directory_at(int parent, std::string_view name);

/// A note created in the checkout whose commit is not settled yet; it owns
/// the handle of the handovers folder.
struct PendingHandoverArtifact {
    std::string relative_path;
    std::string file_name;
    UniqueFd directory;

    /// Removes the file through the folder handle; errors are ignored.
    void cleanup() const;
};

/// The folder of the notes, relative to the checkout root.
inline constexpr std::string_view kHandoverFolder = ".ravelthorn/handovers";

/// How many of the folders of the notes (".ravelthorn", then "handovers" in
/// it) a note written now would make: 2, 1 or 0 (what stands there, or
/// can't be looked at, counts as made already).
std::uint64_t handover_folders_missing(std::filesystem::path const& root);

/// A fresh note name for branch: "{UTC time}-{slug}-{12 random hex digits}.md".
std::string new_handover_file_name(std::string_view branch);

/// Creates the note with the Markdown exactly as given, flushed to disk and
/// pinned to the path it was created at.
std::expected<PendingHandoverArtifact, git::GitOpError> create_handover_file(std::filesystem::path const& root,
                                                                            std::string_view branch,
                                                                            std::string_view markdown);
/// The same under a name of new_handover_file_name. The note is written whole
/// under a temporary name beside it and placed at its name only while nothing
/// stands there, so a crash or a full disk never leaves a cut note.
std::expected<PendingHandoverArtifact, git::GitOpError> create_handover_file_named(std::filesystem::path const& root,
                                                                                  std::string const& file_name,
                                                                                  std::string_view markdown);

/// Stores the Markdown as a blob under a deadline; the blob id.
std::expected<std::string, git::GitOpError> write_handover_blob(
    std::filesystem::path const& root, std::string const& markdown,
    std::chrono::milliseconds deadline = std::chrono::seconds(60));

/// The commit that adds one file to parent, built in a private index.
struct BuiltHandoverCommit {
    std::string commit;
    std::string tree;
    std::string blob;
    std::string mode;
};
std::expected<BuiltHandoverCommit, git::GitOpError> build_handover_commit(std::filesystem::path const& root,
                                                                         std::string const& parent,
                                                                         std::string const& relative_path,
                                                                         std::string const& blob,
                                                                         std::string const& message);

/// The "ls-files --stage" output starts with the mode and the blob.
bool index_entry_matches(std::string_view mode, std::string_view blob, std::string_view ls_files_output);
/// The non-blank lines of a diff-tree name listing.
std::vector<std::string> changed_path_list(std::string_view diff_tree_output);

}  // namespace ravel::handover
