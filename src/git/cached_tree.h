// What an index file says of itself that a view can use without asking git:
// the tree id its cache of trees records for all of its entries, and whether
// every entry is a plain one that git compares with its working file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "git/object_format.h"

namespace ravel::git {

/// What an index file's bytes tell.
struct CachedIndexFacts {
    /// The whole index's tree as its tree cache records it (lower-case
    /// hexadecimal digits, 40 or 64 by the format): nothing when the cache does not hold it (a later
    /// change invalidated it, or there is none) or an entry is unmerged or
    /// only intended to be added.
    std::optional<std::string> tree;
    /// Every entry at stage 0, a file or a link (no submodule), with none of
    /// the assume-unchanged, skip-worktree or intent-to-add flags; and the
    /// index is neither split, sparse nor kept by a file-system monitor.
    bool plain = false;
};

/// Nothing when the bytes do not parse as an index of the format's ids (a
/// SHA-256 repository's index is read with ObjectFormat::Sha256).
std::optional<CachedIndexFacts> read_cached_index_facts(std::string_view index_bytes,
                                                        ObjectFormat format = ObjectFormat::Sha1);

}  // namespace ravel::git
