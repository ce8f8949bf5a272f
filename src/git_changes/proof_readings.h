// The state proofs with the working-tree look each was read from, so that a
// command's later reading compares against its earlier one instead of
// building the snapshot again when nothing changed in between.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/worktree_snapshot.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// A proof and the look at the working tree it was read from.
struct ProofReading {
    GitStateProof proof;
    git::WorktreeReading worktree;
};

/// One reading of the proof; after previous, a second look compared with it.
/// refresh_index lets git write refreshed stat data into the repository's
/// index.
OpResult<ProofReading> read_state_proof(Path const& repo, ProofReading const* previous = nullptr,
                                        bool refresh_index = false);
/// Two equal readings back to back, at most three passes; the first pass may
/// start from a reading the command already holds.
OpResult<ProofReading> stable_state_reading(Path const& repo, ProofReading const* first = nullptr);
/// stable_head_worktree_proof, the first pass starting from a reading the
/// command already holds.
OpResult<ProofReading> stable_head_worktree_reading(Path const& repo, ProofReading const* first = nullptr);

/// A snapshot with the reading of its accepted proof.
struct ChangesRead {
    GitChangesSnapshot snapshot;
    ProofReading proof;
};
/// What a caller reads of an attempt's file list while the attempt's second
/// reading is taken (it must only read; it runs again on a later attempt).
using BesideSecondReading = std::function<void(std::vector<GitChangeFile> const&)>;
/// snapshot_for_repo with the reading of its accepted proof; without
/// with_branch, as changed_files_for_repo. With kept, the first reading is a
/// second look at the checkout's kept reading, and the accepted one is kept.
OpResult<ChangesRead> read_changes(Path const& repo, bool with_branch, KeptReadings* kept = nullptr,
                                   BesideSecondReading const& beside = {});

}  // namespace ravel::git_changes
