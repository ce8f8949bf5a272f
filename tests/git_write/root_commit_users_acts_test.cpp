// The first commit of a branch cut where its git holds it (in pre-commit,
// once "add -A" staged everything; in post-commit, once it is made), then
// one of the user's everyday acts, then two starts. Where nothing of the
// user's stands in what "add -A" staged, the start puts the index back as it
// was before the write, keeping every entry of the user's since (a new file
// staged, one marked with `git add -N`) and marking again what "add -A" took
// in from its intent-to-add marks; where the user staged over it (an edit,
// a flag, a rename, a mode, a link), or switched away, the staging stays
// whole as plain git's `git add -A && git commit` cut at the same point
// leaves it. Once committed, the commit stands wherever HEAD is, and the
// line says where the branch stands. Each start settles once, says what it
// did, and leaves nothing of its own.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_write/commit.h"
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

struct RootCommitUsersActs : UsersActsTest {
    // No commit yet: b.txt staged before the write, i.txt marked with
    // `git add -N`, a.txt not.
    static void unborn_checkout(GitRepo const& r) {
        r.write("a.txt", "a\n");
        r.write("b.txt", "b\n");
        r.write("i.txt", "i\n");
        r.git({"add", "b.txt"});
        r.git({"add", "-N", "i.txt"});
    }

    static git::IntentRecoveryReport start() {
        return git::recover_interrupted_writes({{"rootCommit", git_write::recover_interrupted_root_commit},
                                                {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }
};

TEST_F(RootCommitUsersActs, TheUsersActsAfterACutAreKeptAndTheStagingEndsWhole) {
    using namespace users_acts;
    struct Row {
        UsersAct act;
        std::string said;   // what the start says after a cut in pre-commit
        bool as_twin;       // the index stays whole as plain git's (else it goes back, the user's entries kept)
        std::vector<std::string> users_paths = {};  // the paths the user's act concerns
        bool needs_commit = false;  // the act needs HEAD at a commit (a detach): done once committed only
        // What the start says once committed, where not that the branch has its first commit.
        std::string said_committed = {};
    };
    std::string const undone = "it is taken back: the index holds what it held before";
    std::vector<Row> const rows = {
        {nothing(), undone, false},
        {edit("a.txt"), "the user has changed what it staged since: a.txt (edited)", true},
        {stage_edit("a.txt"), "the user has changed what it staged since: a.txt (staged)", true},
        {stage_in_part("a.txt"), "the user has changed what it staged since: a.txt (staged, staged in part)", true},
        {stage_new("n.txt"), undone, false, {"n.txt"}},
        {mark_intent("u.txt"), undone, false, {"u.txt"}},
        {switch_away(), "the checkout has left refs/heads/main since", true},
        // HEAD detached at the first commit, its branch deleted after that or
        // not: the commit stands with the index it committed.
        {detach(), "", true, {}, true},
        {detach_and_delete(), "", true, {}, true, "under another name since, with refs/heads/main gone"},
        // HEAD given another name at the first commit, its branch deleted
        // after that, or a new branch with no commit yet over the index.
        {then(switch_away(), {"git branch -D main", [](GitRepo const& r) { r.git({"branch", "-q", "-D", "main"}); }}),
         "", true, {}, true, "under another name since, with refs/heads/main gone"},
        {{"git checkout --orphan other", [](GitRepo const& r) { r.git({"checkout", "-q", "--orphan", "other"}); }},
         "", true, {}, true,
         "refs/heads/main has its first commit since ("},
        {checkout_path("a.txt"), undone, false},
        {assume_unchanged("a.txt"), "the user has changed what it staged since: a.txt (marked assume-unchanged)", true},
        {skip_worktree("a.txt"), "the user has changed what it staged since: a.txt (marked skip-worktree)", true},
        {assume_unchanged("b.txt"), undone, false, {"b.txt"}},
        {rename("a.txt", "a.moved"), "the user has changed what it staged since: a.txt (renamed to a.moved)", true},
        {remove_cached("a.txt"), undone, false, {"a.txt"}},
        {make_executable("a.txt"), "the user has changed what it staged since: a.txt (its mode changed)", true},
        {link_in_place("a.txt"), "the user has changed what it staged since: a.txt (replaced by a link)", true},
        // A staged entry the user had marked before the write, which "add
        // -A" leaves as it is: none the write touches, it keeps what the
        // user left it.
        {clear_flag("b.txt", "assume-unchanged"), undone, false, {"b.txt"}},
        {clear_flag("b.txt", "skip-worktree"), undone, false, {"b.txt"}},
    };
    struct Cut {
        char const* hook;
        bool committed;
    };
    std::size_t n = 0;
    for (Cut const cut : {Cut{"pre-commit", false}, Cut{"post-commit", true}}) {
        for (auto const& row : rows) {
            if (row.needs_commit && !cut.committed) continue;
            SCOPED_TRACE(fmt::format("cut in {}, then {}", cut.hook, row.act.name));
            ++n;
            GitRepo const r(dir / "app" / std::to_string(n));
            GitRepo const twin(dir / "twin" / std::to_string(n));
            unborn_checkout(r);
            unborn_checkout(twin);
            if (row.act.before)
                for (GitRepo const* each : {&r, &twin}) row.act.before(*each);
            std::string const before = r.git({"ls-files", "-s"});

            install_hook(twin, cut.hook, twin_killing_hook());
            twin.git({"add", "-A"});
            EXPECT_NE(twin.try_git({"commit", "-q", "-m", "first"}).code, 0);
            fs::remove(twin.path() / ".git" / "hooks" / cut.hook);

            fs::path const pid = dir / fmt::format("writer-{}.pid", n);
            install_hook(r, cut.hook, killing_hook(pid));
            ASSERT_TRUE(killed_while_running([&] {
                write_text(pid, std::to_string(::getpid()));
                (void)git_write::git_commit_blocking(r.path(), "first");
            }));
            fs::remove(r.path() / ".git" / "hooks" / cut.hook);
            ASSERT_EQ(r.try_git({"rev-parse", "--verify", "-q", "HEAD"}).code == 0, cut.committed);
            ASSERT_EQ(folders.write_records(), 1u);

            for (GitRepo const* each : {&r, &twin}) {
                remove_stale_locks(*each);
                row.act.act(*each);
            }

            std::string const said = !cut.committed             ? row.said
                                     : row.said_committed.empty() ? std::string("the branch has its first commit since")
                                                                  : row.said_committed;
            expect_settled_once(r, folders, start, "the first commit in " + r.path().string(), said);

            EXPECT_EQ(files_of(r.path()), files_of(twin.path()));
            if (cut.committed || row.as_twin) {
                EXPECT_EQ(r.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
                EXPECT_EQ(index_flags(r), index_flags(twin));
                EXPECT_EQ(r.git({"status", "--porcelain"}), twin.git({"status", "--porcelain"}));
                continue;
            }
            // Back as before, with each entry of the user's since.
            for (auto const& path : row.users_paths) {
                EXPECT_EQ(r.git({"ls-files", "-s", "-v", "--", path}), twin.git({"ls-files", "-s", "-v", "--", path}))
                    << path;
                EXPECT_EQ(r.git({"diff", "--name-status", "--", path}), twin.git({"diff", "--name-status", "--", path}))
                    << path;
            }
            EXPECT_EQ(r.git({"ls-files", "-s", "--", "b.txt", "i.txt"}), before);
            EXPECT_NE(r.git({"diff", "--name-only", "--diff-filter=A"}).find("i.txt"), std::string::npos)
                << "i.txt is marked intent-to-add again";
        }
    }
}

}  // namespace
}  // namespace ravel::test
