// The merge git makes in the checkout, killed while git waits at a hook, and
// the user's changes to what it merged before the next start: a merged file
// edited, staged in part or whole, its mode changed, a link or a folder in
// its place, renamed, out of the index, hidden from git by a flag and then
// edited, a file written where the merge removed one. Such a merge is the
// user's: the next start (or the one after a start cut short once it noted
// its settling) leaves it paused whole, exactly as plain git's refused
// `git merge --abort` leaves its twin, and settles it once. Once a start had
// placed the index, what the user did after it stays, as after git's abort.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_write/killed_checkout_merge.h"
#include "support/checkout_state.h"
#include "support/exec_kill.h"
#include "support/git_scenarios.h"
#include "support/unlink_kill.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Where the first recovery is cut short before the user acts.
enum class StartCut {
    None,           ///< it is not: the merge's own kill, then the user's act
    SettlingNoted,  ///< right after it noted its settlement
    PlacingIndex,   ///< as it renames the index it made over the index, once it noted that index
    IndexPlaced,    ///< right after it placed the index
};

// Whether a call renames something to the name "index".
bool renames_to_index(pid_t pid, __ptrace_syscall_info const& call) {
    if (call.entry.nr != SYS_renameat && call.entry.nr != SYS_renameat2
#ifdef SYS_rename
        && call.entry.nr != SYS_rename
#endif
    )
        return false;
#ifdef SYS_rename
    bool const plain = call.entry.nr == SYS_rename;
#else
    bool const plain = false;
#endif
    auto const target = traced_text(pid, plain ? call.entry.args[1] : call.entry.args[3]);
    return target == "index" || target.ends_with("/index");
}

using UserAct = std::function<void(GitRepo const&)>;

struct MergeTheUserChanged : KilledMergeAndAbortedTwin {
    // From a base of a.txt (five lines) and d.txt, the feature changes
    // a.txt's third line, removes d.txt and adds `added` files under n/;
    // main has a commit of its own. The checkout is on main.
    static void lines_to_merge(GitRepo const& r, int added, bool autocrlf) {
        if (autocrlf) r.git({"config", "core.autocrlf", "true"});
        r.write(".gitignore", "*.log\n");
        r.write("a.txt", "1\n2\n3\n4\n5\n");
        r.write("d.txt", "d\n");
        r.commit_all("base");
        r.git({"switch", "-q", "-c", "feature"});
        r.write("a.txt", "1\n2\nfeature 3\n4\n5\n");
        fs::remove(r.path() / "d.txt");
        for (int i = 1; i <= added; ++i) r.write(fmt::format("n/{:03}.txt", i), fmt::format("n {}\n", i));
        r.commit_all("feature work");
        r.git({"switch", "-q", "main"});
        r.write("m.txt", "main\n");
        r.commit_all("main work");
    }

    // The app's merge killed while git waits at prepare-commit-msg, plain
    // git killed there in the twin, then the app's first recovery cut short.
    void both_killed(GitRepo const& r, GitRepo const& twin, std::size_t n, int added, bool autocrlf, StartCut cut) {
        for (GitRepo const* each : {&r, &twin}) lines_to_merge(*each, added, autocrlf);
        ASSERT_EQ(r.git({"rev-parse", "HEAD", "feature"}), twin.git({"rev-parse", "HEAD", "feature"}));
        install_hook(twin, "prepare-commit-msg", "kill -KILL $PPID\n");
        EXPECT_NE(twin.try_git({"merge", "--no-ff", "refs/heads/feature"}).code, 0);
        ASSERT_TRUE(fs::exists(twin.path() / ".git" / "MERGE_HEAD"));
        install_hook(r, "prepare-commit-msg", killing_hook());
        ASSERT_NO_FATAL_FAILURE(merge_killed(r, {}, 700 + n));
        for (GitRepo const* each : {&r, &twin}) fs::remove(each->path() / ".git" / "hooks" / "prepare-commit-msg");
        switch (cut) {
            case StartCut::None: break;
            case StartCut::SettlingNoted:
                EXPECT_TRUE(kill_after_rename([&] { (void)recover(); }, ".merge-notes").killed());
                break;
            case StartCut::PlacingIndex:
                EXPECT_TRUE(kill_in_tree_at_syscall([&] { (void)recover(); }, renames_to_index).killed());
                break;
            case StartCut::IndexPlaced:
                EXPECT_TRUE(kill_after_rename([&] { (void)recover(); }, "index").killed());
                twin.git({"merge", "--abort"});
                break;
        }
        // The locks a killed recovery held, removed as git's refusal tells
        // the user to once no git runs.
        for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(r.path() / ".git" / lock);
    }

