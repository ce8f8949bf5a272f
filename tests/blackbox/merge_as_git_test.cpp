// The guarded merge beside plain `git merge --no-ff refs/heads/feature` on a
// twin repository (the same files and dates, so an equal merge has the same
// commit id): the merge commit, the refs, ORIG_HEAD and the reflogs, the
// index and the files, the merge state a refusal leaves, and what each hook
// of the repository saw (its arguments, input, environment, and what it reads
// of the index, the files, MERGE_HEAD, MERGE_MSG and ORIG_HEAD) are git's.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/replaced.h"
#include "support/reviewed_merge.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// A hook that writes down what it saw, then does what the case asks of it.
// The order of a reference transaction's lines is not written down: the
// application's branch move names the branch, and git adds HEAD's line after
// it, where git merge names HEAD first.
std::string recording_hook(fs::path const& record, std::string const& action) {
    return fmt::format(R"sh(#!/bin/sh
name=$(basename "$0")
if [ "$name" = reference-transaction ]; then
  {{ echo "== $name [$1]"; LC_ALL=C sort; }} >> '{0}'
else
  {{ printf '== %s' "$name"; printf ' [%s]' "$@"; echo
    echo "cwd: $(pwd)"
    if [ -n "$1" ] && [ -f "$1" ]; then echo "message file:"; od -An -c "$1"; fi
    echo "stdin:"; cat
    env | grep '^GIT' | LC_ALL=C sort
    echo "unstaged: $(git diff --name-only | tr '\n' ' ')"
    echo "staged: $(git diff --cached --name-only | tr '\n' ' ')"
    gitdir=$(git rev-parse --git-dir)
    echo "MERGE_HEAD: $(cat "$gitdir/MERGE_HEAD" 2>/dev/null)"
    echo "MERGE_MSG:"; od -An -c "$gitdir/MERGE_MSG" 2>/dev/null
    echo "ORIG_HEAD: $(git rev-parse -q --verify ORIG_HEAD)"
    echo "HEAD: $(git rev-parse -q --verify HEAD)"
    echo "b.txt: $(cat b.txt 2>/dev/null)"
  }} >> '{0}'
fi
{1}
)sh",
                       record.string(), action);
}

struct Twin {
    fs::path root;
    GitRepo repo;
    fs::path checkout;  // where the merge runs: the repository, or its linked worktree
    fs::path record;
};

struct Case {
    char const* name;
    std::map<std::string, std::string> hooks;  // hook name -> what it does after writing down what it saw
    std::vector<std::string> config;           // key=value, in the repository (the worktree's own with "--worktree ")
    std::string feature_b = "b\n";             // b.txt as the feature writes it
    std::string message;                       // the caller's message; empty: git's own
    bool worktree = false;                     // the merge runs in a linked worktree on "develop"
    std::string hooks_path;                    // core.hooksPath (relative to the checkout's top), where the hooks go
    std::string into = "main";                 // the branch merged into
    bool linked = false;                       // each hook a link to a script elsewhere, as hook managers install them
    std::vector<std::string> idle_hooks;       // hooks written without the permission to run them (git passes them by)
    bool merged = true;                        // whether plain git makes the merge (else it stops, paused)
    std::string shows;                         // a text the plain hooks' record holds
    bool alias = false;                        // HEAD names refs/heads/alias, which names the branch merged into
};

struct MergeAsGit : ::testing::Test {
    TempDir dir;
    ScopedEnv env;

    void SetUp() override {
        // Twins make the same commits and reflog entries.
        env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
        // The application's git gets the test's identity and no configuration of the machine's.
        isolate_git_config();
    }

    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    Twin make_twin(Case const& c, fs::path const& root) {
        Twin t{root, GitRepo(root / "repo"), {}, root / "record"};
        GitRepo const& r = t.repo;
        r.write(".gitignore", ".husky/_/\n");
        r.write("a.txt", "one\n");
        r.write("s.txt", "s\n");
        std::string const base = r.commit_all("base");
        r.git({"switch", "-q", "-c", "feature"});
        r.write("b.txt", c.feature_b);
        r.git({"add", "b.txt"});
        r.git({"commit", "-q", "-m", "add b"}, {}, {"GIT_AUTHOR_NAME=Other Person", "GIT_AUTHOR_EMAIL=other@example.com"});
        r.write("s.txt", "feature s\n");
        r.commit_all("change s");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        r.commit_all("main work");
        // An earlier write left ORIG_HEAD one commit further back.
        r.git({"update-ref", "ORIG_HEAD", base});
        r.git({"branch", "develop"});
        t.checkout = r.path();
        if (c.worktree) {
            t.checkout = root / "wt";
            r.git({"worktree", "add", "-q", t.checkout.string(), "develop"});
        } else if (c.into != "main") {
            r.git({"switch", "-q", c.into});
        }
        if (c.alias) {
            r.git({"-C", t.checkout.string(), "symbolic-ref", "refs/heads/alias", "refs/heads/" + c.into});
            r.git({"-C", t.checkout.string(), "symbolic-ref", "HEAD", "refs/heads/alias"});
        }
        for (auto const& setting : c.config) {
            std::vector<std::string> args{"-C", t.checkout.string(), "config"};
            std::string kv = setting;
            if (kv.starts_with("--worktree ")) {
                args.push_back("--worktree");
                kv = kv.substr(11);
            }
            auto const eq = kv.find('=');
            args.insert(args.end(), {kv.substr(0, eq), kv.substr(eq + 1)});
            r.git(args);
        }
        fs::path hooks = r.path() / ".git" / "hooks";
        if (!c.hooks_path.empty()) {
            hooks = t.checkout / c.hooks_path;
            r.git({"-C", t.checkout.string(), "config", c.worktree ? "--worktree" : "--local", "core.hooksPath",
                   c.hooks_path});
        }
        fs::create_directories(hooks);
        for (auto const& [name, action] : c.hooks) {
            fs::path const script = c.linked ? root / "scripts" / name : hooks / name;
            fs::create_directories(script.parent_path());
            write_text(script, recording_hook(t.record, action));
            fs::permissions(script, fs::perms::owner_all);
            if (c.linked) fs::create_symlink(script, hooks / name);
        }
        for (auto const& name : c.idle_hooks) {
            write_text(hooks / name, recording_hook(t.record, "exit 1"));
            fs::permissions(hooks / name, fs::perms::owner_read | fs::perms::owner_write);
        }
        return t;
    }

