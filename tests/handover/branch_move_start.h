// The tests of a branch move cut short: a fixture with the test's own
// temporary and data folders, and the next start's recovery of the moves and
// of the locks a killed move left.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// A test of a branch move cut short, in folders of its own.
struct BranchMoveStart : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};

    /// What the next start's recovery of interrupted writes does.
    static git::IntentRecoveryReport next_start() {
        return git::recover_interrupted_writes(
            {{std::string(handover::kBranchMoveIntent), handover::recover_branch_move},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }
};

}  // namespace ravel::test