    // Nothing of the recovery's own is left: no notes, no private index.
    void expect_nothing_left(GitRepo const& r) {
        for (auto const& entry : fs::directory_iterator(folders.data() / "git-merge-notes"))
            ADD_FAILURE() << "left " << entry.path();
        for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".index.")) << entry.path();
    }
};

void append_to(GitRepo const& r, std::string const& path, std::string const& more) {
    r.write(path, read_text(r.path() / path) + more);
}

// Each act on the paused merge, in the app's checkout and in the twin, after
// the merge's own kill and after a start cut short once it noted its
// settling (nothing moved yet): the app's next start leaves the merge as
// plain git's paused merge with the same act, which git's abort refuses
// (or, for a rename, would undo whole), names the paths, says how to go on,
// and settles it once.
TEST_F(MergeTheUserChanged, AChangeOfTheUsersToWhatItMergedLeavesTheMergePausedAsGitLeavesIt) {
    struct Case {
        char const* name;
        UserAct act;
        std::string said;  // what the log names
        int added = 12;
        bool autocrlf = false;
        bool git_refuses = true;  // plain git's abort refuses it (else it would undo it, and lose what the user did)
    };
    std::vector<Case> const cases = {
        {"a merged file edited", [](GitRepo const& r) { append_to(r, "a.txt", "mine\n"); }, "a.txt (edited)", 1},
        {"a merged file edited, twelve files added", [](GitRepo const& r) { append_to(r, "a.txt", "mine\n"); },
         "a.txt (edited)"},
        {"a merged file's edit staged in part",
         [](GitRepo const& r) {
             r.write("a.txt", "mine 1\n2\nfeature 3\n4\n5\n");
             r.git({"add", "a.txt"});
             append_to(r, "a.txt", "mine 6\n");
         },
         "a.txt (staged, staged in part)"},
        {"a merged file's edit staged",
         [](GitRepo const& r) {
             append_to(r, "a.txt", "mine\n");
             r.git({"add", "a.txt"});
         },
         "a.txt (staged)", 12, false, false},
        {"a file the merge added edited", [](GitRepo const& r) { append_to(r, "n/012.txt", "mine\n"); },
         "n/012.txt (edited)"},
        {"a merged file made executable in the index",
         [](GitRepo const& r) { r.git({"update-index", "--chmod=+x", "a.txt"}); },
         "a.txt (its mode changed in the index)"},
        {"a merged file made executable in the work tree only",
         [](GitRepo const& r) { fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add); },
         "a.txt (its mode changed)"},
        {"a link in place of a merged file",
         [](GitRepo const& r) {
             fs::remove(r.path() / "a.txt");
             fs::create_symlink("m.txt", r.path() / "a.txt");
         },
         "a.txt (replaced by a link)"},
        {"a folder in place of a merged file",
         [](GitRepo const& r) {
             fs::remove(r.path() / "a.txt");
             r.write("a.txt/mine.txt", "mine\n");
         },
         "a.txt (replaced by a folder)"},
        {"a file written where the merge removed one", [](GitRepo const& r) { r.write("d.txt", "mine\n"); },
         "d.txt (written where only one side has a file)"},
        {"a merged file taken out of the index", [](GitRepo const& r) { r.git({"rm", "-q", "--cached", "a.txt"}); },
         "a.txt (removed from the index)"},
        {"a merged file edited while assume-unchanged hides it",
         [](GitRepo const& r) {
             r.git({"update-index", "--assume-unchanged", "a.txt"});
             append_to(r, "a.txt", "mine\n");
         },
         "a.txt (edited while assume-unchanged hides it from git)"},
        {"a merged file edited while skip-worktree hides it",
         [](GitRepo const& r) {
             r.git({"update-index", "--skip-worktree", "a.txt"});
             append_to(r, "a.txt", "mine\n");
         },
         "a.txt (edited while skip-worktree hides it from git)"},
        {"a merged file rewritten with LF under core.autocrlf=true",
         [](GitRepo const& r) { r.write("a.txt", "1\n2\nfeature 3\n4\n5\n"); }, "git's read refused to undo it", 12,
         true},
        {"a merged file renamed", [](GitRepo const& r) { r.git({"mv", "a.txt", "a2.txt"}); },
         "a.txt (renamed to a2.txt)", 12, false, false},
        {"a file the merge added renamed", [](GitRepo const& r) { r.git({"mv", "n/001.txt", "n2.txt"}); },
         "n/001.txt (renamed to n2.txt)", 1, false, false},
    };
    std::size_t n = 0;
    for (StartCut const cut : {StartCut::None, StartCut::SettlingNoted}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, cut == StartCut::None ? "" : ", after a start cut short once it "
                                                                             "noted its settling"));
            ++n;
            GitRepo const r(dir / "changed" / std::to_string(n));
            GitRepo const twin(dir / "changed-twins" / std::to_string(n));
            ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, n, c.added, c.autocrlf, cut));
            c.act(r);
            c.act(twin);
            if (c.git_refuses) {
                auto const abort = twin.try_git({"merge", "--abort"});
                EXPECT_NE(abort.code, 0) << "plain git's abort ran: " << abort.err;
            }

            WarningCapture const log;
            expect_settled();
            expect_as_twin(r, twin);
            EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("`git commit` concludes the merge, `git merge --abort` undoes it"),
                      std::string::npos)
                << log.text();
            expect_nothing_left(r);
            EXPECT_EQ(recover().settled, 0u);
        }
    }
}

