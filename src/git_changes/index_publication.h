// Saved copies of the index and the verified publication of a prepared index
// under git's own index lock, taken with an owner record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/owned_lock.h"
#include "git_changes/changes_snapshot.h"
#include "git_changes/index_files.h"

namespace ravel::git_changes {

/// The live index file's bytes at one moment (none when it did not exist).
struct IndexSnapshot {
    std::filesystem::path index_path;
    std::optional<std::string> contents;

    static OpResult<IndexSnapshot> capture(Path const& repo);
    /// Puts the saved bytes back atomically, or removes an index that did not
    /// exist then.
    TextResult<void> restore() const;
};

/// A private index with a patch applied, and the trees before and after.
struct PreparedIndex {
    std::string contents;
    std::string captured_tree;
    std::string prepared_tree;
};

/// Ownership of "<index>.lock", taken with this process's owner record
/// (git/owned_lock.h); the lock is removed exactly when the guard ends.
class IndexLockGuard {
public:
    explicit IndexLockGuard(git::OwnedLock lock) : lock_(std::move(lock)) {}
    IndexLockGuard(IndexLockGuard&& o) noexcept = default;
    IndexLockGuard& operator=(IndexLockGuard&&) = delete;
    ~IndexLockGuard();

private:
    git::OwnedLock lock_;
};

/// A published index, held under its lock until the publication ends.
struct IndexPublication {
    std::filesystem::path index_path;
    std::optional<std::string> previous;
    std::string published;
    std::string expected_tree;
    IndexLockGuard lock;

    /// The tree id of the live index, read from a private copy while the
    /// lock is held.
    TextResult<std::string> verified_tree_sha(Path const& repo) const;
};

/// Takes git's index lock with this process's owner record; why not, as text.
TextResult<IndexLockGuard> lock_index(std::filesystem::path const& index_path);

/// The tree id of index bytes of the index file at index_path (in-process
/// where the repository allows it, else git on a private copy).
TextResult<std::string> tree_of_index_bytes(Path const& repo, std::filesystem::path const& index_path,
                                            std::string const& bytes);

/// Puts the snapshot back under git's index lock, only while HEAD still names
/// symbolic_ref at commit (the state it was taken in): the index of a branch
/// the user switched to meanwhile is left as it is. Why not, as text.
TextResult<void> restore_index_while_head_is(Path const& repo, IndexSnapshot const& snapshot,
                                             std::optional<std::string> const& symbolic_ref,
                                             std::optional<std::string> const& commit);

/// Applies patch (in reverse when asked) to a private copy of the snapshot.
TextResult<PreparedIndex> prepare_expected_hunk_index(Path const& repo, IndexSnapshot const& snapshot,
                                                      std::string_view patch, bool reverse);
/// Takes git's index lock, proves the live index is still the snapshot and
/// replaces it with the prepared bytes.
OpResult<IndexPublication> publish_expected_index_with(IndexSnapshot const& snapshot, PreparedIndex const& prepared);
/// The error to answer after a failure behind a publication, restoring the
/// previous index when nobody else has replaced it.
git::GitOpError hunk_error_after_index_publication(IndexPublication const& publication, git::GitErrorKind kind,
                                                   std::string message, std::string detail);

}  // namespace ravel::git_changes
