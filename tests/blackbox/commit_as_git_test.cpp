// The commit of all changes beside plain `git add -A && git commit -m save`
// on a twin repository (the same files, configuration and dates, so an equal
// commit has the same id): the commit, its tree, the index, the status and
// every reflog git writes (HEAD's, the branch's, and each branch HEAD reaches
// it through) are git's. The kinds of checkout are those where a commit made
// from a snapshot of the files could take something else than git add takes:
// files under the repository's own filters (a keyword filter, an encrypting
// one that is required, as git-crypt sets it up), files the ignore rules
// leave out that the index holds or dropped, the index's own flags, a branch
// kept as an alias, a first commit. The reviewed handover checkpoint, given
// the tree git add stages, commits the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// A keyword filter, as git-crypt or transcrypt set one up in the
// repository's own configuration: the checked-out file holds what the smudge
// step wrote, the committed blob what the clean step makes of it.
constexpr char const* kKeywordFilter =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "clean) exec sed 's/\\$Id: [^$]*\\$/$Id$/' ;;\n"
    "smudge) exec sed 's/\\$Id\\$/$Id: smudged $/' ;;\n"
    "esac\n"
    "exit 1\n";

// An "encrypting" filter (rot13 both ways) that git must run: what is
// committed is never the checked-out text.
constexpr char const* kSealingFilter = "#!/bin/sh\nexec tr 'a-zA-Z' 'n-za-mN-ZA-M'\n";

struct Tools {
    fs::path keyword, sealing;
};

// One kind of checkout: what is done to each twin before the commit (the
// base already committed unless unborn).
struct Kind {
    char const* name;
    std::function<void(GitRepo const&, Tools const&)> make;
    bool unborn = false;  // no commit yet: the first commit of the branch
};

void use_keyword_filter(GitRepo const& r, Tools const& t) {
    r.git({"config", "filter.kw.clean", "'" + t.keyword.string() + "' clean"});
    r.git({"config", "filter.kw.smudge", "'" + t.keyword.string() + "' smudge"});
}

void use_sealing_filter(GitRepo const& r, Tools const& t) {
    r.git({"config", "filter.seal.clean", "'" + t.sealing.string() + "'"});
    r.git({"config", "filter.seal.smudge", "'" + t.sealing.string() + "'"});
    r.git({"config", "filter.seal.required", "true"});
}

// The file checked out again through the filters, its stat data older than
// the index's record of it, so git looks at its bytes.
void check_out_again(GitRepo const& r, std::string const& file) {
    fs::remove(r.path() / file);
    r.git({"checkout", "--", file});
    auto const at = r.path() / file;
    fs::last_write_time(at, fs::last_write_time(at) - std::chrono::hours(1));
}

// The base both twins start from.
void commit_base(GitRepo const& r, Tools const& t) {
    use_keyword_filter(r, t);
    use_sealing_filter(r, t);
    r.write(".gitattributes", "*.kw filter=kw\nsecret.txt filter=seal\n");
    r.write(".gitignore", "*.log\n");
    r.write("a.txt", "a\n");
    r.write("f.kw", "one $Id$\n");
    r.write("secret.txt", "the plain secret\n");
    r.write("conf/local.txt", "shared setting\n");
    r.write("tracked.log", "tracked though ignored\n");
    r.git({"add", "-A"});
    r.git({"add", "-f", "tracked.log"});
    r.git({"commit", "-q", "-m", "base"});
    check_out_again(r, "f.kw");
    check_out_again(r, "secret.txt");
}

std::vector<Kind> const& kinds() {
    static std::vector<Kind> const all = {
        {"a file under the repository's own keyword filter, changed",
         [](GitRepo const& r, Tools const&) { r.write("f.kw", "two $Id: smudged $\n"); }},
        {"a file under the keyword filter only checked out again, beside an edit",
         [](GitRepo const& r, Tools const&) { r.write("a.txt", "edited\n"); }},
        {"a file under a required filter that seals what is committed, changed",
         [](GitRepo const& r, Tools const&) { r.write("secret.txt", "a new plain secret\n"); }},
        {"a file the ignore rules leave out, added with git add -f",
         [](GitRepo const& r, Tools const&) {
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
         }},
        {"an ignored tracked file removed from the index with git rm --cached",
         [](GitRepo const& r, Tools const&) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
        {"a file removed from the index with git rm --cached that the ignore rules leave in, beside an edit",
         [](GitRepo const& r, Tools const&) {
             r.git({"rm", "-q", "--cached", "conf/local.txt"});
             r.write("a.txt", "edited\n");
         }},
        {"a skip-worktree file edited locally, beside an edit",
         [](GitRepo const& r, Tools const&) {
             r.git({"update-index", "--skip-worktree", "conf/local.txt"});
             r.write("conf/local.txt", "my local setting\n");
             r.write("a.txt", "edited\n");
         }},
        {"a file marked intent-to-add",
         [](GitRepo const& r, Tools const&) {
             r.write("later.txt", "later\n");
             r.git({"add", "-N", "later.txt"});
         }},
        {"a branch kept as an alias (HEAD -> refs/heads/alias -> refs/heads/main)",
         [](GitRepo const& r, Tools const&) {
             r.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
             r.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
             r.write("a.txt", "edited\n");
         }},
        {"the first commit of a branch, with a filtered file",
         [](GitRepo const& r, Tools const& t) {
             use_keyword_filter(r, t);
             r.write(".gitattributes", "*.kw filter=kw\n");
             r.write("f.kw", "one $Id: smudged $\n");
             r.write("a.txt", "a\n");
         },
         true},
    };
    return all;
}

// Every reflog of a repository, file by file (each line: old and new id,
// identity, date and message).
std::map<std::string, std::string> reflogs_of(GitRepo const& r) {
    std::map<std::string, std::string> out;
    fs::path const logs = r.path() / ".git" / "logs";
    if (!fs::exists(logs)) return out;
    for (auto const& entry : fs::recursive_directory_iterator(logs))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), logs).string()] = read_text(entry.path());
    return out;
}

