/*
 * Checks going back to an earlier commit inside an isolated workspace, using real checkouts made
 * by the shared state fixture. A successful restore first commits unsaved work, then adds a commit
 * whose tree equals the chosen checkpoint, so the branch only moves forward. The other tests cover
 * the refusals, which must leave HEAD where it was, and a save rejected by a hook, which must also
 * leave the index untouched.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/git_scenarios.h"
#include "support/temp_dir.h"
#include "worktree/studio_restore.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using Code = StudioRestoreError::Code;
using test::write_text;

struct StudioRestoreTest : test::StateFixture {
    std::filesystem::path wt;
    std::string first, second;
    void SetUp() override {
        // The base set-up has to run first, since the checkout, state and repository used below
        // come from it.
        StateFixture::SetUp();
        wt = checkout("turns");
        // Read before the second commit, so first is the parent of second and a valid checkpoint
        // to go back to.
        first = git_in(wt, {"rev-parse", "HEAD"});
        write_text(wt / "b.txt", "turn 2");
        git_in(wt, {"add", "b.txt"});
        git_in(wt, {"commit", "-q", "-m", "turn 2"});
        second = git_in(wt, {"rev-parse", "HEAD"});
    }
    std::string subject(std::string const& rev) { return git_in(wt, {"log", "-1", "--format=%s", rev}); }
};

TEST_F(StudioRestoreTest, SavesUnsavedWorkThenRecordsTheCheckpointTree) {
    write_text(wt / "a.txt", "unsaved edit");
    write_text(wt / "untracked.txt", "new");
    // A twelve-digit abbreviation with spaces around it is accepted, and the result reports the
    // full hash.
    auto done = studio_restore_turn(*state, wt.string(), " " + first.substr(0, 12) + " ");
    ASSERT_TRUE(done) << json::write(done.error()).dump();
    EXPECT_EQ(done->restored_from, first);
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), done->new_sha);
    EXPECT_EQ(subject("HEAD"), "Went back to " + first.substr(0, 8));
    EXPECT_EQ(subject("HEAD~1"), "Saved your work before going back");
    // The trees are compared because the restore is a new commit with its own hash, even though
    // its files are identical to the checkpoint's.
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD^{tree}"}), git_in(wt, {"rev-parse", first + "^{tree}"}));
    // Neither file is in the first commit: b.txt came with turn 2 and untracked.txt with the save,
    // so both must leave the disk.
    EXPECT_FALSE(std::filesystem::exists(wt / "b.txt"));
    EXPECT_FALSE(std::filesystem::exists(wt / "untracked.txt"));
    EXPECT_EQ(git_in(wt, {"show", "HEAD~1:untracked.txt"}), "new");  // the saved work stays reachable
    EXPECT_EQ(json::write(*done).dump(), R"({"newSha":")" + done->new_sha + R"(","restoredFrom":")" + first + R"("})");

    // Going back to where the files already are changes nothing.
    auto same = studio_restore_turn(*state, wt.string(), "HEAD");
    ASSERT_FALSE(same);
    EXPECT_EQ(json::write(same.error()).dump(),
              "{\"code\":\"nothingToRestore\",\"message\":\"Nothing to restore \u2014 your files already match that "
              "checkpoint.\",\"detail\":\"\"}");
}

TEST_F(StudioRestoreTest, Refusals) {
    repo->write("x.txt", "x");
    // Worktrees share one object store, so this commit resolves from wt. It was made on the
    // project's branch after wt split off, which makes it unreachable rather than unknown.
    std::string foreign = repo->commit_all("elsewhere");
    // A genuine linked worktree, but added with plain git outside the managed location, so it is
    // refused just as the main project is.
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", (dir / "mine").string()});
    struct Case {
        std::filesystem::path where;
        std::string target;
        Code code;
        std::string detail;  ///< checked when not empty
    } const cases[] = {
        {dir / "data", first, Code::NotARepo, ""},
        {dir / "missing", first, Code::NotARepo, ""},
        {project(), first, Code::NotAnIsolatedWorkspace, ""},
        {dir / "mine", first, Code::NotAnIsolatedWorkspace, ""},
        {wt, "   ", Code::NoTargetSelected, ""},
        {wt, "--output=/tmp/x", Code::UnknownTarget, "a checkpoint cannot begin with \"-\""},
        {wt, "nonexistent", Code::UnknownTarget, ""},
        {wt, foreign, Code::UnreachableTarget, foreign + " is not an ancestor of " + second},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.where.string() + " " + c.target);
        auto refused = studio_restore_turn(*state, c.where.string(), c.target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        if (!c.detail.empty()) {
            EXPECT_EQ(refused.error().detail(), c.detail);
        }
    }
    // No refusal above may have committed anything, not even a save.
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), second);

    // A pending merge is named.
    git_in(wt, {"update-ref", "MERGE_HEAD", first});
    // The target is valid and was refused for nothing else, so the MERGE_HEAD reference alone
    // causes this error.
    auto pending = studio_restore_turn(*state, wt.string(), first);
    EXPECT_EQ(json::write(pending.error()).dump(),
              R"({"code":"operationInProgress","message":"A merge is still being resolved. Finish or cancel it before going back.","detail":"MERGE_HEAD exists"})");
    EXPECT_EQ(StudioRestoreError::git_failed("record the restore", "x").message(), "Git couldn't record the restore.");
}


// A save of unsaved work that the repository's hook refuses puts the index
// back as it was: every entry with the flags git keeps in it.
TEST_F(StudioRestoreTest, ARefusedSaveLeavesTheIndexAsItWasFlagsIncluded) {
    // Linked worktrees use the hooks of their main repository, so this one also fires for commits
    // made in the checkouts below.
    test::install_hook(*repo, "pre-commit", "echo refused >&2\nexit 1\n");
    // Each make function puts one kind of flag on an index entry. Such flags live only in the
    // index and not in any tree, so rebuilding the index from a commit would lose them.
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> make;
    };
    std::vector<Case> const cases = {
        {"a skip-worktree file edited locally",
         [&](std::filesystem::path const& w) {
             git_in(w, {"update-index", "--skip-worktree", "b.txt"});
             write_text(w / "b.txt", "my local edit");
         }},
        {"an assume-unchanged file edited locally",
         [&](std::filesystem::path const& w) {
             git_in(w, {"update-index", "--assume-unchanged", "b.txt"});
             write_text(w / "b.txt", "my local edit");
         }},
        {"a file marked intent-to-add",
         [&](std::filesystem::path const& w) {
             write_text(w / "later.txt", "later");
             git_in(w, {"add", "-N", "later.txt"});
         }},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh checkout, flags1 to flags3, so flags from one cannot leak into
        // the next.
        auto const w = checkout("flags" + std::to_string(++n));
        write_text(w / "b.txt", "turn 2");
        git_in(w, {"add", "b.txt"});
        // Pointing the hooks path at /dev/null lets this set-up commit past the refusing hook.
        git_in(w, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "turn 2"});
        c.make(w);
        // A plain edit that git does see, so there is work to save and the hook is reached.
        write_text(w / "a.txt", "unsaved edit");
        std::string const head = git_in(w, {"rev-parse", "HEAD"});
        // With -v the listing marks skip-worktree and assume-unchanged entries by their tag
        // letter, so losing either flag changes this text.
        std::string const entries = git_in(w, {"ls-files", "--stage", "-v"});
        std::string const debug = git_in(w, {"ls-files", "--debug"});
        auto refused = studio_restore_turn(*state, w.string(), first);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), Code::GitFailed);
        EXPECT_EQ(refused.error().message(), "Git couldn't save your work before going back.");
        EXPECT_EQ(git_in(w, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(git_in(w, {"ls-files", "--stage", "-v"}), entries);
        // intent-to-add shows only in an entry's flags
        auto flags_of = [](std::string const& listing) {
            std::string out;
            // The debug listing also holds timestamps and other file data that may change without
            // harm, so only the text from "flags: " to the end of the line is kept. An entry
            // ending in "flags: 0" contributes just that.
            for (auto at = listing.find("flags: "); at != std::string::npos; at = listing.find("flags: ", at + 1))
                out += listing.substr(at, listing.find('\n', at) - at) + "\n";
            return out;
        };
        EXPECT_EQ(flags_of(git_in(w, {"ls-files", "--debug"})), flags_of(debug));
    }
}

}  // namespace
}  // namespace ravel::worktree
