// The commit of selected files (an edited a.txt and a new n.txt, marked
// with `git add -N` before git commits them) cut once its branch moved,
// before the index followed, then one of the user's acts on HEAD, then two
// starts, beside plain git's `git add -N` and `git commit --only` cut at the
// same point and given the same act. HEAD stands on the commit under the
// branch's name, under another one or detached, its branch deleted, taken
// back to the commit before, or neither:
// the checkout holds what the twin holds in every case, and the start
// settles once and says so.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "git_write/selected_commit.h"
#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"
#include "support/users_acts.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct SelectedCommitUsersActs : UsersActsTest {
    static void checkout_to_commit(GitRepo const& r) {
        r.write("a.txt", "a\n");
        r.write("o.txt", "o\n");
        r.commit_all("first");
        r.write("a.txt", "a changed\n");
        r.write("n.txt", "n\n");
        r.write("o.txt", "o changed, not selected\n");
    }

    static git::IntentRecoveryReport start() {
        return git::recover_interrupted_writes(
            {{"selectedCommit", git_write::recover_interrupted_selected_commit},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
    }
};

TEST_F(SelectedCommitUsersActs, AHeadThatStandsOnTheCommitHoldsWhatPlainGitHolds) {
    using namespace users_acts;
    std::vector<UsersAct> const acts = {nothing(), detach(), switch_away(), detach_and_delete(),
                                        rename_and_take_back(), detach_and_take_back()};
    std::size_t n = 0;
    for (auto const& act : acts) {
        SCOPED_TRACE(fmt::format("cut once the branch moved, then {}", act.name));
        ++n;
        GitRepo const r(dir / "app" / std::to_string(n));
        GitRepo const twin(dir / "twin" / std::to_string(n));
        checkout_to_commit(r);
        checkout_to_commit(twin);
        std::string const parent = r.git({"rev-parse", "HEAD"});

        install_hook(twin, "reference-transaction", twin_killing_hook("committed"));
        twin.git({"add", "-N", "n.txt"});
        EXPECT_NE(twin.try_git({"commit", "-q", "--only", "-m", "selected", "--", "a.txt", "n.txt"}).code, 0);
        fs::remove(twin.path() / ".git" / "hooks" / "reference-transaction");

        fs::path const pid = dir / fmt::format("writer-{}.pid", n);
        install_hook(r, "reference-transaction", killing_hook(pid, "committed"));
        ASSERT_TRUE(killed_while_running([&] {
            write_text(pid, std::to_string(::getpid()));
            (void)git_write::git_commit_selected_blocking_reviewed(r.path(), {"selected", {"a.txt", "n.txt"}});
        }));
        fs::remove(r.path() / ".git" / "hooks" / "reference-transaction");
        ASSERT_NE(r.git({"rev-parse", "HEAD"}), parent);
        ASSERT_EQ(folders.write_records(), 1u);

        for (GitRepo const* each : {&r, &twin}) {
            remove_stale_locks(*each);
            // The temporary index of `git commit --only`, which the killed
            // git left and nothing reads again.
            std::vector<fs::path> left;
            for (auto const& entry : fs::directory_iterator(each->path() / ".git"))
                if (entry.path().filename().string().starts_with("next-index-")) left.push_back(entry.path());
            for (auto const& path : left) fs::remove(path);
            act.act(*each);
        }
        expect_settled_once(r, folders, start, "the commit of selected files in " + r.path().string(),
                            "so the index is left as it stands");

        EXPECT_EQ(r.git({"rev-parse", "HEAD^{tree}"}), twin.git({"rev-parse", "HEAD^{tree}"}));
        EXPECT_EQ(r.try_git({"symbolic-ref", "-q", "HEAD"}).out, twin.try_git({"symbolic-ref", "-q", "HEAD"}).out);
        EXPECT_EQ(r.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        EXPECT_EQ(index_flags(r), index_flags(twin));
        EXPECT_EQ(next_commit_all(r), next_commit_all(twin));
    }
}

}  // namespace
}  // namespace ravel::test
