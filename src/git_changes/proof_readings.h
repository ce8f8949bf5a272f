// The state proofs with the working-tree look each was read from, so that a
// command's later reading compares against its earlier one instead of
// building the snapshot again when nothing changed in between.
//
// The last accepted reading of each checkout the panel read (get_git_changes,
// get_git_change_diff, and the last verification of a hunk action) is kept
// with the HEAD it was read at in git::KeptReadings (git/kept_readings.h, a
// managed state of the application registered at set-up); the diff view
// (get_git_diff) keeps its snapshot's look there too, and starts from the
// panel's. The next command's first reading is then a second look at it,
// which stands only as git/worktree_snapshot.h allows a kept reading to stand
// (the checkout still holding its repository where the reading found it, HEAD
// the commit it was read with, the files' stat data, the listed paths, the
// folders, the ignore verdicts, the configuration, attributes, ignore and
// sparse files and the snapshot's objects as they were); otherwise the
// reading is taken afresh. When only the index changed in listed paths (their
// entries, or the stat data they record), the tree stands but the kept status
// does not, and the listing is read again. Commands called without the state
// (tests, other subsystems) read afresh.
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
OpResult<ProofReading> read_state_proof(Path const& repo, ProofReading const* previous = nullptr);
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
