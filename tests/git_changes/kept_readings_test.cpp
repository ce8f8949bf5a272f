// A reading kept from one command stands in for the next command's first
// reading only while nothing it stands on changed: each change of the table,
// made between two reads that share kept readings, must give exactly the
// answer of a read without them.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "git/diff_view.h"
#include "git/kept_readings.h"
#include "json/read.h"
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

// Three readings per case: the first fills the kept readings, the second starts from them after
// the change, and the third uses none and serves as the expected answer.
TEST(KeptReadings, AChangeSinceTheKeptReadingIsSeen) {
    PrivateRavelthornHome home;
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> change;
        // False for the rows whose change leaves the proof as it was: no change at all, and a new
        // file that the ignore rules hide.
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

        // Made anew for each case along with the repository, so no reading carries over from one
        // row to the next.
        KeptReadings kept;
        auto first = get_git_changes(repo.path(), &kept);
        ASSERT_TRUE(first) << first.error().raw;
        c.change(repo);
        auto again = get_git_changes(repo.path(), &kept);
        auto fresh = get_git_changes(repo.path());
        ASSERT_TRUE(again && fresh);
        EXPECT_EQ(again->proof, fresh->proof);
        EXPECT_EQ(again->files, fresh->files);
        // Without this check a row whose change had no effect would pass unnoticed, since both
        // later readings would simply repeat the first.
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
    // Two orders times three changes give six runs, each in its own repository. The side that
    // reads first fills the kept reading, and the other side is the one compared with a fresh
    // read.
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
                // value() throws on a failed read, so an error ends the test instead of comparing
                // empty diffs.
                auto const diff = git::get_git_diff(repo.path(), std::nullopt, &kept).value();
                auto const fresh = git::get_git_diff(repo.path(), std::nullopt).value();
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
        // "ONE" has as many bytes as "one", so the file's size cannot reveal the edit.
        if (edit) repo.write("h.txt", "ONE\n2\n3\n4\n5\n6\n7\n8\nnine\n");
        // The proof and the kept reading both date from before the edit. The action has to notice
        // that the kept reading is out of date, or it would find the old proof still matching.
        auto staged = stage_git_hunk(repo.path(), "h.txt", diff->hunks[0].id, diff->proof, &kept);
        if (edit) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().kind, git::GitErrorKind::StalePreview);
            // A refused action staged nothing, so the comparison below applies to the unedited run
            // alone.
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


// The tree git's own definition gives: "git add -A" and "git write-tree" on
// a throwaway copy of the repository's index.
std::string reference_tree(GitRepo const& repo, fs::path const& index) {
    // GIT_INDEX_FILE points both git commands at the copy, so the repository's own index is not
    // touched. The blobs and trees they write still go into the repository's object store.
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + index.string()};
    // Starting from a copy and not from an empty index matters: "add -A" keeps updating an ignored
    // file that the index already holds, but would skip it if the index were empty.
    copy_index_file(repo.path() / ".git" / "index", index);
    repo.git({"add", "-A"}, {}, env);
    auto tree = repo.git({"write-tree"}, {}, env);
    fs::remove(index);
    return tree;
}