// What a commit leaves, compared field by field.
std::map<std::string, std::string> state_of(GitRepo const& r) {
    return {
        {"HEAD", r.git({"rev-parse", "HEAD"})},
        {"HEAD names", r.git({"symbolic-ref", "HEAD"})},
        {"refs", r.git({"for-each-ref", "--format=%(refname) %(objectname) %(symref)"})},
        {"commit", r.git({"cat-file", "commit", "HEAD"})},
        {"tree", r.git({"ls-tree", "-r", "HEAD"})},
        {"index", r.git({"ls-files", "--stage", "-v"})},
        {"status", r.git({"status", "--porcelain=v2", "--untracked-files=all"})},
    };
}

void expect_twins(GitRepo const& app, GitRepo const& git) {
    auto const a = state_of(app), g = state_of(git);
    for (auto const& [field, value] : g) EXPECT_EQ(a.at(field), value) << field;
    EXPECT_EQ(reflogs_of(app), reflogs_of(git));
}

// The tree git add -A stages on the repository's index, computed on a copy
// of it so that the repository is left as it is.
std::string add_all_tree(GitRepo const& r, fs::path const& scratch) {
    copy_index_file(r.path() / ".git" / "index", scratch);
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + scratch.string()};
    r.git({"add", "-A"}, {}, env);
    std::string tree = r.git({"write-tree"}, {}, env);
    fs::remove(scratch);
    return tree;
}

struct CommitAsGit : ::testing::Test {
    TempDir dir;
    ScopedEnv env;
    Tools tools;

    void SetUp() override {
        // Twins make the same commits and reflog entries.
        env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
        // The application's git gets the test's identity and no configuration of the machine's.
        isolate_git_config();
        fs::create_directories(dir / "tools");
        tools = {dir / "tools" / "keyword-filter", dir / "tools" / "sealing-filter"};
        write_text(tools.keyword, kKeywordFilter);
        write_text(tools.sealing, kSealingFilter);
        fs::permissions(tools.keyword, fs::perms::owner_all);
        fs::permissions(tools.sealing, fs::perms::owner_all);
    }

    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    GitRepo twin(Kind const& kind, fs::path const& path) {
        GitRepo r(path);
        if (!kind.unborn) commit_base(r, tools);
        kind.make(r, tools);
        return r;
    }
};

// The answer of a write, with what it said when it failed.
void expect_committed(Json const& reply) {
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
}

// git_commit on one twin and plain git on the other leave the same commit,
// index, status and reflogs, on every kind of checkout.
TEST_F(CommitAsGit, TheCommitOfAllChangesIsGitAddAndGitCommit) {
    Harness h(options());
    int n = 0;
    for (auto const& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        fs::path const root = dir / ("kind" + std::to_string(n++));
        GitRepo const app = twin(kind, root / "app");
        GitRepo const git = twin(kind, root / "git");
        expect_committed(h.call("git_commit", {{"projectPath", app.path().string()}, {"message", "save"}}));
        git.git({"add", "-A"});
        git.git({"commit", "-q", "-m", "save"});
        expect_twins(app, git);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The reviewed handover checkpoint of the tree git add stages commits what
// git commits, and its reflog entries are git commit's.
TEST_F(CommitAsGit, TheReviewedCheckpointOfWhatGitStagesIsGitCommit) {
    Harness h(options());
    int n = 0;
    for (auto const& kind : kinds()) {
        if (kind.unborn) continue;
        SCOPED_TRACE(kind.name);
        fs::path const root = dir / ("kind" + std::to_string(n++));
        GitRepo const app = twin(kind, root / "app");
        GitRepo const git = twin(kind, root / "git");
        expect_committed(h.call("commit_handover_checkpoint",
                                {{"integrationCapability", nullptr},
                                 {"worktreePath", app.path().string()},
                                 {"expectedBranch", "main"},
                                 {"expectedHeadSha", app.git({"rev-parse", "HEAD"})},
                                 {"expectedIndexTreeSha", app.git({"write-tree"})},
                                 {"expectedWorktreeTreeSha", add_all_tree(app, root / "scratch.index")},
                                 {"message", "save"}}));
        git.git({"add", "-A"});
        git.git({"commit", "-q", "-m", "save"});
        expect_twins(app, git);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
