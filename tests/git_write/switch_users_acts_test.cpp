// A switch that stashes or commits the checkout's changes first, cut where
// its git can be held (before its stash is pushed, as the stash's ref is
// written before the files are cleaned, once the push is done, before the
// switch; in pre-commit, in post-commit, before the switch once it
// committed), then one of the user's everyday acts, then two starts,
// compared with plain git's `git stash push -u` (or `git add -A && git
// commit`) and `git switch` cut at the same point and given the same act.
// The start undoes what the switch made only where the switch is known to
// have made it and nothing of the user's stands in the way: a stash applied
// back only where its push is known to have cleaned the files, a commit
// taken back whole, HEAD and the index. Anywhere else the checkout stays as
// plain git's twin holds it: a stash the switch did not make is never
// applied, a stash the user put away never comes back, and a commit the user
// worked over is kept whole. A flag the user gives an entry the switch
// stashed or committed a change of, or takes from it, stands in the way as
// an edit does. Each start settles once and says what it did.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/write_intent.h"
#include "git_write/branch_switch.h"
#include "git_write/switch_recovery.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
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
using git_write::SwitchStrategy;

// Where the app's switch (and plain git's twin) is cut.
struct SwitchCut {
    char const* name;
    SwitchStrategy strategy;
    char const* hook = nullptr;   // a hook of the repository that kills it
    char const* state = nullptr;  // the hook's first argument it kills in
    char const* before = nullptr;  // else: the git command (the app's) it is killed right before
    char const* after = nullptr;   // or right after
    bool undone = false;          // with nothing of the user's since, the start takes the switch's work back
    bool clean = false;           // the cut leaves the checkout clean (the push cleaned it, the commit took it)
};

struct SwitchUsersActs : UsersActsTest {
    // main with a.txt and c.txt, "other" a commit on with o.txt; c.txt
    // edited in the checkout.
    static void checkout_to_switch(GitRepo const& r) {
        r.write("a.txt", "a\n");
        r.write("c.txt", "c\n");
        r.commit_all("first");
        r.git({"switch", "-q", "-c", "other"});
        r.write("o.txt", "o\n");
        r.commit_all("other");
        r.git({"switch", "-q", "main"});
        r.write("c.txt", "c\nwork in progress\n");
    }

    static git::IntentRecoveryReport start() {
        return git::recover_interrupted_writes({{"switchBranch", git_write::recover_interrupted_switch}});
    }

    // Plain git's twin of the switch, cut at the same point.
    static void twin_cut(GitRepo const& t, SwitchCut const& cut) {
        bool const stash = cut.strategy == SwitchStrategy::Stash;
        if (cut.hook) install_hook(t, cut.hook, twin_killing_hook(cut.state ? cut.state : ""));
        bool const before_prepared = cut.before && std::string_view(cut.before).starts_with("stash");
        if (!before_prepared) {
            if (stash) {
                (void)t.try_git({"stash", "push", "-q", "--include-untracked", "-m", "wip"});
            } else {
                t.git({"add", "-A"});
                (void)t.try_git({"commit", "-q", "-m", "wip"});
            }
        }
        if (cut.hook) fs::remove(t.path() / ".git" / "hooks" / cut.hook);
        remove_stale_locks(t);
    }

    void app_cut(GitRepo const& r, SwitchCut const& cut, std::size_t n) {
        auto p = git_write::switch_branch_preview(r.path(), "other", false);
        ASSERT_TRUE(p) << p.error().message;
        git_write::SwitchRequest const request{"other", false, p->target_sha, p->source_head_sha,
                                               p->source_index_tree_sha, p->source_working_tree_sha, cut.strategy,
                                               std::string("wip")};
        fs::path const pid = dir / fmt::format("writer-{}.pid", n);
        if (cut.hook) install_hook(r, cut.hook, killing_hook(pid, cut.state ? cut.state : ""));
        std::vector<GitInterposer::Step> steps;
        if (cut.before) steps.push_back({cut.before, std::string(kKillWriter) + "; exit 0", ""});
        if (cut.after) steps.push_back({cut.after, "", kKillWriter});
        {
            GitInterposer interposed(dir / "interposer" / std::to_string(n), steps);
            ASSERT_TRUE(killed_while_running([&] {
                write_text(pid, std::to_string(::getpid()));
                (void)git_write::switch_branch(r.path(), request);
            }));
        }
        if (cut.hook) fs::remove(r.path() / ".git" / "hooks" / cut.hook);
        remove_stale_locks(r);
        ASSERT_EQ(folders.write_records(), 1u);
    }
};

