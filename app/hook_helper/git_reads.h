// What the reviewed-head hooks read of a repository's files themselves, as
// git would answer it, so a check costs no git process where the files are
// plain: HEAD and the ref it names, a loose commit's tree and parents, an
// index's cached tree. Each answers nothing where the files are of another
// form (git then answers instead).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "git/object_format.h"

namespace ravel::hook {

/// HEAD of a checkout: the full ref it names (empty when detached) and its
/// commit (empty when the branch is unborn).
struct HeadState {
    std::string ref;  ///< the last ref HEAD reaches: the branch that holds its commit
    std::string commit;
    /// Every ref HEAD reaches through symbolic refs, the one it names first
    /// and ref last (one, where HEAD names a branch; none when detached).
    std::vector<std::string> links;
};

/// As many refs as git follows HEAD to: it reads five names at most, HEAD
/// among them.
inline constexpr std::size_t kMaxHeadLinks = 4;

/// HEAD read from git_dir/HEAD and the ref files of common_dir (loose, then
/// packed-refs), through branches that name other branches; nothing for a
/// HEAD or ref that is a link, a link out of refs/heads, a chain longer than
/// git follows, a reftable repository or a file that does not read as git
/// writes it.
std::optional<HeadState> read_head_files(std::string const& git_dir, std::string const& common_dir);

/// A commit's tree and parents, in order.
struct CommitHeader {
    std::string tree;
    std::vector<std::string> parents;
};

/// The header of the loose commit id in objects_dir; nothing when it is not
/// a loose object there (packed, in an alternate) or does not read as one.
std::optional<CommitHeader> read_loose_commit(std::string const& objects_dir, std::string const& id);

/// The tree the index at path records for all of its entries (its tree
/// cache, read with ids of the format); nothing when the cache does not
/// cover them.
std::optional<std::string> read_index_cached_tree(std::string const& path, git::ObjectFormat format);

}  // namespace ravel::hook
