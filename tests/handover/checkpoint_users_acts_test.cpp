// The checkpoint commit cut where its git holds it (the reference-transaction
// hook before the branch moves, and once it has moved, before the index
// follows), then one of the user's everyday acts, then two starts: the
// checkout holds what plain git's `git commit -a` cut at the same point and
// given the same act holds, as far as the user's work goes (the commit's
// tree, the files, and what the user's next `git commit -a` records and
// leaves out), the start settles once, says what it did, and leaves nothing
// of its own. A file the user marks with `git add -N` stays marked, and one
// the user marks assume-unchanged or skip-worktree keeps its mark as the
// index follows; an entry the user renamed follows with the commit's blob,
// and so does every entry the commit adds below a folder the user renamed;
// a HEAD the user detached at the commit, or gave another name there, has
// the index follow the commit, whatever became of the branch (taken back to
// the parent included). A file the user took back to the parent's version,
// its entry with it, keeps them: the commit never wrote the file.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "handover/checkpoint_commit.h"
#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct CheckpointUsersActs : UsersActsTest {
    // a.txt changed since the parent (the write's file), o.txt not; with a
    // folder, in/j.txt changed and in/n.txt new too, in/i.txt not.
    static void checkout_to_commit(GitRepo const& r, bool folder) {
        r.write("a.txt", "a\n");
        r.write("o.txt", "o\n");
        if (folder) {
            r.write("in/i.txt", "i\n");
            r.write("in/j.txt", "j\n");
        }
        r.commit_all("first");
        r.write("a.txt", "a changed\n");
        if (folder) {
            r.write("in/j.txt", "j rewritten\n");
            r.write("in/n.txt", "n\n");
        }
    }

    static git::IntentRecoveryReport start() {
        return git::recover_interrupted_writes(
            {{std::string(handover::kCheckpointCommitIntent), handover::recover_checkpoint_commit},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }
};

TEST_F(CheckpointUsersActs, TheUsersActsAfterACutAreKeptAsPlainGitKeepsThem) {
    struct Cut {
        char const* name;
        char const* state;  // the reference-transaction state git is killed in
        char const* said;   // what the start says of a cut with nothing of the user's since
    };
    std::vector<Cut> const cuts = {
        {"before the branch moved", "prepared", "was cut short before the branch moved; nothing of it is left"},
        {"once the branch moved", "committed", ", and the index follows it"},
    };
    using namespace users_acts;
    struct Row {
        UsersAct act;
        std::string said;  // what the start names of it once the branch moved (empty: the cut's own words)
        bool moves_branch = false;  // the act moves the branch itself, whatever the cut
        // An act on the index's entries alone (a flag, a rename) or on HEAD
        // alone (a detach, a new name): once the branch moved, plain git's
        // twin is the one whose index holds the commit's blobs (`git add -A`
        // before its commit), the index the start carries the act over to
        // (or brings to the commit HEAD stands on), and what the user's next
        // `git commit` records of the index is compared too.
        bool on_the_index = false;
        // The checkout holds the folder in/, where the commit changes a file
        // and adds one (only with a twin whose index holds the commit's
        // blobs once the branch moved: `git commit -a` takes no new file).
        bool folder = false;
        // What it names before the branch moved, where not the cut's own words.
        std::string said_before = {};
        // The act takes the branch back to the commit before HEAD's, which
        // there is only once the branch moved.
        bool once_moved = false;
    };
    std::vector<Row> const rows = {
        {nothing(), ""},
        {edit("a.txt"), ""},
        {edit("o.txt"), ""},
        {stage_edit("a.txt"), "a.txt (staged)"},
        {stage_in_part("a.txt"), "a.txt (staged)"},
        {stage_new("n.txt"), ""},
        {mark_intent("u.txt"), ""},
        {commit_all("o.txt"), "has moved on since", true},
        {switch_away(), "under another name since", false, true, true},
        {detach(), "under another name since", false, true, true},
        {detach_and_delete(), "under another name since, with refs/heads/main gone", false, true, true,
         "refs/heads/main is gone since"},
        {stash("o.txt"), ""},
        {checkout_path("a.txt"), ""},
        {assume_unchanged("a.txt"), "a.txt (marked assume-unchanged)", false, true},
        {skip_worktree("a.txt"), "a.txt (marked skip-worktree)", false, true},
        {assume_unchanged("o.txt"), "", false, true},
        {rename("a.txt", "a.txt.moved"), "a.txt (renamed to a.txt.moved)", false, true},
        // A folder renamed whole: the entry the commit adds below it
        // follows too, as after git's own commit and the same git mv.
        {rename("in", "in2"), "in/j.txt (renamed to in2/j.txt), in/n.txt (renamed to in2/n.txt)", false, true, true},
        // One file moved to a new folder under its name: the folder's other
        // files stay, and so does the entry the commit adds beside them.
        {{"git mv in/j.txt in2/j.txt",
          [](GitRepo const& r) {
              fs::create_directories(r.path() / "in2");
              r.git({"mv", "--", "in/j.txt", "in2/j.txt"});
          }},
         "as the user has them: in/j.txt (renamed to in2/j.txt)\n",
         false,
         true,
         true},
        {remove_cached("o.txt"), ""},
        {make_executable("a.txt"), ""},
        {link_in_place("a.txt"), ""},
        // A mark the user had given before the commit, which takes the
        // marked entry as the index holds it (as git commit -a does): the
        // entry is none the commit touches, and keeps what the user left it.
        {clear_flag("o.txt", "assume-unchanged"), ""},
        {clear_flag("o.txt", "skip-worktree"), ""},
        {keep_flag("o.txt", "skip-worktree"), ""},
        // HEAD left on the commit under another name, or detached there,
        // with the branch taken back to the parent: the commit is the
        // checkout's, and the index follows it.
        {.act = rename_and_take_back(),
         .said = "under another name since, with refs/heads/main back at ",
         .on_the_index = true,
         .folder = true,
         .once_moved = true},
        {.act = detach_and_take_back(),
         .said = "under another name since, with refs/heads/main back at ",
         .on_the_index = true,
         .folder = true,
         .once_moved = true},
        // The branch taken back under HEAD: left as the user has it, and the
        // line says how the branch went back.
        {.act = reset_soft(), .said = "moved refs/heads/main off it since (reset: moving to HEAD~1), to ",
         .once_moved = true},
        // The same with the reflogs emptied since: nothing tells how the
        // branch came to stand at the parent, and the line says so.
        {.act = then(reset_soft(),
                     {"git reflog expire --expire=now --all",
                      [](GitRepo const& r) { r.git({"reflog", "expire", "--expire=now", "--all"}); }}),
         .said = "is at the commit's parent ",
         .once_moved = true},
        // A file taken back to the parent's version, in the index and the
        // file, with HEAD under the branch's name or another: the user's
        // restore stays staged, where the commit never wrote the file.
        {.act = restore_from_parent("in/j.txt"),
         .said = "in/j.txt (restored to its earlier version)",
         .on_the_index = true,
         .folder = true,
         .once_moved = true},
        {.act = then(switch_away(), restore_from_parent("in/j.txt")),
         .said = "in/j.txt (restored to its earlier version)",
         .on_the_index = true,
         .folder = true,
         .once_moved = true},
    };
    std::size_t n = 0;
    for (auto const& cut : cuts) {
        for (auto const& row : rows) {
            bool const moved = std::string_view(cut.state) == "committed";
            if (row.once_moved && !moved) continue;
            SCOPED_TRACE(fmt::format("cut {}, then {}", cut.name, row.act.name));
            ++n;
            GitRepo const r(dir / "app" / std::to_string(n));
            GitRepo const twin(dir / "twin" / std::to_string(n));
            checkout_to_commit(r, row.folder);
            checkout_to_commit(twin, row.folder);
            if (row.act.before)
                for (GitRepo const* each : {&r, &twin}) row.act.before(*each);

            // Plain git's commit, killed at the same point. The twin's first
            // commit has ids of its own (it may be made a second later).
            bool const staged_twin = moved && row.on_the_index;
            std::string const twin_parent = twin.git({"rev-parse", "HEAD"});
            install_hook(twin, "reference-transaction", twin_killing_hook(cut.state));
            if (staged_twin) twin.git({"add", "-A"});
            std::vector<std::string> commit = {"commit", "-q", "-m", "checkpoint"};
            if (!staged_twin) commit.emplace_back("-a");
            EXPECT_NE(twin.try_git(commit).code, 0);
            fs::remove(twin.path() / ".git" / "hooks" / "reference-transaction");

            // The application's, killed there with its git.
            handover::CheckpointExpectation const e{"main", r.git({"rev-parse", "HEAD"}), r.git({"write-tree"}),
                                                    *git::snapshot_working_tree(r.path()), "checkpoint"};
            fs::path const pid = dir / fmt::format("writer-{}.pid", n);
            install_hook(r, "reference-transaction", killing_hook(pid, cut.state));
            ASSERT_TRUE(killed_while_running([&] {
                write_text(pid, std::to_string(::getpid()));
                (void)handover::commit_handover_checkpoint_inner(r.path(), e);
            }));
            fs::remove(r.path() / ".git" / "hooks" / "reference-transaction");
            ASSERT_EQ(r.git({"rev-parse", "HEAD"}) != e.parent, moved);
            ASSERT_EQ(twin.git({"rev-parse", "HEAD"}) != twin_parent, moved);

            for (GitRepo const* each : {&r, &twin}) {
                remove_stale_locks(*each);
                row.act.act(*each);
            }

            std::string const said = (moved || row.moves_branch) && !row.said.empty() ? row.said
                                     : !row.said_before.empty()                         ? row.said_before
                                                                                        : cut.said;
            expect_settled_once(r, folders, start, "the checkpoint commit ", said);

            EXPECT_EQ(r.git({"rev-parse", "HEAD^{tree}"}), twin.git({"rev-parse", "HEAD^{tree}"}));
            EXPECT_EQ(r.git({"ls-files", "-t", "--", "u.txt", "n.txt"}), twin.git({"ls-files", "-t", "--", "u.txt", "n.txt"}));
            EXPECT_EQ(index_flags(r), index_flags(twin));
            if (row.on_the_index) EXPECT_EQ(next_commit(r), next_commit(twin));
            EXPECT_EQ(next_commit_all(r), next_commit_all(twin));
        }
    }
}

}  // namespace
}  // namespace ravel::test
