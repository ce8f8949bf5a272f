// Staging and unstaging one hunk: re-derived by its identity, applied to a
// private index, published under git's index lock and verified.
//
// The private index is published under git's own index.lock, taken as an
// owned lock with this process's record (index_publication.h,
// git/owned_lock.h): a lock a crash left is released by the next start or the
// next hunk action, while git's own lock there keeps the busy answer; the
// published index is verified, and the previous one restored where that
// fails. Whether a file takes hunk actions is git's index entry's to say.
//
// The file's diff and its shape are read while the snapshot's second reading
// is taken, and the private index is captured and prepared while the first
// stable reading is taken (both only read or write private files); a refusal
// of a reading still comes before the diff's or the preparation's. Whether
// the folder is a work tree is asked while the repository lock is taken. The
// captured, prepared and verified index trees are written in-process
// (git/tree_writer.h) where the repository allows it, else by `git
// write-tree` on a private copy.
#pragma once

#include <string>

#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// Stages (stage true) or unstages one hunk of path. With kept, the first
/// reading starts from the checkout's kept reading and the last verified one
/// is kept.
OpResult<git::GitOpResult> mutate_git_hunk(Path const& repo, std::string const& path, std::string const& hunk_id,
                                           GitStateProof const& expected, bool stage, KeptReadings* kept = nullptr);

inline OpResult<git::GitOpResult> stage_git_hunk(Path const& repo, std::string const& path, std::string const& hunk_id,
                                                 GitStateProof const& expected, KeptReadings* kept = nullptr) {
    return mutate_git_hunk(repo, path, hunk_id, expected, true, kept);
}
inline OpResult<git::GitOpResult> unstage_git_hunk(Path const& repo, std::string const& path,
                                                   std::string const& hunk_id, GitStateProof const& expected,
                                                   KeptReadings* kept = nullptr) {
    return mutate_git_hunk(repo, path, hunk_id, expected, false, kept);
}

}  // namespace ravel::git_changes
