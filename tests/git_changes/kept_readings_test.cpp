// A reading kept from one command stands in for the next command's first
// reading only while nothing it stands on changed: each change of the table,
// made between two reads that share kept readings, must give exactly the
// answer of a read without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "git/diff_view.h"
#include "git/kept_readings.h"
#include "git_changes/change_diff.h"
#include "git_changes/changes_snapshot.h"
#include "git_changes/hunk_staging.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace git_changes;
namespace fs = std::filesystem;

TEST(KeptReadings, AChangeSinceTheKeptReadingIsSeen) {
    PrivateRavelthornHome home;
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> change;
        bool proof_changes = true;
    } const cases[] = {
        {"nothing", [](GitRepo&) {}, false},
        // Same size, right after the kept reading: only the stat data (and
        // the racy-clean rule) tell.
        {"a tracked file edited, same size", [](GitRepo& r) { r.write("a.txt", "A\n"); }},
        {"a new untracked file in a known folder", [](GitRepo& r) { r.write("dir/new.txt", "n\n"); }},
        {"a new file the ignore rules leave out", [](GitRepo& r) { r.write("dir/x.log", "l\n"); }, false},
        {"the index changed", [](GitRepo& r) { r.git({"add", "b.txt"}); }},
        // Rules outside the working tree change no stat data it holds.
        {"an untracked file left out by the rules outside the working tree",
         [](GitRepo& r) { r.write(".git/info/exclude", "u.txt\n"); }},
        {"an executable bit", [](GitRepo& r) {
             fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"HEAD moved", [](GitRepo& r) { move_head_to_index_tree(r); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        GitRepo repo(dir / "repo");
        write_kept_reading_checkout(repo);

        KeptReadings kept;
        auto first = get_git_changes(repo.path(), &kept);
        ASSERT_TRUE(first) << first.error().raw;
        c.change(repo);
        auto again = get_git_changes(repo.path(), &kept);
        auto fresh = get_git_changes(repo.path());
        ASSERT_TRUE(again && fresh);
        EXPECT_EQ(again->proof, fresh->proof);
        EXPECT_EQ(again->files, fresh->files);
        EXPECT_EQ(again->proof != first->proof, c.proof_changes);
    }
}

// The diff view and the panel share the checkout's kept reading: whichever
// read it, a change after it is seen by the other exactly as a read without
// it sees it.
TEST(KeptReadings, TheDiffViewAndThePanelShareTheirReading) {
    PrivateRavelthornHome home;
    std::function<void(GitRepo&)> const changes[] = {
        [](GitRepo&) {},
        [](GitRepo& r) { r.write("a.txt", "A\n"); },
        [](GitRepo& r) { r.write("dir/new.txt", "n\n"); },
    };
    for (bool panel_first : {true, false}) {
        for (std::size_t k = 0; k < std::size(changes); ++k) {
            SCOPED_TRACE(::testing::Message() << (panel_first ? "panel first, change " : "diff first, change ") << k);
            TempDir dir;
            GitRepo repo(dir / "repo");
            write_kept_reading_checkout(repo);
            KeptReadings kept;
            if (panel_first)
                ASSERT_TRUE(get_git_changes(repo.path(), &kept));
            else
                (void)git::get_git_diff(repo.path(), std::nullopt, &kept);
            changes[k](repo);
            if (panel_first) {
                auto const diff = git::get_git_diff(repo.path(), std::nullopt, &kept);
                auto const fresh = git::get_git_diff(repo.path(), std::nullopt);
                EXPECT_EQ(diff.snapshot_sha, fresh.snapshot_sha);
                EXPECT_EQ(diff.diff, fresh.diff);
                EXPECT_EQ(diff.unstaged_diff, fresh.unstaged_diff);
                EXPECT_EQ(diff.files, fresh.files);
            } else {
                auto const again = get_git_changes(repo.path(), &kept);
                auto const fresh = get_git_changes(repo.path());
                ASSERT_TRUE(again && fresh);
                EXPECT_EQ(again->proof, fresh->proof);
                EXPECT_EQ(again->files, fresh->files);
            }
        }
    }
}

// The hunk action's first reading starts from the diff's kept reading: an
// edit in between must still refuse the reviewed proof, and without one the
// hunk is staged and the next read agrees with a fresh one.
TEST(KeptReadings, TheHunkActionStartsFromTheDiffsReading) {
    PrivateRavelthornHome home;
    for (bool edit : {true, false}) {
        SCOPED_TRACE(edit ? "edited after the review" : "as reviewed");
        TempDir dir;
        GitRepo repo(dir / "repo");
        repo.write("h.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
        repo.commit_all("base");
        repo.write("h.txt", "one\n2\n3\n4\n5\n6\n7\n8\nnine\n");
        KeptReadings kept;
        auto diff = get_git_change_diff(repo.path(), "h.txt", GitChangeArea::Unstaged, &kept);
        ASSERT_TRUE(diff && !diff->hunks.empty());
        if (edit) repo.write("h.txt", "ONE\n2\n3\n4\n5\n6\n7\n8\nnine\n");
        auto staged = stage_git_hunk(repo.path(), "h.txt", diff->hunks[0].id, diff->proof, &kept);
        if (edit) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().kind, git::GitErrorKind::StalePreview);
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().raw;
        auto again = get_git_changes(repo.path(), &kept);
        auto fresh = get_git_changes(repo.path());
        ASSERT_TRUE(again && fresh);
        EXPECT_EQ(again->proof, fresh->proof);
        EXPECT_EQ(again->files, fresh->files);
    }
}

}  // namespace
}  // namespace ravel::test
