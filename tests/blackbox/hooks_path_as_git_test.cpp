// The hooks the application's writes forward are the ones plain git runs, for
// every form core.hooksPath takes: a logging hook of every name in each place
// git might look (the common git folder, the top of each checkout and folders
// in it, an absolute folder, the home folder), then the guarded merge and the
// commit of the staged changes beside `git merge --no-ff` and `git commit` on
// a twin repository. Each hook writes down the folder it ran from.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/replaced.h"
#include "support/reviewed_merge.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

constexpr char const* kHookNames[] = {"pre-merge-commit", "prepare-commit-msg", "commit-msg",           "post-merge",
                                      "pre-commit",       "post-commit",        "reference-transaction"};

// Writes the folder it ran from (links resolved) and its name into the
// repository's own record.
constexpr char kLoggingHook[] = R"sh(#!/bin/sh
name=$(basename "$0")
state=
if [ "$name" = reference-transaction ]; then state=" $1"; cat > /dev/null; fi
echo "$(cd "$(dirname "$0")" && pwd -P) $name$state" >> "$(git rev-parse --path-format=absolute --git-common-dir)/hooks-ran"
)sh";

// Folders of a checkout's top that a hooks path may name (tracked, as a
// cloned repository carries them); "" is the top itself.
constexpr char const* kTrackedPlaces[] = {"", "hk", " hk ", "hk2", "inc-hk", "wt-hk"};

struct HooksPathCase {
    char const* name;
    std::vector<std::vector<std::string>> config;  // `git config` arguments in the checkout; <root> is the twin's folder
    char const* ran_from;                           // where plain git takes the hooks from; "" for nowhere
    bool linked = false;                            // the writes run in a linked worktree on "develop"
};

void write_hooks(fs::path const& folder) {
    fs::create_directories(folder);
    for (char const* name : kHookNames) {
        write_text(folder / name, kLoggingHook);
        fs::permissions(folder / name, fs::perms::owner_all);
    }
}

struct HooksTwin {
    fs::path root;
    GitRepo repo;
    fs::path checkout;
};

struct HooksPathAsGit : ::testing::Test {
    TempDir dir;
    ScopedEnv env;
    fs::path home;

    void SetUp() override {
        isolate_git_config();
        home = fs::canonical(dir.path()) / "home";
        // "~/" is the same folder for plain git and the application's git.
        env.set("HOME", home.string());
        write_hooks(home / "hk");
    }

    HooksTwin make_twin(HooksPathCase const& c, fs::path const& root) {
        HooksTwin t{root, GitRepo(root / "repo"), root / "repo"};
        GitRepo const& r = t.repo;
        for (char const* place : kTrackedPlaces) write_hooks(r.path() / place);
        r.write("a.txt", "one\n");
        r.commit_all("base with hooks");
        r.git({"switch", "-q", "-c", "feature"});
        r.write("b.txt", "b\n");
        r.commit_all("add b");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        r.commit_all("main work");
        r.git({"branch", "develop"});
        write_hooks(r.path() / ".git" / "hooks");
        write_hooks(root / "abs-hooks");
        write_text(root / "hooks.inc", "[core]\n\thooksPath = inc-hk\n");
        if (c.linked) {
            t.checkout = root / "wt";
            r.git({"worktree", "add", "-q", t.checkout.string(), "develop"});
        }
        for (auto args : c.config) {
            for (auto& arg : args) arg = replaced(arg, "<root>", root.string());
            args.insert(args.begin(), {"-C", t.checkout.string(), "config"});
            r.git(args);
        }
        // What the set-up's own git ran (`git worktree add`) is not the writes'.
        fs::remove(r.path() / ".git" / "hooks-ran");
        return t;
    }

    // The hooks that ran in a twin, its own folders named by placeholders.
    std::string hooks_ran(HooksTwin const& t) const {
        auto const record = t.repo.path() / ".git" / "hooks-ran";
        std::string text = fs::exists(record) ? read_text(record) : std::string();
        return replaced(replaced(text, t.root.string(), "<twin>"), home.string(), "<home>");
    }
};