// A new file of the user's that the merge never touched does not make the
// merge the user's: it is undone, and the file stays, with its entry, where
// git's abort would delete it.
TEST_F(MergeTheUserChanged, ANewFileOfTheUsersOwnLeavesTheUndoingAsItWas) {
    GitRepo const r(dir / "new");
    GitRepo const twin(dir / "new-twin");
    ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 900, 12, false, StartCut::None));
    for (GitRepo const* each : {&r, &twin}) {
        each->write("mine.txt", "mine\n");
        each->git({"add", "mine.txt"});
    }
    twin.git({"merge", "--abort"});
    twin.write("mine.txt", "mine\n");
    twin.git({"add", "mine.txt"});
    expect_settled();
    expect_as_twin(r, twin);
}

// The first start cut short right after it placed the index, then the
// user's act on the undone merge: whatever the index and the files hold is
// the user's doing, so the next start only removes the merge state the
// undoing left, as git's abort followed by the same act leaves the twin.
TEST_F(MergeTheUserChanged, WhatTheUserDidOnceTheIndexWasPlacedStays) {
    struct Case {
        char const* name;
        UserAct act;
    };
    std::vector<Case> const cases = {
        {"a merged file taken from the branch by hand",
         [](GitRepo const& r) { r.git({"checkout", "feature", "--", "a.txt"}); }},
        {"a file the merge added taken from the branch by hand, then edited",
         [](GitRepo const& r) {
             r.git({"checkout", "feature", "--", "n/001.txt"});
             append_to(r, "n/001.txt", "mine\n");
         }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "placed" / std::to_string(n));
        GitRepo const twin(dir / "placed-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 800 + n, 12, false, StartCut::IndexPlaced));
        c.act(r);
        c.act(twin);

        WarningCapture const log(WarningCapture::From::Information);
        expect_settled();
        expect_as_twin(r, twin);
        EXPECT_NE(log.text().find("what the index and the files hold since is the user's"), std::string::npos)
            << log.text();
        expect_nothing_left(r);
        EXPECT_EQ(recover().settled, 0u);
    }
}

// The first start killed as it renamed the index it made over the index,
// once its notes named that index and git's read had written the files: the
// next start knows the index was not placed (whatever the user's git wrote
// to the index since), so it goes on with the undoing where the user changed
// nothing, as git's abort, and leaves a merge the user changed as it stands.
TEST_F(MergeTheUserChanged, AnIndexNotedButNeverPlacedIsKnownForOne) {
    struct Case {
        char const* name;
        UserAct act;  // none: the user did nothing
    };
    std::vector<Case> const cases = {
        {"nothing done since", {}},
        {"a merged file's edit staged since",
         [](GitRepo const& r) {
             append_to(r, "a.txt", "mine\n");
             r.git({"add", "a.txt"});
         }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "placing" / std::to_string(n));
        GitRepo const twin(dir / "placing-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 870 + n, 12, false, StartCut::PlacingIndex));
        std::string notes;
        for (auto const& f : fs::directory_iterator(folders.data() / "git-merge-notes")) notes += read_text(f.path());
        ASSERT_NE(notes.find("\nplacing .index."), std::string::npos) << notes;
        if (c.act) {
            // git's read had written the reviewed files already: the twin's
            // paused merge stands where the killed read left its files.
            mirror_files(r.path(), twin.path());
            c.act(r);
            c.act(twin);
        } else {
            twin.git({"merge", "--abort"});
        }
        expect_settled();
        expect_as_twin(r, twin);
        expect_nothing_left(r);
        EXPECT_EQ(recover().settled, 0u);
    }
}

// An undo git's own read would refuse (an edit a flag hides, a folder in a
// merged file's place, a file rewritten under core.autocrlf=true) leaves the
// merge as plain git does and is settled at the first start; once the user
// has undone that change themselves, keeping the merge paused, two more
// starts leave it paused still.
TEST_F(MergeTheUserChanged, AMergeLeftToTheUserIsNeverUndoneByALaterStart) {
    struct Case {
        char const* name;
        UserAct act;
        UserAct undone;  // the user's own undoing of the act
        bool autocrlf = false;
    };
    std::vector<Case> const cases = {
        {"assume-unchanged and an edit",
         [](GitRepo const& r) {
             r.git({"update-index", "--assume-unchanged", "a.txt"});
             append_to(r, "a.txt", "mine\n");
         },
         [](GitRepo const& r) {
             r.git({"update-index", "--no-assume-unchanged", "a.txt"});
             r.git({"checkout", "--", "a.txt"});
         }},
        {"skip-worktree and an edit",
         [](GitRepo const& r) {
             r.git({"update-index", "--skip-worktree", "a.txt"});
             append_to(r, "a.txt", "mine\n");
         },
         [](GitRepo const& r) {
             r.git({"update-index", "--no-skip-worktree", "a.txt"});
             r.git({"checkout", "--", "a.txt"});
         }},
        {"a folder in place of a merged file",
         [](GitRepo const& r) {
             fs::remove(r.path() / "a.txt");
             r.write("a.txt/mine.txt", "mine\n");
         },
         [](GitRepo const& r) {
             fs::remove_all(r.path() / "a.txt");
             r.git({"checkout", "--", "a.txt"});
         }},
        {"a merged file rewritten with LF under core.autocrlf=true",
         [](GitRepo const& r) { r.write("a.txt", "1\n2\nfeature 3\n4\n5\n"); },
         [](GitRepo const& r) { r.git({"add", "a.txt"}); }, true},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        GitRepo const r(dir / "refused" / std::to_string(n));
        GitRepo const twin(dir / "refused-twins" / std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(both_killed(r, twin, 850 + n, 12, c.autocrlf, StartCut::None));
        c.act(r);
        c.act(twin);
        EXPECT_NE(twin.try_git({"merge", "--abort"}).code, 0);

        WarningCapture const log;
        auto const first = recover();
        EXPECT_EQ(first.failed + first.later, 0u) << first.describe();
        EXPECT_EQ(write_records(), 0u);
        expect_as_twin(r, twin);
        EXPECT_EQ(log.text().find("could not be brought back"), std::string::npos) << log.text();
        expect_nothing_left(r);

        c.undone(r);
        c.undone(twin);
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(recover().settled, 0u);
            expect_as_twin(r, twin);
        }
        EXPECT_NE(checkout_state(r).at("MERGE_HEAD"), "(none)");
    }
}

}  // namespace
}  // namespace ravel::test