// The trees of the stash list's entries, newest first.
std::string stashed_trees(GitRepo const& r) {
    if (r.try_git({"rev-parse", "--verify", "-q", "refs/stash"}).code != 0) return {};
    return r.git({"log", "-g", "--format=%T", "refs/stash"});
}

std::map<std::string, std::string> held(GitRepo const& r) {
    return {{"HEAD's tree", r.git({"rev-parse", "HEAD^{tree}"})},
            {"HEAD names", r.try_git({"symbolic-ref", "-q", "HEAD"}).out},
            {"index", r.git({"ls-files", "-s"})},
            {"files", files_of(r.path())},
            {"index flags", index_flags(r)},
            {"stashes", stashed_trees(r)}};
}

TEST_F(SwitchUsersActs, TheSwitchsWorkIsUndoneOnlyWhereNothingOfTheUsersStandsInTheWay) {
    std::vector<SwitchCut> const cuts = {
        {"before its stash push", SwitchStrategy::Stash, nullptr, nullptr, "stash push"},
        {"as the stash's ref is written", SwitchStrategy::Stash, "reference-transaction", "committed"},
        {"once its stash push is done", SwitchStrategy::Stash, nullptr, nullptr, nullptr, "stash push", true, true},
        {"before the switch, its stash recorded", SwitchStrategy::Stash, nullptr, nullptr, "switch other", nullptr,
         true, true},
        {"in pre-commit", SwitchStrategy::Commit, "pre-commit", nullptr, nullptr, nullptr, true},
        {"in post-commit", SwitchStrategy::Commit, "post-commit", nullptr, nullptr, nullptr, true, true},
        {"before the switch, its commit recorded", SwitchStrategy::Commit, nullptr, nullptr, "switch other", nullptr,
         true, true},
    };
    using namespace users_acts;
    // Whether the start takes the switch's work back after the act: only
    // where the act leaves nothing of the user's in its way.
    using Undoes = std::function<bool(SwitchCut const&)>;
    Undoes const where_nothing_changed = [](SwitchCut const& c) { return c.undone; };
    Undoes const never = [](SwitchCut const&) { return false; };
    // A switch commit goes back over an act that touches none of the paths it committed.
    Undoes const a_commit = [](SwitchCut const& c) { return c.undone && c.strategy == SwitchStrategy::Commit; };
    struct Row {
        UsersAct act;
        Undoes undoes;
        bool moves_on = false;  // the act moves the checkout on itself
        // What the start names of the act once the push cleaned the files
        // (empty: nothing checked).
        std::string said_once_pushed = {};
        bool commit_cuts_only = false;  // the act is tried after the cuts of the switch that commits only
        bool once_committed = false;    // only once the switch's commit stands (HEAD~1 is then the one before)
    };
    std::vector<Row> const rows = {
        {nothing(), where_nothing_changed},
        {edit("c.txt"), never},
        {edit("a.txt"), a_commit},
        {stage_edit("c.txt"), never},
        {stage_new("n.txt"), a_commit},
        {mark_intent("u.txt"), a_commit},
        {commit_all("a.txt"), never, true},
        {switch_away(), never, true},
        // HEAD detached where the cut left it (at the switch's commit, once
        // made), its branch deleted after that or not: what the switch made
        // stays with HEAD, as plain git's twin keeps it.
        {detach(), never, true, {}, true},
        {detach_and_delete(), never, true, {}, true},
        // The same with the branch taken back to the commit before the
        // switch's: the commit stays with HEAD.
        {rename_and_take_back(), never, true, {}, true, true},
        {detach_and_take_back(), never, true, {}, true, true},
        {stash("c.txt"), never},
        // On a checkout left clean, nothing is stashed and nothing changes.
        {stash_as_is(), [](SwitchCut const& c) { return c.undone && c.clean; }},
        {checkout_path("c.txt"), where_nothing_changed},
        // A flag the user gives an entry the switch stashed or committed a
        // change of is the user's hand; one on another path is not.
        {assume_unchanged("c.txt"), never},
        {skip_worktree("c.txt"), never},
        {assume_unchanged("a.txt"), where_nothing_changed},
        {rename("c.txt", "c.moved"), never},
        {remove_cached("c.txt"), never},
        {make_executable("c.txt"), never},
        {link_in_place("c.txt"), never},
        // A mark the user had given the entry of the change it stashes (its
        // edit staged) before the switch: git's push keeps skip-worktree and
        // drops assume-unchanged from the entry it resets. One the push kept
        // and the user left stands in no way, and the entry keeps it once
        // applied back; one the user cleared since is the user's hand.
        {keep_flag("c.txt", "skip-worktree", true), where_nothing_changed},
        {clear_flag("c.txt", "skip-worktree", true), a_commit, false, "c.txt (skip-worktree cleared)"},
        {clear_flag("c.txt", "assume-unchanged", true), where_nothing_changed},
    };
    std::size_t n = 0;
    for (auto const& cut : cuts) {
        bool const stash = cut.strategy == SwitchStrategy::Stash;
        for (auto const& row : rows) {
            if (row.commit_cuts_only && stash) continue;
            if (row.once_committed && !cut.clean) continue;
            bool const undone = row.undoes(cut);
            bool const moved_on = row.moves_on;
            SCOPED_TRACE(fmt::format("cut {}, then {}", cut.name, row.act.name));
            ++n;
            GitRepo const r(dir / "app" / std::to_string(n));
            GitRepo const twin(dir / "twin" / std::to_string(n));
            checkout_to_switch(r);
            checkout_to_switch(twin);
            if (row.act.before)
                for (GitRepo const* each : {&r, &twin}) row.act.before(*each);
            std::string const prev = r.git({"rev-parse", "HEAD"});
            // The twin's commits have ids of their own (made a second later, say).
            std::string const twin_prev = twin.git({"rev-parse", "HEAD"});
            auto const reviewed = held(r);
            twin_cut(twin, cut);
            ASSERT_NO_FATAL_FAILURE(app_cut(r, cut, n));
            // Both cut at the same point: the stash pushed where the cut is
            // past the push's start, its files cleaned only once it is done.
            ASSERT_EQ(held(r), held(twin));
            if (stash) {
                bool const before_push = cut.before && std::string_view(cut.before) == "stash push";
                ASSERT_EQ(stashed_trees(r).empty(), before_push);
                ASSERT_EQ(r.git({"status", "--porcelain"}).empty(), cut.clean);
            } else {
                ASSERT_EQ(r.git({"rev-parse", "HEAD"}) != prev, cut.clean);
            }
            for (GitRepo const* each : {&r, &twin}) row.act.act(*each);

            std::string const said = undone                                    ? std::string("it is taken back")
                                     : stash && cut.undone && cut.clean ? row.said_once_pushed
                                                                        : std::string();
            expect_settled_once(r, folders, start, "the switch from main to other in " + r.path().string(), said);

            if (!undone || moved_on) {
                auto app = held(r);
                auto plain = held(twin);
                EXPECT_EQ(app, plain);
                continue;
            }
            EXPECT_EQ(r.git({"rev-parse", "HEAD"}), prev);
            EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            if (stash) {
                // Applied back, and kept in the stash list.
                auto back = reviewed;
                back["stashes"] = stashed_trees(twin);
                back["index flags"] = index_flags(twin);
                EXPECT_EQ(held(r), back);
                continue;
            }
            // HEAD and the index back, the user's entries and files kept.
            if (twin.git({"rev-parse", "HEAD"}) != twin_prev)
                EXPECT_EQ(r.git({"log", "-g", "-1", "--format=%gs", "HEAD"}), "reset: moving to " + prev);
            EXPECT_EQ(files_of(r.path()), files_of(twin.path()));
            EXPECT_EQ(r.git({"ls-files", "-s", "--", "a.txt", "c.txt"}), reviewed.at("index"));
            EXPECT_EQ(index_flags(r), index_flags(twin));
            for (char const* path : {"n.txt", "u.txt"})
                EXPECT_EQ(r.git({"ls-files", "-s", "-t", "--", path}), twin.git({"ls-files", "-s", "-t", "--", path}))
                    << path;
        }
    }
}

}  // namespace
}  // namespace ravel::test
