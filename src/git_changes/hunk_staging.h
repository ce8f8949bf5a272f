// Staging and unstaging one hunk: re-derived by its identity, applied to a
// private index, published under git's index lock and verified.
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