    // What a merge leaves in a twin, its own paths named by placeholders.
    std::map<std::string, std::string> state_of(Twin const& t, std::string const& into) {
        auto const git = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"-C", t.checkout.string()});
            auto const out = run_git_in(t.checkout, args);
            return fmt::format("{} {}", out.code, out.out);
        };
        auto const git_dir = fs::path(t.repo.git({"-C", t.checkout.string(), "rev-parse", "--absolute-git-dir"}));
        auto const file = [&](char const* name) {
            return fs::exists(git_dir / name) ? read_text(git_dir / name) : std::string("(none)");
        };
        std::map<std::string, std::string> s{
            {"HEAD", git({"rev-parse", "HEAD"})},
            {"HEAD names", git({"symbolic-ref", "HEAD"})},
            {"refs", git({"for-each-ref", "--format=%(refname) %(objectname)"})},
            {"ORIG_HEAD", git({"rev-parse", "-q", "--verify", "ORIG_HEAD"})},
            {"HEAD's reflog", git({"log", "-g", "--format=%H %gD %gs %cd", "HEAD"})},
            {"the branch's reflog", git({"log", "-g", "--format=%H %gD %gs %cd", "refs/heads/" + into})},
            {"ORIG_HEAD's reflog", git({"log", "-g", "--format=%H %gD %gs %cd", "ORIG_HEAD"})},
            {"index", git({"ls-files", "-s"})},
            {"index flags", git({"ls-files", "-v"})},
            {"status", git({"status", "--porcelain"})},
            {"files", files_of(t.checkout)},
            {"MERGE_HEAD", file("MERGE_HEAD")},
            {"MERGE_MSG", file("MERGE_MSG")},
            {"MERGE_MODE", file("MERGE_MODE")},
            {"hooks saw", fs::exists(t.record) ? read_text(t.record) : std::string("(no hook ran)")},
        };
        // Every branch's own reflog, a branch that names another included.
        std::string const branches =
            t.repo.git({"-C", t.checkout.string(), "for-each-ref", "--format=%(refname)", "refs/heads"}) + "\n";
        for (std::size_t at = 0, end; (end = branches.find('\n', at)) != std::string::npos; at = end + 1)
            if (auto const ref = branches.substr(at, end - at); !ref.empty())
                s["the reflog of " + ref] = git({"log", "-g", "--format=%H %gD %gs %cd", ref});
        for (auto& [key, value] : s) value = replaced(value, t.root.string(), "<twin>");
        return s;
    }
};

