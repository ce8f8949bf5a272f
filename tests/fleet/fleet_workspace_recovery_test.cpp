// A fleet workspace whose making was cut short (in `git worktree add`, as in
// its post-checkout hook, or once a staged merge in it stopped at a
// conflict), then one of the user's acts in the new checkout before the next
// start, beside plain git's twin (the same `git worktree add`, or the same
// merge, then the same act). A workspace the user has made theirs (a file of
// theirs in it, new or edited, staged or marked, or a commit) is left whole
// with its branch, as the twin keeps it; one with nothing of the user's is
// removed with its branch, a conflict its own merge left included. Each is
// settled once and logged.
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/fleet_fixture.h"
#include "fleet/fleet_merge.h"
#include "fleet/fleet_workspaces.h"
#include "git/output_text.h"
#include "git/write_intent.h"
#include "support/checkout_state.h"
#include "support/git_interposer.h"
#include "support/killed_write.h"
#include "support/warning_capture.h"

namespace ravel::fleet {
namespace {

namespace fs = std::filesystem;

// Where the workspace's making is cut short.
enum class Cut {
    Added,       ///< once `git worktree add` wrote the checkout (its post-checkout hook)
    Conflicted,  ///< once the staged merge in it stopped at a conflict, before it was removed
};

// How the next start ends it.
enum class End {
    Removed,      ///< the checkout and its branch are gone
    Left,         ///< the checkout stands with its branch and its files, as the twin's
    BranchGone,   ///< the user switched the checkout away: it stands, the branch it left is gone
};

struct WorkspaceRecovery : test::FleetFixture {
    // The checkouts of owned branches, by branch.
    std::map<std::string, fs::path> owned_checkouts() {
        auto const listing = repo->git({"worktree", "list", "--porcelain"});
        std::map<std::string, fs::path> out;
        std::string path;
        for (std::string_view line : git::split_lines(listing)) {
            if (line.starts_with("worktree ")) path = std::string(line.substr(9));
            if (line.starts_with("branch refs/heads/zq/")) out[std::string(line.substr(18))] = path;
        }
        return out;
    }
    static git::IntentRecoveryReport next_start() {
        return git::recover_interrupted_writes({{"fleetWorkspace", recover_interrupted_fleet_workspace},
                                                {"fleetFastForward", recover_interrupted_fast_forward}});
    }
};

TEST_F(WorkspaceRecovery, AWorkspaceWithTheUsersFilesInItIsLeftWholeAndOneWithoutIsRemoved) {
    using Act = std::function<void(test::GitRepo const&)>;
    auto const edit = [](test::GitRepo const& w) { w.write("a.txt", test::read_text(w.path() / "a.txt") + "mine\n"); };
    struct Row {
        char const* name;
        Cut cut;
        Act act;
        End end;
        std::string said;  // what the log names of the user's
    };
    std::vector<Row> const rows = {
        {"no act", Cut::Added, [](auto const&) {}, End::Removed, ""},
        {"a file written", Cut::Added, [](auto const& w) { w.write("new.txt", "mine\n"); }, End::Left,
         "new.txt (written)"},
        {"a.txt edited", Cut::Added, edit, End::Left, "a.txt (edited)"},
        {"a new file staged", Cut::Added,
         [](auto const& w) {
             w.write("new.txt", "mine\n");
             w.git({"add", "new.txt"});
         },
         End::Left, "new.txt (staged)"},
        {"git add -N of a new file", Cut::Added,
         [](auto const& w) {
             w.write("new.txt", "mine\n");
             w.git({"add", "-N", "new.txt"});
         },
         End::Left, "new.txt (marked intent-to-add)"},
        {"git commit -a of an edit", Cut::Added,
         [&](auto const& w) {
             edit(w);
             w.git({"commit", "-q", "-a", "-m", "mine"});
         },
         End::Left, ""},
        {"git switch to another branch", Cut::Added, [](auto const& w) { w.git({"switch", "-q", "-c", "other"}); },
         End::BranchGone, ""},
        {"git stash of an edit", Cut::Added,
         [&](auto const& w) {
             edit(w);
             w.git({"stash", "-q"});
         },
         End::Removed, ""},
        {"git checkout -- of an edit", Cut::Added,
         [&](auto const& w) {
             edit(w);
             w.git({"checkout", "--", "a.txt"});
         },
         End::Removed, ""},
        {"no act", Cut::Conflicted, [](auto const&) {}, End::Removed, ""},
        {"a file written beside the conflict", Cut::Conflicted, [](auto const& w) { w.write("new.txt", "mine\n"); },
         End::Left, "new.txt (written)"},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(fmt::format("{}, then {}", row.cut == Cut::Added ? "cut in git worktree add" : "cut at a conflict",
                                 row.name));
        ++n;
        test::PrivateWriteFolders const folders(dir / "rows" / std::to_string(n));
        auto const base = head_of(project());
        auto const before = owned_checkouts();
        auto const stashes = [](test::GitRepo const& r) {
            auto const listed = r.git({"stash", "list", "--format=%H"});
            return listed.empty() ? 0 : std::count(listed.begin(), listed.end(), '\n') + 1;
        };
        auto const stashed_before = stashes(*repo);
        test::GitRepo const twin(dir / "twins" / std::to_string(n));
        twin.write("a.txt", "a\n");
        twin.write(".gitignore", test::read_text(project() / ".gitignore"));
        twin.commit_all("base");
        fs::path const twin_checkout = dir / "twin-checkouts" / std::to_string(n);
        std::string integration;
        if (row.cut == Cut::Added) {
            test::GitInterposer crash(dir / "interposer" / std::to_string(n), {{"worktree add", "", test::kKillWriter}});
            ASSERT_TRUE(test::killed_while_running([&] { (void)create_fleet_integration_workspace_inner(project(), base); }));
            twin.git({"worktree", "add", "-q", "-b", "zq/twin", twin_checkout.string(), "main"});
        } else {
            // The integration workspace and a worker change a.txt each their
            // own way, so the staged merge stops at a conflict there.
            auto const ws = workspace();
            integration = ws.branch;
            test::write_text(fs::path(ws.path) / "a.txt", "integration\n");
            git_in(ws.path, {"commit", "-q", "-a", "-m", "integration work"});
            std::string const source = fmt::format("worker-{}", n);
            auto const w = worker(source, "a.txt", "worker\n");
            FleetMergeRequest const request{project().string(), ws.path, source, head_of(w), w.string(), ws.branch,
                                            head_of(ws.path)};
            test::GitInterposer crash(dir / "interposer" / std::to_string(n), {{"merge --no-ff", "", test::kKillWriter}});
            ASSERT_TRUE(test::killed_while_running([&] { (void)fleet_merge_branch_guarded_inner(request); }));
            twin.git({"switch", "-q", "-c", "worker"});
            twin.write("a.txt", "worker\n");
            twin.commit_all("worker");
            twin.git({"switch", "-q", "main"});
            twin.write("a.txt", "integration\n");
            twin.commit_all("integration work");
            twin.git({"worktree", "add", "-q", "-b", "zq/twin", twin_checkout.string(), "main"});
            EXPECT_NE(test::GitRepo(twin_checkout, false).try_git({"merge", "--no-ff", "--no-edit", "worker"}).code, 0);
        }
        // The workspace the cut left: the owned checkout that is new, and not
        // the integration one the merge ran from.
        auto now = owned_checkouts();
        for (auto const& [known, _] : before) now.erase(known);
        now.erase(integration);
        ASSERT_EQ(now.size(), 1u) << "no workspace was left";
        auto const [branch, checkout] = *now.begin();
        test::GitRepo const mine(checkout, false), theirs(twin_checkout, false);
        row.act(mine);
        row.act(theirs);

        test::WarningCapture const log(test::WarningCapture::From::Information);
        auto const first = next_start();
        EXPECT_EQ(first.failed + first.later, 0u) << first.describe();
        EXPECT_EQ(folders.write_records(), 0u);
        auto const second = next_start();
        EXPECT_EQ(second.settled + second.failed + second.later, 0u) << second.describe();
        EXPECT_NE(log.text().find(row.said), std::string::npos) << log.text();
        if (row.cut == Cut::Conflicted)
            EXPECT_EQ(log.text().find("a.txt ("), std::string::npos) << "the merge's own conflict named: " << log.text();
        std::string const listed = repo->git({"worktree", "list", "--porcelain"});
        switch (row.end) {
            case End::Removed:
                EXPECT_FALSE(fs::exists(checkout));
                EXPECT_EQ(listed.find(checkout.string()), std::string::npos) << listed;
                EXPECT_EQ(repo->try_git({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).code, 1);
                EXPECT_NE(log.text().find("it is taken back: the workspace at " + checkout.string() +
                                          " is removed with its branch"),
                          std::string::npos)
                    << log.text();
                // A stash of the user's stays, as in the twin.
                EXPECT_EQ(stashes(*repo) - stashed_before, stashes(twin));
                break;
            case End::Left:
            case End::BranchGone:
                if (!fs::exists(checkout)) {
                    ADD_FAILURE() << "the workspace was removed with the user's files";
                    break;
                }
                EXPECT_NE(listed.find("worktree " + checkout.string()), std::string::npos) << listed;
                // A conflict's markers name the merged commit, which differs
                // from the twin's: there the user's file is compared alone.
                if (row.cut == Cut::Added)
                    EXPECT_EQ(test::files_of(checkout), test::files_of(twin_checkout));
                else
                    EXPECT_EQ(test::read_text(checkout / "new.txt"), test::read_text(twin_checkout / "new.txt"));
                EXPECT_EQ(mine.git({"status", "--porcelain", "--untracked-files=all"}),
                          theirs.git({"status", "--porcelain", "--untracked-files=all"}));
                EXPECT_EQ(mine.git({"rev-parse", "HEAD^{tree}"}), theirs.git({"rev-parse", "HEAD^{tree}"}));
                if (row.end == End::Left) {
                    EXPECT_EQ(mine.git({"symbolic-ref", "--short", "HEAD"}), branch);
                    EXPECT_NE(log.text().find("it is left whole where it stands, at " + checkout.string()),
                              std::string::npos)
                        << log.text();
                } else {
                    EXPECT_EQ(repo->try_git({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).code, 1);
                    EXPECT_NE(log.text().find("no checkout holds its branch, which is deleted"), std::string::npos)
                        << log.text();
                }
                break;
        }
    }
}

}  // namespace
}  // namespace ravel::fleet