// After each step between two readings, the panel, its proof and the diff
// view started from the kept readings answer what git answers on the same
// repository: the listing of "git status", the tree "git add -A" makes, and
// the texts of "git diff".
TEST(KeptReadings, EveryStepBetweenTwoReadingsIsSeenAsGitSeesIt) {
    PrivateRavelthornHome home;
    auto const chmod_x = [](GitRepo& r, char const* rel) {
        fs::permissions(r.path() / rel, fs::perms::owner_exec, fs::perm_options::add);
    };
    // The state made by before is what the kept readings record; change then alters it behind
    // their back.
    struct Step {
        char const* name;
        std::function<void(GitRepo&)> before;  // before the first readings
        std::function<void(GitRepo&)> change;  // between the readings
    };
    Step const steps[] = {
        {"a tracked file replaced by a folder, then a file made in it",
         [](GitRepo& r) {
             // Git does not list an empty folder, so the first reading sees a.txt as deleted and
             // nothing more. The file made later lies under a path that the index still holds as a
             // file.
             fs::remove(r.path() / "a.txt");
             fs::create_directory(r.path() / "a.txt");
         },
         [](GitRepo& r) { r.write("a.txt/new.txt", "n\n"); }},
        {"a tracked file replaced by a folder of ignored files, then the rule removed",
         [](GitRepo& r) {
             // The *.log rule hides x.log at first. Removing the rule makes it untracked without
             // anything in its folder having changed.
             fs::remove(r.path() / "a.txt");
             r.write("a.txt/x.log", "log\n");
         },
         [](GitRepo& r) { r.write(".gitignore", "\n"); }},
        {"the same, the rule in .git/info/exclude",
         [](GitRepo& r) {
             // This rule lives inside .git, so removing it changes no file of the working tree.
             r.write(".git/info/exclude", "*.tmp\n");
             fs::remove(r.path() / "a.txt");
             r.write("a.txt/x.tmp", "tmp\n");
         },
         [](GitRepo& r) { r.write(".git/info/exclude", "\n"); }},
        {"a file added past an ignore rule, then edited",
         [](GitRepo& r) {
             // Once forced into the index the file is tracked, and the *.log rule no longer hides
             // later edits to it.
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
         },
         [](GitRepo& r) { r.write("forced.log", "FORCED\n"); }},
        // What "add -A" takes of a listed path depends on whether the index
        // holds it (and on its mode, where file modes are off).
        {"a file added past an ignore rule, then removed from the index",
         [](GitRepo& r) {
             // The file on disk stays the same. Out of the index it falls under the ignore rule
             // again, so it must drop out of the working tree's tree.
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
         },
         [](GitRepo& r) { r.git({"rm", "-q", "--cached", "forced.log"}); }},
        {"an ignored file left in the working tree, added past the rule",
         [](GitRepo& r) { r.write("forced.log", "forced\n"); },
         [](GitRepo& r) { r.git({"add", "-f", "forced.log"}); }},
        {"an executable bit staged on an edited file while file modes are off",
         [](GitRepo& r) {
             // With file modes off, git takes the executable bit from the index and not from the
             // disk. The staged +x therefore turns a.txt from 100644 to 100755 in the tree
             // although the file was never touched.
             r.git({"config", "core.fileMode", "false"});
             r.write("a.txt", "edited\n");
         },
         [](GitRepo& r) { r.git({"update-index", "--chmod=+x", "a.txt"}); }},
        {"an index change of stat data only (a line-ending edit under text=auto, staged)",
         [](GitRepo& r) {
             // Under text=auto "a\r\n" is stored as "a\n", the blob already committed. Staging it
             // changes the stat data in the index but no object id.
             r.write(".gitattributes", "* text=auto\n");
             r.commit_all("attributes");
             r.write("a.txt", "a\r\n");
         },
         [](GitRepo& r) { r.git({"add", "a.txt"}); }},
        {"an attributes file edited while an entry has no stat data",
         [](GitRepo& r) {
             r.write(".gitattributes", "\n");
             r.commit_all("attributes");
             r.write("a.txt", "a\r\n");
             // read-tree fills the index without stat data, so whether a.txt is changed depends on
             // comparing content. "a\r\n" differs from the committed "a\n" until the new
             // attributes normalise it.
             r.git({"read-tree", "HEAD"});
         },
         [](GitRepo& r) { r.write(".gitattributes", "* text=auto\n"); }},
        {"core.fileMode turned off after a chmod", [chmod_x](GitRepo& r) { chmod_x(r, "a.txt"); },
         [](GitRepo& r) { r.git({"config", "core.fileMode", "false"}); }},
        {"core.fileMode turned on after a chmod made while off",
         [chmod_x](GitRepo& r) {
             // After the refresh the index's stat data agrees with the file, yet its recorded mode
             // is still 100644. Turning file modes on must bring out that difference though
             // neither the file nor the index changes.
             r.git({"config", "core.fileMode", "false"});
             chmod_x(r, "a.txt");
             r.git({"update-index", "--refresh"});  // the index records the chmod's stat data
         },
         [](GitRepo& r) { r.git({"config", "core.fileMode", "true"}); }},
        {"core.autocrlf set after a line-ending edit", [](GitRepo& r) { r.write("b.txt", "b\r\n"); },
         [](GitRepo& r) { r.git({"config", "core.autocrlf", "true"}); }},
        {"the repository's attributes file written after a line-ending edit",
         [](GitRepo& r) { r.write("b.txt", "b\r\n"); },
         [](GitRepo& r) { r.write(".git/info/attributes", "* text=auto\n"); }},
        {"an included configuration file turns core.fileMode off",
         [chmod_x](GitRepo& r) {
             // Written relative to the working tree, this lands beside the repository folder. Git
             // resolves include.path from the folder of the configuration file, .git, so the same
             // file is two levels up there. Editing it later leaves .git/config untouched.
             r.write("../extra.cfg", "");
             r.git({"config", "include.path", "../../extra.cfg"});
             chmod_x(r, "a.txt");
         },
         [](GitRepo& r) { r.write("../extra.cfg", "[core]\n\tfileMode = false\n"); }},
        {"git gc --prune=now", [](GitRepo& r) { r.write("b.txt", "changed\n"); },
         [](GitRepo& r) { r.git({"gc", "-q", "--prune=now"}); }},
        {"git prune from a linked worktree",
         [](GitRepo& r) {
             // A linked worktree shares the object store, so pruning there also deletes loose
             // objects that nothing in the main checkout refers to, such as the tree of a mere
             // snapshot.
             r.git({"worktree", "add", "-q", "../linked"});
             r.write("b.txt", "changed\n");
         },
         [](GitRepo& r) { GitRepo(r.path() / "../linked", false).git({"prune"}); }},
        {"a sparse checkout, its index read again from HEAD",
         [](GitRepo& r) {
             // The sparse checkout takes other/d.txt off the disk while HEAD still holds it. The
             // change is empty, so the second reading has to agree with git on an unaltered state.
             r.git({"sparse-checkout", "set", "dir"});
             r.git({"read-tree", "HEAD"});
         },
         [](GitRepo&) {}},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        TempDir dir;
        GitRepo repo(dir / "repo");
        repo.write(".gitignore", "*.log\n");
        repo.write("a.txt", "a\n");
        repo.write("b.txt", "b\n");
        repo.write("dir/c.txt", "c\n");
        repo.write("other/d.txt", "d\n");
        repo.commit_all("base");
        step.before(repo);

        // Kept apart so that the panel and the diff view each start from their own earlier
        // reading; with one shared object, the second caller could profit from what the first had
        // just refreshed.
        KeptReadings panel, view;
        ASSERT_TRUE(get_git_changes(repo.path(), &panel));
        ASSERT_TRUE(git::get_git_diff(repo.path(), std::nullopt, &view));
        step.change(repo);
        auto const again = get_git_changes(repo.path(), &panel);
        auto const diff = git::get_git_diff(repo.path(), std::nullopt, &view);
        ASSERT_TRUE(again) << again.error().raw;
        ASSERT_TRUE(diff) << diff.error();

        // Made after both readings because it writes objects into the repository. Made earlier, it
        // would put back objects that a prune step had just removed. The throwaway index lies
        // outside the working tree, so it is not listed as untracked.
        auto const tree = reference_tree(repo, dir / "reference.index");
        // -z ends records with NUL and leaves unusual paths unquoted; "all" names the files inside
        // an untracked folder instead of the folder alone.
        auto const status = repo.try_git({"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        EXPECT_EQ(again->files, parse_porcelain_status(status.out));
        EXPECT_EQ(again->proof.working_tree_sha, tree);
        EXPECT_EQ(diff->snapshot_sha, tree);
        EXPECT_EQ(diff->unstaged_diff, repo.try_git({"diff"}).out);
        // The tree comes from "add -A", so this comparison with HEAD includes untracked files,
        // which a plain "git diff HEAD" leaves out.
        EXPECT_EQ(diff->diff, repo.try_git({"diff", "HEAD", tree}).out);
        auto const numstat = repo.try_git({"diff", "--numstat", "HEAD", tree}).out;
        // --numstat prints one line per changed file, so the number of newlines is the number of
        // files.
        EXPECT_EQ(diff->files, static_cast<std::uint32_t>(std::count(numstat.begin(), numstat.end(), '\n')));
    }
}


// Seeded sequences of the steps users take between refreshes (edits of every
// size, new, removed and replaced files and folders, modes, the index, the
// ignore rules and the configuration), each refresh started from the kept
// reading and compared with git on the same repository.
TEST(KeptReadings, SeededSequencesOfStepsMatchGit) {
    PrivateRavelthornHome home;
    std::vector<std::string> const names = {"a.txt", "b.txt", "dir/c.txt", "dir/sub/d.txt", "e.log", "new.txt"};
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // The standard fixes this generator's sequence, so the seed in the trace is enough to
        // repeat a failing run.
        std::minstd_rand random(seed);
        // Gives 0 to n - 1, so pick(2) serves as a coin toss.
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        TempDir dir;
        GitRepo repo(dir / "repo");
        repo.write(".gitignore", "*.log\n");
        for (auto const& n : names) repo.write(n, n + "\n");
        repo.commit_all("base");
        // Lives through all 60 steps of a seed, so each reading builds on the one before and a
        // mistake kept in an early step can surface later.
        KeptReadings kept;
        for (int step = 0; step < 60; ++step) {
            auto const& name = names[pick(names.size())];
            auto const at = repo.path() / name;
            std::string trace;
            // pick(10) gives 0 to 9; cases 0 to 8 are listed, so default stands for 9.
            switch (pick(10)) {
            // Writes one to three "x" and a newline, so 2 to 4 bytes.
            case 0: repo.write(name, std::string(1 + pick(3), 'x') + "\n"); trace = "edit " + name; break;
            // remove_all copes with a file, a full folder or a path that is already gone, so the
            // step is valid in whatever state earlier ones left.
            case 1: std::filesystem::remove_all(at); trace = "remove " + name; break;
            case 2:
                std::filesystem::remove_all(at);
                std::filesystem::create_directories(at);
                // About half of these folders stay empty, and git does not report an empty folder.
                if (pick(2)) repo.write(name + "/inner.txt", "inner\n");
                trace = "folder " + name;
                break;
            case 3:
                // An earlier step may have removed the file or put a folder there; setting
                // permissions on a missing path would throw.
                if (std::filesystem::is_regular_file(at))
                    std::filesystem::permissions(at, std::filesystem::perms::owner_exec,
                                                 pick(2) ? std::filesystem::perm_options::add
                                                         : std::filesystem::perm_options::remove);
                trace = "chmod " + name;
                break;
            // The result is dropped because git fails when the name is neither on disk nor in the
            // index, which earlier steps can bring about. The step then changes nothing, and the
            // readings are still compared.
            case 4: (void)repo.try_git({"add", "-A", "-f", "--", name}); trace = "add " + name; break;
            case 5:
                (void)repo.try_git({"rm", "-q", "-r", "--cached", "--ignore-unmatch", "--", name});
                trace = "rm --cached " + name;
                break;
            // The dir/ rule hides untracked files below dir, while those in the index stay
            // visible. What it does to dir/c.txt thus depends on the add and rm steps before it.
            case 6: repo.write(".gitignore", pick(2) ? "*.log\n" : "*.log\ndir/\n"); trace = "ignore rules"; break;
            case 7: repo.write(".git/info/exclude", pick(2) ? "" : "new.txt\n"); trace = "exclude"; break;
            case 8: repo.git({"config", "core.fileMode", pick(2) ? "true" : "false"}); trace = "fileMode"; break;
            // Adds a carriage return before the newline, so the text differs from the base in its
            // line ending alone.
            default: repo.write(name, name + "\r\n"); trace = "line ends " + name; break;
            }
            SCOPED_TRACE(::testing::Message() << "step " << step << ": " << trace);
            auto const panel = get_git_changes(repo.path(), &kept);
            ASSERT_TRUE(panel) << panel.error().raw;
            auto const tree = reference_tree(repo, dir / "reference.index");
            auto const status = repo.try_git({"status", "--porcelain=v2", "-z", "--untracked-files=all"});
            // Turns the list into one JSON line per file, so that a mismatch prints as readable
            // text.
            auto shown = [](std::vector<GitChangeFile> const& files) {
                std::string out;
                for (auto const& f : files) out += json::write(f).dump() + "\n";
                return out;
            };
            // Stops at the first mismatch; later steps build on the same kept reading and would
            // repeat the failure.
            ASSERT_EQ(shown(panel->files), shown(parse_porcelain_status(status.out)));
            ASSERT_EQ(panel->proof.working_tree_sha, tree);
        }
    }
}

}  // namespace
}  // namespace ravel::test