TEST_F(MergeAsGit, TheMergeAndWhatEachHookSawAreGits) {
    std::string const record_all = ":";
    std::vector<Case> const cases = {
        {.name = "a pre-merge-commit hook that stages a formatted file, as a formatter does",
         .hooks = {{"pre-merge-commit", "printf 'formatted\\n' >> s.txt && git add -u"}},
         .shows = "staged: b.txt s.txt"},
        {.name = "a pre-merge-commit hook that checks the merged files",
         .hooks = {{"pre-merge-commit", "! grep -q FORBIDDEN b.txt || { echo 'FORBIDDEN in b.txt' >&2; exit 1; }"}},
         .feature_b = "FORBIDDEN\n",
         .merged = false,
         .shows = "b.txt: FORBIDDEN"},
        {.name = "a commit-msg hook that lets merges through by MERGE_HEAD",
         .hooks = {{"prepare-commit-msg", record_all},
                   {"commit-msg", "[ -f \"$(git rev-parse --git-dir)/MERGE_HEAD\" ] && exit 0\n"
                                  "grep -q 'TICKET-[0-9]' \"$1\" || { echo 'name a ticket' >&2; exit 1; }"}},
         .shows = "== commit-msg [.git/MERGE_MSG]"},
        {.name = "a prepare-commit-msg hook that adds to the message",
         .hooks = {{"prepare-commit-msg", "printf 'Reviewed-by: bot\\n' >> \"$1\""}},
         .shows = "== prepare-commit-msg [.git/MERGE_MSG] [merge]"},
        {.name = "a hook manager's hooks folder",
         .hooks = {{"pre-merge-commit", record_all}, {"commit-msg", record_all}, {"post-merge", record_all}},
         .hooks_path = ".husky/_",
         .shows = "== post-merge [0]"},
        {.name = "the repository's hooks run in a linked worktree",
         .hooks = {{"pre-merge-commit", record_all}, {"reference-transaction", record_all}},
         .worktree = true,
         .into = "develop",
         .shows = "== pre-merge-commit"},
        {.name = "a linked worktree's own hooks folder",
         .hooks = {{"commit-msg", record_all}},
         .config = {"extensions.worktreeConfig=true"},
         .worktree = true,
         .hooks_path = "../wt-hooks",
         .into = "develop",
         .shows = "== commit-msg"},
        {.name = "hooks that are links to scripts elsewhere",
         .hooks = {{"commit-msg", record_all}},
         .linked = true,
         .shows = "== commit-msg"},
        {.name = "hooks git does not run, without the permission to",
         .idle_hooks = {"pre-merge-commit", "prepare-commit-msg", "commit-msg", "post-merge", "reference-transaction"}},
        {.name = "a post-merge hook alone", .hooks = {{"post-merge", record_all}}, .shows = "GIT_REFLOG_ACTION=merge refs/heads/feature"},
        {.name = "a reference-transaction hook alone",
         .hooks = {{"reference-transaction", record_all}},
         .shows = " ORIG_HEAD\n"},
        {.name = "merge.log with authors to credit", .config = {"merge.log=true"}},
        {.name = "a caller's message with merge.log", .config = {"merge.log=2"}, .message = "Ship the feature"},
        {.name = "commit.cleanup verbatim", .config = {"commit.cleanup=verbatim", "merge.log=true"}},
        {.name = "a caller's message cleaned up with its comments",
         .config = {"commit.cleanup=strip", "core.commentChar=;"},
         .message = "Release train   \n\n\n; internal note\nShip it\t"},
        {.name = "a merge into another branch than main", .into = "develop"},
        {.name = "every ref update logged", .config = {"core.logAllRefUpdates=always"}},
        {.name = "HEAD through a branch kept as an alias of the one merged into", .alias = true},
    };
    Harness h(options());
    // Each case on its own: a fatal failure ends only its own.
    auto const compare = [&](std::size_t i) {
        auto const& c = cases[i];
        Twin const plain = make_twin(c, dir / std::to_string(i) / "plain");
        Twin const ours = make_twin(c, dir / std::to_string(i) / "ours");

        std::vector<std::string> args{"-C", plain.checkout.string(), "merge", "--no-ff"};
        if (!c.message.empty()) args.insert(args.end(), {"-m", c.message});
        args.push_back("refs/heads/feature");
        auto const git_merge = run_git_in(plain.checkout, args);
        ASSERT_EQ(git_merge.code == 0, c.merged) << git_merge.err;

        std::string const path = ours.checkout.string();
        auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "feature"}});
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        auto merged = h.call("merge_branch_guarded",
                             reviewed_merge_args(preview["ok"], path, "feature",
                                                 c.message.empty() ? Json(nullptr) : Json(c.message)));
        if (c.merged) {
            ASSERT_TRUE(merged.contains("ok")) << merged.dump();
            EXPECT_EQ(merged["ok"]["message"], fmt::format("Merged \"feature\" into \"{}\".", c.into));
            // `git reset --hard ORIG_HEAD` takes the merge back to the commit before it.
            EXPECT_EQ(ours.repo.git({"-C", path, "rev-parse", "ORIG_HEAD"}), preview["ok"]["targetSha"]);
        } else {
            ASSERT_TRUE(merged.contains("err")) << merged.dump();
            EXPECT_EQ(merged["err"]["kind"], "mergeConflict");
            EXPECT_EQ(merged["err"]["message"],
                      "Git paused before completing the merge. Review or abort the pending merge before continuing.");
            EXPECT_NE(merged["err"]["raw"].get<std::string>().find("FORBIDDEN in b.txt"), std::string::npos)
                << merged.dump();
        }
        auto const want = state_of(plain, c.into);
        auto const got = state_of(ours, c.into);
        if (!c.shows.empty()) {
            EXPECT_NE(want.at("hooks saw").find(c.shows), std::string::npos) << want.at("hooks saw");
        }
        for (auto const& [what, value] : want) EXPECT_EQ(got.at(what), value) << what;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        compare(i);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
