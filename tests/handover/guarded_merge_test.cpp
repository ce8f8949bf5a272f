#include <gtest/gtest.h>

#include <optional>

#include "core/fs.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/branch_move.h"
#include "handover/guarded_merge.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/held_user_git.h"
#include "support/killed_write.h"
#include "support/private_write_folders.h"
#include "support/racing_user.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::merge_handover_guarded_inner;

// A base checkout on main and a feature branch that adds one file.
struct GuardedMergeTest : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir / "folders"};
    GitRepo repo{dir / "project"};
    std::string base;
    std::string source;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"branch", "feature"});
        repo.git({"worktree", "add", "-q", (dir / "source").string(), "feature"});
        GitRepo worktree{dir / "source", false};
        worktree.write("b.txt", "source\n");
        worktree.commit_all("source");
        source = worktree.git({"rev-parse", "HEAD"});
        repo.write("a.txt", "base\n");
        repo.commit_all("base");
        base = repo.git({"rev-parse", "HEAD"});
    }
    std::string upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(GuardedMergeTest, MergesAndSynchronisesTheBaseCheckout) {
    auto merged = merge_handover_guarded_inner(repo.path(), " feature ", upper(source), "main", " " + base + " ");
    ASSERT_TRUE(merged) << merged.error().message << " / " << merged.error().raw;
    EXPECT_EQ(merged->branch, "main");
    EXPECT_EQ(merged->source_tip, source);
    EXPECT_EQ(merged->previous_base_head, base);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), merged->post_merge_head);
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n", "1", "main"}), merged->post_merge_head + " " + base + " " + source);
    EXPECT_EQ(read_text(repo.path() / "b.txt"), "source\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
}

// A base checkout whose HEAD reaches main through a branch kept as an alias
// of it: the merge moves HEAD as git moves it there, with an entry in the
// reflog of HEAD, of the alias and of main, so HEAD@{1} is the base again.
TEST_F(GuardedMergeTest, AMergeThroughAnAliasOfTheBaseIsInEveryReflogOnTheWay) {
    repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    repo.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
    auto merged = merge_handover_guarded_inner(repo.path(), "feature", source, "main", base);
    ASSERT_TRUE(merged) << merged.error().message << " / " << merged.error().raw;
    EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", "HEAD"}), "refs/heads/alias");
    EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", "refs/heads/alias"}), "refs/heads/main");
    for (auto const* ref : {"HEAD", "refs/heads/alias", "refs/heads/main"}) {
        EXPECT_EQ(repo.git({"rev-parse", std::string(ref) + "@{0}"}), merged->post_merge_head) << ref;
        EXPECT_EQ(repo.git({"rev-parse", std::string(ref) + "@{1}"}), base) << ref;
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(GuardedMergeTest, RefusesBeforeAnyWrite) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string source_branch;
        std::string tip;
        std::string expected_head;
        std::string message;
    };
    std::vector<Case> cases = {
        {"blank branch", [] {}, "  ", source, base, "Both the source and destination branch names are required."},
        {"abbreviated tip", [] {}, "feature", source.substr(0, 12), base, "The source tip is not a complete Git commit ID."},
        {"base moved", [] {}, "feature", source, source, "The base branch changed before the guarded merge. The source "
                                                          "worktree and branch were kept."},
        {"untracked file", [&] { repo.write("new.txt", "n\n"); }, "feature", source, base,
         "The base checkout changed before the guarded merge. Save or discard those changes first."},
        {"foreign HEAD.lock", [&] { repo.write(".git/HEAD.lock", "ref: refs/heads/main\n"); }, "feature", source, base,
         "Another Git operation is changing this checkout. Try again after it finishes."},
    };
    for (auto const& c : cases) {
        c.prepare();
        auto r = merge_handover_guarded_inner(repo.path(), c.source_branch, c.tip, "main", c.expected_head);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(repo.git({"rev-parse", "main"}), base) << c.name;
        std::filesystem::remove(repo.path() / "new.txt");
        std::filesystem::remove(repo.path() / ".git" / "HEAD.lock");
    }
}

