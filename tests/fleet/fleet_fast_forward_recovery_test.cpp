// The fleet's fast-forward of a checkout's branch killed on its way (once the
// checkout was detached, once the branch moved, once the files followed),
// then one of the user's everyday acts in the checkout before the next
// start, beside plain git's twin (the same steps by hand, cut at the same
// point, then the same act). The next start settles it once: where nothing
// of the user's stands in the way it is finished (or taken back, where the
// branch never moved) with the checkout on its branch; where the user
// changed a path the fast-forward changes, it ends wholly on the side the
// change was made on, the change kept as the twin keeps it (a flag the user
// gives the entry, or takes from it, decides no side, and the entry keeps
// what the user left it); a commit or a switch of the user's over the cut
// leaves everything where the user put it.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fleet/fleet_fast_forward.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"
#include "support/users_acts.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Where the fast-forward is cut short.
enum class Cut {
    Detached,  ///< after the checkout was detached at the old head
    Moved,     ///< after the branch moved to the new head
    Followed,  ///< after the index and the files followed, before HEAD named the branch again
};

// How the next start ends it.
enum class End {
    Finished,  ///< on the branch at the new head
    Back,      ///< on the branch at the old head, the branch with it
    Left,      ///< where the user put it
};

struct Commits {
    std::string old_head, new_head;
};

// A checkout on main at the old head, and the new head one commit on, which
// changes the third line of a.txt (nine lines); o.txt is another file.
Commits commits_of(GitRepo const& r) {
    r.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    r.write("o.txt", "o\n");
    Commits c;
    c.old_head = r.commit_all("old");
    r.write("a.txt", "1\n2\nthree\n4\n5\n6\n7\n8\n9\n");
    c.new_head = r.commit_all("new");
    r.git({"reset", "-q", "--hard", c.old_head});
    return c;
}

void append_to(GitRepo const& r, std::string const& path, std::string const& more) {
    r.write(path, read_text(r.path() / path) + more);
}

// What a checkout holds of the user's work, for comparing with the twin.
std::map<std::string, std::string> held(GitRepo const& r) {
    return {{"HEAD's tree", r.git({"rev-parse", "HEAD^{tree}"})},
            {"index", r.git({"ls-files", "-s"})},
            {"files", files_of(r.path())},
            {"status", r.git({"status", "--porcelain", "--untracked-files=all"})},
            {"index flags", index_flags(r)},
            // A stash by its tree: its message names a commit, whose id differs
            // between the twins (each commit has its own time).
            {"stashes", r.git({"stash", "list", "--format=%T"})}};
}

struct FastForwardRecovery : ::testing::Test {
    TempDir dir;