TEST_F(HooksPathAsGit, EveryFormOfCoreHooksPathRunsTheHooksGitRuns) {
    std::vector<HooksPathCase> const cases = {
        {"unset", {}, "<twin>/repo/.git/hooks"},
        {"empty: git looks for /<hook>", {{"core.hooksPath", ""}}, ""},
        {"absolute", {{"core.hooksPath", "<root>/abs-hooks"}}, "<twin>/abs-hooks"},
        {"relative to the top of the checkout", {{"core.hooksPath", "hk"}}, "<twin>/repo/hk"},
        {"relative, with white space around it", {{"core.hooksPath", " hk "}}, "<twin>/repo/ hk "},
        {"in the home folder", {{"core.hooksPath", "~/hk"}}, "<home>/hk"},
        {"from an included file", {{"include.path", "<root>/hooks.inc"}}, "<twin>/repo/inc-hk"},
        {"the last of two values", {{"core.hooksPath", "hk"}, {"--add", "core.hooksPath", "hk2"}}, "<twin>/repo/hk2"},
        {"relative, in a linked worktree", {{"core.hooksPath", "hk"}}, "<twin>/wt/hk", true},
        {"the linked worktree's own",
         {{"extensions.worktreeConfig", "true"}, {"core.hooksPath", "hk"}, {"--worktree", "core.hooksPath", "wt-hk"}},
         "<twin>/wt/wt-hk",
         true},
        {"empty in the linked worktree's own configuration",
         {{"extensions.worktreeConfig", "true"}, {"core.hooksPath", "hk"}, {"--worktree", "core.hooksPath", ""}},
         "",
         true},
        {"from a file included for the branch the linked worktree has",
         {{"includeIf.onbranch:develop.path", "<root>/hooks.inc"}},
         "<twin>/wt/inc-hk",
         true},
    };
    Harness h({.data_dir = dir / "data", .home = home, .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    auto const compare = [&](std::size_t i) {
        auto const& c = cases[i];
        fs::path const at = fs::canonical(dir.path()) / std::to_string(i);
        HooksTwin const plain = make_twin(c, at / "plain");
        HooksTwin const ours = make_twin(c, at / "ours");

        // The merge.
        auto const merged_by_git = run_git_in(plain.checkout, {"merge", "--no-ff", "-q", "refs/heads/feature"});
        ASSERT_EQ(merged_by_git.code, 0) << merged_by_git.err;
        std::string const path = ours.checkout.string();
        auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "feature"}});
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        auto merged = h.call("merge_branch_guarded", reviewed_merge_args(preview["ok"], path, "feature"));
        ASSERT_TRUE(merged.contains("ok")) << merged.dump();

        // The commit of what is staged.
        for (HooksTwin const* t : {&plain, &ours}) {
            write_text(t->checkout / "c.txt", "c\n");
            t->repo.git({"-C", t->checkout.string(), "add", "c.txt"});
        }
        auto const committed_by_git = run_git_in(plain.checkout, {"commit", "-q", "-m", "add c"});
        ASSERT_EQ(committed_by_git.code, 0) << committed_by_git.err;
        auto proof = h.call("get_git_changes", {{"projectPath", path}})["ok"]["proof"];
        auto committed = h.call("commit_staged", {{"projectPath", path},
                                                  {"message", "add c"},
                                                  {"amend", false},
                                                  {"expectedHeadSha", proof["headSha"]},
                                                  {"expectedIndexTreeSha", proof["indexTreeSha"]}});
        ASSERT_TRUE(committed.contains("ok")) << committed.dump();

        std::string const want = hooks_ran(plain);
        if (*c.ran_from) {
            EXPECT_NE(want.find(fmt::format("{} pre-merge-commit\n", c.ran_from)), std::string::npos) << want;
            EXPECT_NE(want.find(fmt::format("{} pre-commit\n", c.ran_from)), std::string::npos) << want;
        } else {
            EXPECT_EQ(want, "");
        }
        EXPECT_EQ(hooks_ran(ours), want);
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        compare(i);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
