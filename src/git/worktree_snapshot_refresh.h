// git's refresh of the repository's index, kept in a look's own reading: a
// look's status reads a private copy of the index (its bytes and times), which
// git refreshes as a status refreshes an index it may write (the stat data of
// the files it found unchanged, a racily clean entry's among them, brought up
// to the files'), so the repository's index and its lock are never touched.
// The refreshed copy stands for the repository's index while that index holds
// the bytes it was copied from: a later look judges the files' stat data by it,
// so a file whose stat data the index no longer matches is read again once,
// not at every look. Its entries are the index's (the same paths, modes, ids
// and flags); only their stat data differ.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/private_index.h"
#include "git/worktree_snapshot_basis.h"
#include "git/worktree_snapshot_index.h"

namespace ravel::git::snapshot_parts {

/// A private copy of an index that a look's git status refreshes.
class RefreshCopy {
public:
    /// A copy of file (its bytes and times); nothing where there is no index
    /// file, or the copy cannot be made (the status then reads the
    /// repository's index without writing it).
    static std::optional<RefreshCopy> of(IndexFileRead const& file);

    /// The arguments before a status that hand git the copy, written whole
    /// (never split: a split index's write would make and expire the
    /// repository's shared index files).
    static std::vector<std::string> const& config_args();
    /// The variables that hand git the copy as its index.
    std::vector<std::pair<std::string, std::string>> env() const;

    /// The copy as git's status left it, where git wrote it and it still holds
    /// the entries of from: what stands for from at later looks. Nothing where
    /// git left the copy as it was.
    std::shared_ptr<IndexState const> refreshed(IndexState const& from) const;

private:
    RefreshCopy(PrivateIndexFile file, struct stat seeded) : file_(std::move(file)), seeded_(seeded) {}
    PrivateIndexFile file_;
    struct stat seeded_ {};
};

/// What a look seeds its refresh copy from: the refreshed index the earlier
/// look kept, while the repository's index (now) holds the bytes it was
/// refreshed from; else the index as read.
IndexFileRead const& refresh_seed(ReadingBasis const* previous, IndexState const& now);

/// previous, standing as it is for a later look at the index state index,
/// with refreshed as git's refresh of that index: previous itself where
/// nothing changed (or index is not previous's own index state), else a copy
/// holding the new refresh.
std::shared_ptr<ReadingBasis const> with_refreshed(std::shared_ptr<ReadingBasis const> const& previous,
                                                  std::shared_ptr<IndexState const> const& index,
                                                  std::shared_ptr<IndexState const> refreshed);

/// The index whose recorded stat data a later look compares the files with:
/// previous's refreshed index while the repository's index is the one it was
/// refreshed from (now is previous's own index state), else now.
IndexState const& judged_index(ReadingBasis const& previous, IndexState const& now);

}  // namespace ravel::git::snapshot_parts