    static git::IntentRecoveryReport next_start() {
        return git::recover_interrupted_writes({{"fleetFastForward", fleet::recover_interrupted_fast_forward},
                                                {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }
};

TEST_F(FastForwardRecovery, AFastForwardCutShortEndsOnceOnTheSideTheUsersWorkStandsOn) {
    struct Act {
        std::string name;
        std::function<void(GitRepo const&)> act;
        std::string said;  // what the log names of the user's
        std::function<void(GitRepo const&)> before = {};  // what the user had done before the fast-forward
    };
    auto const flag_act = [](UsersAct const& a, std::string said) {
        return Act{a.name, a.act, std::move(said), a.before};
    };
    std::vector<Act> acts = {
        {"no act", [](GitRepo const&) {}, ""},
        {"an edit of the file it changes", [](GitRepo const& r) { append_to(r, "a.txt", "mine\n"); }, "a.txt (edited)"},
        {"an edit of another file", [](GitRepo const& r) { append_to(r, "o.txt", "mine\n"); }, ""},
        {"git add of the file it changes",
         [](GitRepo const& r) {
             append_to(r, "a.txt", "mine\n");
             r.git({"add", "a.txt"});
         },
         "a.txt (staged)"},
        {"git add -p of one of two edits of the file it changes",
         [](GitRepo const& r) {
             auto const text = read_text(r.path() / "a.txt");
             r.write("a.txt", "first\n" + text + "last\n");
             r.git({"add", "-p", "a.txt"}, "y\nn\n");
         },
         "a.txt (staged"},
        {"a new file staged",
         [](GitRepo const& r) {
             r.write("n.txt", "new\n");
             r.git({"add", "n.txt"});
         },
         ""},
        {"git add -N of a new file",
         [](GitRepo const& r) {
             r.write("n.txt", "new\n");
             r.git({"add", "-N", "n.txt"});
         },
         ""},
        {"git commit -a", [](GitRepo const& r) {
             append_to(r, "o.txt", "mine\n");
             r.git({"commit", "-q", "-a", "-m", "mine"});
         },
         ""},
        {"git switch to another branch", [](GitRepo const& r) { r.git({"switch", "-q", "-c", "other"}); }, ""},
        {"git stash of an edit of the file it changes",
         [](GitRepo const& r) {
             append_to(r, "a.txt", "mine\n");
             r.git({"stash", "-q"});
         },
         ""},
        {"git checkout -- of an edit of the file it changes",
         [](GitRepo const& r) {
             append_to(r, "a.txt", "mine\n");
             r.git({"checkout", "--", "a.txt"});
         },
         ""},
        {"git update-index --assume-unchanged of the file it changes", users_acts::assume_unchanged("a.txt").act,
         "a.txt (marked assume-unchanged)"},
        {"git update-index --skip-worktree of the file it changes", users_acts::skip_worktree("a.txt").act,
         "a.txt (marked skip-worktree)"},
        {"git mv of the file it changes", users_acts::rename("a.txt", "a.moved").act, "a.txt (renamed to a.moved)"},
        {"git rm --cached of the file it changes", users_acts::remove_cached("a.txt").act,
         "a.txt (removed from the index)"},
        {"chmod +x of the file it changes", users_acts::make_executable("a.txt").act, "a.txt (its mode changed)"},
        {"a link in the place of the file it changes", users_acts::link_in_place("a.txt").act,
         "a.txt (replaced by a link)"},
        {"git checkout --detach", users_acts::detach().act, ""},
        {"git checkout --detach && git branch -D main", users_acts::detach_and_delete().act, ""},
        // HEAD taken to the new head, under another name or detached, with
        // main taken back to the old head, where the fast-forward left HEAD.
        // (The locks a killed fast-forward held, removed first as git's
        // refusal tells the user to.)
        {"git switch -c mine main && git branch -f main <old head>", [](GitRepo const& r) {
             remove_stale_locks(r);
             std::string const old_head = r.git({"rev-parse", "HEAD"});
             r.git({"switch", "-q", "-c", "mine", "main"});
             r.git({"branch", "-f", "main", old_head});
         },
         "HEAD names refs/heads/mine since"},
        {"git checkout --detach main && git branch -f main <old head>", [](GitRepo const& r) {
             remove_stale_locks(r);
             std::string const old_head = r.git({"rev-parse", "HEAD"});
             r.git({"checkout", "-q", "--detach", "main"});
             r.git({"branch", "-f", "main", old_head});
         },
         "HEAD moved to "},
        // The branch taken back to the old head, where HEAD stands detached.
        {"git branch -f main HEAD", [](GitRepo const& r) { r.git({"branch", "-f", "main", "HEAD"}); },
         "was cut short before the branch moved, or once it was back"},
    };
    // Marks the user had given the file it changes before it, cleared after
    // the cut or left.
    for (auto const& [flag, named] : {std::pair{"assume-unchanged", "a.txt (assume-unchanged cleared)"},
                                      std::pair{"skip-worktree", "a.txt (skip-worktree cleared)"}}) {
        acts.push_back(flag_act(users_acts::clear_flag("a.txt", flag), named));
        acts.push_back(flag_act(users_acts::keep_flag("a.txt", flag), ""));
    }
    struct Row {
        Cut cut;
        std::size_t act;
        End end;
        char const* said = nullptr;    // what the log names of the user's, where not the act's
        char const* unsaid = nullptr;  // what the log must not name
    };
    // The acts by their place above.
    enum : std::size_t {
        Nothing, EditIt, EditOther, AddIt, AddPart, NewStaged, IntentToAdd, Commit, Switch, Stash, Restore,
        AssumeIt, SkipIt, RenameIt, UntrackIt, ModeIt, LinkIt, Detach, DetachAndDelete,
        RenameAtNewAndTakeBack, DetachAtNewAndTakeBack, TakeBack,
        ClearAssumed, KeepAssumed, ClearSkipped, KeepSkipped
    };
    // No change of the user's to the file it changes is named.
    char const* const none_of_it = "a.txt (";
    std::vector<Row> const rows = {
        {Cut::Moved, Nothing, End::Finished},     {Cut::Moved, EditIt, End::Back},
        {Cut::Moved, EditOther, End::Finished},   {Cut::Moved, AddIt, End::Back},
        {Cut::Moved, AddPart, End::Back},         {Cut::Moved, NewStaged, End::Finished},
        {Cut::Moved, IntentToAdd, End::Finished}, {Cut::Moved, Commit, End::Left},
        {Cut::Moved, Switch, End::Left},          {Cut::Moved, Stash, End::Finished},
        {Cut::Moved, Restore, End::Finished},     {Cut::Detached, Nothing, End::Back},
        {Cut::Detached, EditIt, End::Back},       {Cut::Detached, IntentToAdd, End::Back},
        {Cut::Detached, Commit, End::Left},       {Cut::Followed, Nothing, End::Finished},
        {Cut::Followed, EditIt, End::Finished},   {Cut::Followed, AddIt, End::Finished},
        {Cut::Followed, IntentToAdd, End::Finished},
        // A flag the user gives the entry decides no side: the entry keeps it
        // on the side the fast-forward ends on.
        {Cut::Moved, AssumeIt, End::Finished},    {Cut::Moved, SkipIt, End::Finished},
        {Cut::Followed, AssumeIt, End::Finished}, {Cut::Followed, SkipIt, End::Finished},
        {Cut::Detached, AssumeIt, End::Back},     {Cut::Moved, RenameIt, End::Back},
        {Cut::Moved, UntrackIt, End::Back},       {Cut::Moved, ModeIt, End::Back},
        {Cut::Moved, LinkIt, End::Back},
        // A mark the user had given the entry before it and cleared since
        // is the user's change, which decides no side either; one left as
        // it was is none, and neither is one the fast-forward's own read
        // took from the entry it updated (assume-unchanged, as git's does).
        {Cut::Moved, ClearAssumed, End::Finished},  {Cut::Moved, ClearSkipped, End::Finished},
        {Cut::Detached, ClearAssumed, End::Back},   {Cut::Detached, ClearSkipped, End::Back},
        {Cut::Moved, KeepAssumed, End::Finished, nullptr, none_of_it},
        {Cut::Moved, KeepSkipped, End::Finished, nullptr, none_of_it},
        {Cut::Followed, ClearAssumed, End::Finished, "", none_of_it},
        {Cut::Followed, KeepAssumed, End::Finished, nullptr, none_of_it},
        {Cut::Followed, KeepSkipped, End::Finished, nullptr, none_of_it},
        // HEAD, which the fast-forward detached at the old head itself,
        // detached again (nothing changes: it settles as before), or with its
        // branch deleted after that: HEAD stands at the old head, never at
        // the new one, and is left where the user put it.
        {Cut::Detached, Detach, End::Back},         {Cut::Moved, Detach, End::Finished},
        {Cut::Detached, DetachAndDelete, End::Left}, {Cut::Moved, DetachAndDelete, End::Left},
        // HEAD at the new head under another name or detached, with main back
        // at the old one: left where the user put it, as the twin has it;
        // main back where HEAD stands, the checkout put back on it there.
        {Cut::Moved, RenameAtNewAndTakeBack, End::Left},   {Cut::Followed, RenameAtNewAndTakeBack, End::Left},
        {Cut::Moved, DetachAtNewAndTakeBack, End::Left},   {Cut::Followed, DetachAtNewAndTakeBack, End::Left},
        {Cut::Moved, TakeBack, End::Back},
    };
    std::size_t n = 0;
    for (auto const& row : rows) {
        auto const& a = acts[row.act];
        char const* const cut_name = row.cut == Cut::Detached ? "once detached"
                                     : row.cut == Cut::Moved  ? "once the branch moved"
                                                              : "once the files followed";
        SCOPED_TRACE(fmt::format("cut {}, then {}", cut_name, a.name));
        ++n;
        // Each row's records and private files in folders of its own.
        PrivateWriteFolders const folders(dir / "rows" / std::to_string(n));
        GitRepo const r(dir / "checkouts" / std::to_string(n));
        GitRepo const twin(dir / "twins" / std::to_string(n));
        auto const c = commits_of(r);
        auto const tc = commits_of(twin);
        if (a.before)
            for (GitRepo const* each : {&r, &twin}) a.before(*each);
        std::string const step = row.cut == Cut::Detached ? "checkout --detach"
                                 : row.cut == Cut::Moved  ? "update-ref refs/heads/main"
                                                          : "read-tree -m -u";
        {
            GitInterposer crash(dir / "interposer" / std::to_string(n), {{step, "", kKillWriter}});
            ASSERT_TRUE(killed_while_running(
                [&] { (void)fleet::exact_branch_fast_forward(r.path(), "main", c.old_head, c.new_head); }));
        }
        // The twin: the same steps by plain git, cut at the same point.
        twin.git({"checkout", "-q", "--detach", tc.old_head});
        if (row.cut != Cut::Detached) twin.git({"update-ref", "refs/heads/main", tc.new_head, tc.old_head});
        if (row.cut == Cut::Followed) twin.git({"read-tree", "-m", "-u", tc.old_head, tc.new_head});
        ASSERT_EQ(held(r), held(twin)) << "the cut differs from the twin's";
        a.act(r);
        a.act(twin);

        WarningCapture const log(WarningCapture::From::Information);
        auto const first = next_start();
        EXPECT_EQ(first.failed + first.later, 0u) << first.describe() << fmt::format("\n{}", fmt::join(first.lines, "\n"));
        EXPECT_EQ(folders.write_records(), 0u);
        auto const after = checkout_state(r);
        auto const second = next_start();
        EXPECT_EQ(second.settled + second.failed + second.later, 0u) << second.describe();
        EXPECT_EQ(checkout_state(r), after) << "the second start changed the checkout";
        EXPECT_NE(log.text().find(row.said ? row.said : a.said), std::string::npos) << log.text();
        if (row.unsaid) {
            EXPECT_EQ(log.text().find(row.unsaid), std::string::npos) << log.text();
        }
        EXPECT_FALSE(fs::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
        for (auto const& entry : fs::directory_iterator(r.path() / ".git"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".index.")) << entry.path();
        switch (row.end) {
            case End::Finished:
                EXPECT_NE(log.text().find("it is finished at " + c.new_head), std::string::npos) << log.text();
                EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
                EXPECT_EQ(r.git({"rev-parse", "main"}), c.new_head);
                // What the user did stands as in the twin, which stays at the
                // old head: changed as there against HEAD, or (where the files
                // had followed) the same index and files.
                if (row.cut == Cut::Followed) {
                    EXPECT_EQ(held(r).at("index"), held(twin).at("index"));
                    EXPECT_EQ(held(r).at("files"), held(twin).at("files"));
                } else {
                    EXPECT_EQ(held(r).at("status"), held(twin).at("status"));
                }
                EXPECT_EQ(held(r).at("stashes"), held(twin).at("stashes"));
                EXPECT_EQ(held(r).at("index flags"), held(twin).at("index flags"));
                break;
            case End::Back:
                EXPECT_NE(log.text().find("it is taken back to " + c.old_head), std::string::npos) << log.text();
                EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
                EXPECT_EQ(r.git({"rev-parse", "main"}), c.old_head);
                EXPECT_EQ(held(r), held(twin));
                break;
            case End::Left: {
                EXPECT_NE(log.text().find("it is left"), std::string::npos) << log.text();
                EXPECT_EQ(held(r), held(twin));
                // main where the twin's is (the twins' commits hold the same
                // trees), or gone where the user deleted it.
                auto const main_of = [](GitRepo const& repo) {
                    return repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/main^{tree}"}).out;
                };
                EXPECT_EQ(main_of(r), main_of(twin));
                EXPECT_EQ(r.try_git({"symbolic-ref", "-q", "HEAD"}).out,
                          twin.try_git({"symbolic-ref", "-q", "HEAD"}).out);
                break;
            }
        }
    }
}

// A start that settles a fast-forward killed once the branch moved is cut
// short itself, once it moved HEAD to the new head, or once it moved the
// branch back under the user's edit: the next start ends it whole on the
// same side, with the checkout on its branch.
TEST_F(FastForwardRecovery, AStartCutShortWhileItSettlesAFastForwardIsFinishedByTheNext) {
    struct Case {
        char const* name;
        bool edit;          // the user edits the file the fast-forward changes
        std::string step;   // the git run the first start is killed after
        bool back;          // it ends at the old head
        bool before = false;   // killed right before that run instead
        bool flagged = false;  // the user had marked the file it changes assume-unchanged before it
    };
    Case const cases[] = {
        {"killed once HEAD reached the new head", false, "update-ref --no-deref", false},
        {"killed once the branch went back under the user's edit", true, "update-ref refs/heads/main", true},
        // The first start's settlement carried the entry with the user's
        // mark, which git's own read would have dropped: the next start
        // takes it for none of the user's since.
        {"killed once the files reached the new head, before HEAD did, over a mark the user had given", false,
         "update-ref --no-deref", false, true, true},
    };
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        PrivateWriteFolders const folders(dir / "rows" / std::to_string(n));
        GitRepo const r(dir / "checkouts" / std::to_string(n));
        auto const commits = commits_of(r);
        if (c.flagged) r.git({"update-index", "--assume-unchanged", "a.txt"});
        {
            GitInterposer crash(dir / "interposer" / std::to_string(n), {{"update-ref refs/heads/main", "", kKillWriter}});
            ASSERT_TRUE(killed_while_running(
                [&] { (void)fleet::exact_branch_fast_forward(r.path(), "main", commits.old_head, commits.new_head); }));
        }
        if (c.edit) append_to(r, "a.txt", "mine\n");
        {
            GitInterposer::Step const kill = c.before
                                                 ? GitInterposer::Step{c.step, std::string(kKillWriter) + "; exit 0", ""}
                                                 : GitInterposer::Step{c.step, "", kKillWriter};
            GitInterposer crash(dir / "interposer" / fmt::format("start-{}", n), {kill});
            ASSERT_TRUE(killed_while_running([&] { (void)next_start(); }));
        }
        WarningCapture const log(WarningCapture::From::Information);
        auto const report = next_start();
        EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
        EXPECT_EQ(folders.write_records(), 0u);
        EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(r.git({"rev-parse", "main"}), c.back ? commits.old_head : commits.new_head);
        EXPECT_EQ(r.git({"status", "--porcelain"}), c.edit ? " M a.txt" : "");
        EXPECT_NE(log.text().find(c.back ? "it is taken back to " + commits.old_head
                                         : "it is finished at " + commits.new_head),
                  std::string::npos)
            << log.text();
        EXPECT_FALSE(fs::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_FALSE(fs::exists(r.path() / ".git" / "index.lock"));
        if (c.flagged) {
            EXPECT_EQ(log.text().find("a.txt ("), std::string::npos) << log.text();
            EXPECT_EQ(r.git({"ls-files", "-v", "--", "a.txt"}), "h a.txt");
        }
    }
}

}  // namespace
}  // namespace ravel::test
