// Repository identity and the path arithmetic between a project, its
// repository and the repository's checkouts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/git_read.h"

namespace ravel::worktree {

/// Raw standard output of a git run that exited 0, else the text naming the
/// run and why it gave no answer (git's words where it wrote some).
std::expected<std::string, std::string> git_stdout(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args);

/// Whether a directory is a work tree whose revision contains the project.
struct WorktreeReadiness {
    enum class Kind {
        NotAWorkTree,
        RevisionUnresolved,
        ProjectPathMissing,
        PrefixUnavailable,
        Unanswered,  ///< a git run gave no answer (detail names it)
        Ready,
    };
    Kind kind = Kind::NotAWorkTree;
    std::string detail;  ///< the prefix, the error text or the tree id
};

WorktreeReadiness worktree_readiness(std::filesystem::path const& dir, std::optional<std::string> const& revision);
/// The tree id of a revision, none where git says there is none; revisions
/// that look like options are refused.
git::GitRead<std::optional<std::string>> read_tree_id(std::filesystem::path const& dir, std::string const& revision);
std::expected<std::filesystem::path, std::string> canonical_directory(std::filesystem::path const& path,
                                                                      std::string_view label);
std::expected<std::string, std::string> git_relative_prefix(std::filesystem::path const& dir);
std::expected<std::filesystem::path, std::string> canonical_git_common_dir(std::filesystem::path const& dir);
/// The same from what "rev-parse --git-common-dir" already wrote in dir (a
/// path relative to dir where it is relative).
std::expected<std::filesystem::path, std::string> canonical_named_common_dir(std::filesystem::path const& dir,
                                                                             std::string_view out);
/// The project's directory inside an isolated checkout.
std::expected<std::string, std::string> resolve_worktree_project_path(std::filesystem::path const& project,
                                                                      std::filesystem::path const& checkout);
std::filesystem::path resolve_path_with_missing_tail(std::filesystem::path const& path);
bool worktree_root_overlaps_project(std::filesystem::path const& root, std::filesystem::path const& project);
bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b);
bool path_is_under(std::filesystem::path const& path, std::filesystem::path const& root);
std::string comparable_worktree_registry_path(std::filesystem::path const& path);
std::expected<std::string, std::string> frontend_path(std::filesystem::path const& path);

/// Component-wise prefix test of two already comparable paths.
bool has_path_prefix(std::filesystem::path const& path, std::filesystem::path const& root);
/// Component-wise equality of two already comparable paths ("/a/b/" and
/// "/a/./b" are equal; links are not followed).
bool same_path_components(std::filesystem::path const& a, std::filesystem::path const& b);
/// Whether both paths exist and name one file (same device and inode).
bool same_file(std::filesystem::path const& a, std::filesystem::path const& b);

}  // namespace ravel::worktree