TEST_F(GuardedMergeTest, OverlapIsAConflictAndNothingMoves) {
    GitRepo worktree{dir / "source", false};
    worktree.write("a.txt", "source edit\n");
    worktree.commit_all("overlap");
    auto tip = worktree.git({"rev-parse", "HEAD"});
    auto r = merge_handover_guarded_inner(repo.path(), "feature", tip, "main", base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Some changes overlap. The base checkout was not changed; the source worktree and branch were kept.");
    EXPECT_EQ(r.error().files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// A base checkout the user's own git races while it is merged into: main at
// a commit of its own (a.txt "main") over "other" (a.txt "one"), and the
// reviewed source "feature" adding t.txt and changing s.txt.
struct RacedGuardedMerge : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir / "folders"};

    struct Checkout {
        GitRepo repo;
        std::string base, other, source;
    };
    static Checkout checkout(std::filesystem::path const& where) {
        GitRepo r(where);
        r.write("a.txt", "one\n");
        r.write("s.txt", "s\n");
        std::string const other = r.commit_all("first");
        r.git({"branch", "other"});
        r.git({"switch", "-q", "-c", "feature"});
        r.write("t.txt", "topic\n");
        r.write("s.txt", "topic s\n");
        std::string const source = r.commit_all("source");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        std::string const base = r.commit_all("base");
        return Checkout{std::move(r), base, other, source};
    }

    // Where a checkout holds the merge's files, and only there: HEAD names
    // main at the merge commit.
    static void expect_merge_files_only_on_the_merge(GitRepo const& r, std::optional<std::string> const& merge) {
        bool const on_merge = merge && r.git({"rev-parse", "--symbolic-full-name", "HEAD"}) == "refs/heads/main" &&
                              r.git({"rev-parse", "HEAD"}) == *merge;
        EXPECT_EQ(std::filesystem::exists(r.path() / "t.txt"), on_merge);
        EXPECT_EQ(r.git({"ls-files", "t.txt"}), on_merge ? "t.txt" : "");
        EXPECT_EQ(read_text(r.path() / "s.txt"), on_merge ? "topic s\n" : "s\n");
        EXPECT_EQ(r.git({"rev-parse", ":s.txt"}), r.git({"rev-parse", on_merge ? "feature:s.txt" : "other:s.txt"}));
    }
};

// The user's switch, commit or reset has written the index (and, for the
// switch, the files) and waits to move HEAD when the merge takes a HEAD lock.
// Before the first lock the merge proves the index as well as the files and
// refuses, and the user's git then ends as it would alone; before the second,
// git's index lock is still the merge's, so git refuses the user's. Either
// way what the user did is kept, and no file of the merge is left in a
// checkout whose HEAD went elsewhere.
TEST_F(RacedGuardedMerge, AUsersGitThatWroteTheIndexBeforeALockIsRefusedNotCarriedAlong) {
    std::string const boundary =
        "The base checkout changed at the guarded merge boundary. Save or discard those changes first.";
    std::string const synchronizing = "The base checkout changed while the merge was being synchronized. Every local "
                                      "edit was preserved and the base ref was restored.";
    // A change staged, then the file put back as the commit has it: the
    // index differs from the base, the files do not.
    std::string const staged = "printf 'staged\\n' > a.txt && \"$real\" add a.txt && printf 'main\\n' > a.txt";
    HeldUserGit::Hold const switched{"reference-transaction", "committed", "refs/heads/new"};
    HeldUserGit::Hold const committed{"pre-commit", "", ""};
    HeldUserGit::Hold const reset{"reference-transaction", "committed", "ORIG_HEAD"};
    struct Case {
        char const* name;
        bool second_lock;     // the user's git starts right before the second lock, else the first
        std::string before;   // shell in the checkout right before the user's git
        std::string git;
        HeldUserGit::Hold hold;
        bool user_ran;        // the user's git got to its hook and ended well, else git refused it
        std::optional<std::string> refusal;  // the merge's, else the merge stands
        std::string head;     // what HEAD names at the end
        std::string at;       // "base", "other", "merge", or "theirs" (the user's commit on the base)
        std::string status;
    };
    std::vector<Case> const cases = {
        {"a switch to a new branch from another, before the first lock", false, "", "switch -q -c new other",
         switched, true, boundary, "refs/heads/new", "other", ""},
        {"a commit of a change staged after the review, before the first lock", false, staged, "commit -q -m mine",
         committed, true, boundary, "refs/heads/main", "theirs", " M a.txt"},
        {"a reset to another branch, before the first lock", false, "", "reset -q other", reset, true, boundary,
         "refs/heads/main", "other", " M a.txt"},
        {"a switch to a new branch from another, before the second lock", true, "", "switch -q -c new other",
         switched, false, std::nullopt, "refs/heads/main", "merge", ""},
        // git refuses the add too: the file keeps what the user wrote, and
        // the merge refuses that.
        {"a commit of a change staged after the review, before the second lock", true, staged, "commit -q -m mine",
         committed, false, synchronizing, "refs/heads/main", "base", " M a.txt"},
        {"a reset to another branch, before the second lock", true, "", "reset -q other", reset, false, std::nullopt,
         "refs/heads/main", "merge", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [r, base, other, source] = checkout(dir / "cases" / c.name);
        HeldUserGit const user(dir / "user" / c.name, r.path(), c.git, c.hold);
        std::string const action =
            in_checkout(r.path(), c.before.empty() ? user.start() : c.before + "\n" + user.start());
        std::expected<handover::MergeHandoverResult, git::GitOpError> merged;
        {
            // The first lock locates HEAD first; the second follows the
            // move of the base branch.
            GitInterposer window(dir / "interposer" / c.name,
                                 {c.second_lock ? GitInterposer::Step{"update-ref", "", action}
                                                : GitInterposer::Step{"--git-path HEAD", action, ""}});
            merged = merge_handover_guarded_inner(r.path(), "feature", source, "main", base);
        }
        EXPECT_EQ(user.held(), c.user_ran) << user.stderr_text();
        auto const ended = user.finish();
        if (c.user_ran) {
            EXPECT_EQ(ended, 0) << user.stderr_text();
        } else {
            EXPECT_NE(ended.value_or(0), 0);
            EXPECT_NE(user.stderr_text().find("index.lock"), std::string::npos) << user.stderr_text();
        }
        if (c.refusal) {
            EXPECT_FALSE(merged) << "merged at " << merged->post_merge_head;
            if (!merged) {
                EXPECT_EQ(merged.error().kind, git::GitErrorKind::DirtyTree) << merged.error().raw;
                EXPECT_EQ(merged.error().message, *c.refusal) << merged.error().raw;
                EXPECT_EQ(merged.error().files, std::vector<std::string>{"a.txt"});
            }
            EXPECT_EQ(r.git({"rev-list", "--merges", "--all"}), "");
        } else {
            EXPECT_TRUE(merged) << merged.error().message << " / " << merged.error().raw;
        }

        EXPECT_EQ(r.git({"rev-parse", "--symbolic-full-name", "HEAD"}), c.head);
        if (c.at == "theirs") {
            EXPECT_EQ(r.git({"rev-parse", "HEAD^"}), base);
            EXPECT_EQ(r.git({"log", "-1", "--format=%s"}), "mine");
        } else {
            EXPECT_EQ(r.git({"rev-parse", "HEAD"}), c.at == "base"    ? base
                                                    : c.at == "other" ? other
                                                                      : (merged ? merged->post_merge_head : "none"));
        }
        EXPECT_EQ(r.try_git({"status", "--porcelain"}).out, c.status.empty() ? "" : c.status + "\n");
        expect_merge_files_only_on_the_merge(
            r, merged ? std::optional<std::string>(merged->post_merge_head) : std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_EQ(folders.write_records(), 0u);
    }
}

// The application killed on the merge's way, from the merge commit to the
// files: at the next start the base checkout holds the whole merge with its
// files, or is as before it with the base branch where it was, a file the
// user saved since kept; nothing blocks the next merge.
TEST_F(RacedGuardedMerge, AMergeKilledOnItsWayIsWholeOrNotMadeAtTheNextStart) {
    struct Case {
        char const* name;
        std::string step;  // the merge's git command right after which it dies
        std::string saved;  // s.txt as the user saves it after the kill; empty: untouched
        bool merged;        // the next start finds the merge made
        std::string status;
    };
    std::vector<Case> const cases = {
        {"killed right after its commit was made", "commit-tree", "", false, ""},
        {"killed right after the base branch moved", "update-ref", "", true, ""},
        {"killed while the files followed", "read-tree -m -u", "", true, ""},
        {"killed right after the base branch moved, a file the merge replaces saved since", "update-ref", "mine\n",
         false, " M s.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [r, base, other, source] = checkout(dir / "cases" / c.name);
        {
            GitInterposer crash(dir / "interposer" / c.name, {{c.step, "", kKillWriter}});
            EXPECT_TRUE(killed_while_running(
                [&] { (void)merge_handover_guarded_inner(r.path(), "feature", source, "main", base); }));
        }
        if (!c.saved.empty()) r.write("s.txt", c.saved);
        auto report = git::recover_interrupted_writes(
            {{std::string(handover::kBranchMoveIntent), handover::recover_branch_move},
             {std::string(git::kOwnedLockIntent), git::recover_owned_lock}});
        EXPECT_EQ(report.failed, 0u) << report.describe();
        EXPECT_EQ(folders.write_records(), 0u);
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
        EXPECT_EQ(r.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(r.try_git({"status", "--porcelain"}).out, c.status.empty() ? "" : c.status + "\n");
        if (c.merged) {
            EXPECT_EQ(r.git({"rev-parse", "main^1"}), base);
            EXPECT_EQ(r.git({"rev-parse", "main^2"}), source);
            expect_merge_files_only_on_the_merge(r, r.git({"rev-parse", "main"}));
            continue;
        }
        EXPECT_EQ(r.git({"rev-parse", "main"}), base);
        EXPECT_FALSE(std::filesystem::exists(r.path() / "t.txt"));
        if (!c.saved.empty()) {
            EXPECT_EQ(read_text(r.path() / "s.txt"), c.saved);
            continue;
        }
        auto again = merge_handover_guarded_inner(r.path(), "feature", source, "main", base);
        ASSERT_TRUE(again) << again.error().message << " / " << again.error().raw;
        expect_merge_files_only_on_the_merge(r, again->post_merge_head);
    }
}

}  // namespace
}  // namespace ravel::test
