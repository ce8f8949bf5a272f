// What an index file says of itself that a view can use without asking git:
// the tree id its cache of trees records for all of its entries, and whether
// every entry is a plain one that git compares with its working file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::git {

/// What an index file's bytes tell.
struct CachedIndexFacts {
    /// The whole index's tree as its tree cache records it (40 lower-case
    /// hexadecimal digits): nothing when the cache does not hold it (a later
    /// change invalidated it, or there is none) or an entry is unmerged or
    /// only intended to be added.
    std::optional<std::string> tree;
    /// Every entry at stage 0, a file or a link (no submodule), with none of
    /// the assume-unchanged, skip-worktree or intent-to-add flags; and the
    /// index is neither split, sparse nor kept by a file-system monitor.
    bool plain = false;
};

/// Nothing when the bytes do not parse as an index of SHA-1 ids.
std::optional<CachedIndexFacts> read_cached_index_facts(std::string_view index_bytes);

}  // namespace ravel::git
