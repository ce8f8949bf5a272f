// What the start's recovery of a merge cut short in a checkout says it did:
// a record whose checkout holds nothing of the merge (another repository
// stands there now, at the same commit, with the user's own change) is told
// as nothing changed, never as a merge undone.
#include <string>

#include <gtest/gtest.h>

#include "git/write_intent.h"
#include "git_write/git_write_fixture.h"
#include "git_write/merge_recovery.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

TEST_F(GitWriteFixture, ARecordWhoseCheckoutHoldsNothingOfTheMergeIsToldAsNothingChanged) {
    std::string const reviewed = head();
    std::string const source = feature("feature", "b.txt", "b\n");
    // The record as the merge in this checkout wrote it; a clone of the
    // repository, with a change of the user's, stands at its path now.
    git_write::CheckoutMergeRecord const record{"main",    reviewed, repo.git({"rev-parse", "HEAD^{tree}"}),
                                                repo.git({"rev-parse", "HEAD^{tree}"}),
                                                "feature", source,   std::nullopt};
    GitRepo clone(dir / "clone", false);
    clone.git({"clone", "-q", path.string(), "."});
    clone.write("a.txt", "the user's own\n");
    std::string const before = clone.git({"status", "--porcelain"});
    git::PendingIntent const intent{{},
                                    "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b",
                                    std::string(git_write::kCheckoutMergeIntent),
                                    clone.path(),
                                    {},
                                    0,
                                    git_write::checkout_merge_details(record)};

    WarningCapture warnings;
    auto const settled = git_write::recover_checkout_merge(intent);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, git::RecoveryOutcome::Settled);
    EXPECT_EQ(clone.git({"status", "--porcelain"}), before);
    EXPECT_EQ(clone.git({"rev-parse", "HEAD"}), reviewed);
    std::string const told = warnings.text();
    EXPECT_EQ(told.find("was undone"), std::string::npos) << told;
    EXPECT_NE(told.find("the merge of feature into main in " + clone.path().string() +
                        " was cut short before its commit; the checkout holds nothing of it to undo, so nothing was "
                        "changed"),
              std::string::npos)
        << told;
}

}  // namespace
}  // namespace ravel::test
