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
// the tree git add stages, commits the same; so do it and the switch that
// commits first when what was reviewed is the files as they are on disk (a
// view's snapshot, which runs no filter), and both refuse a file changed
// after that review.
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

// One review of a checkout with the repository's own filters, and the
// write it confirms.
struct ReviewedWrite {
    char const* name;
    bool checkpoint;                 // the reviewed handover checkpoint; else the switch that commits first
    char const* file;                // the filtered file changed before the review
    char const* content;
    char const* after_review = nullptr;  // written after the review: the write must refuse
    bool status_after_review = false;    // the user's git status between the review and the write
};

std::vector<ReviewedWrite> const& reviewed_writes() {
    static std::vector<ReviewedWrite> const all = {
        {"checkpoint, a file under the keyword filter changed", true, "f.kw", "two $Id: smudged $\n"},
        {"checkpoint, a file under the required sealing filter changed", true, "secret.txt", "a new plain secret\n"},
        {"switch commit, a file under the keyword filter changed", false, "f.kw", "two $Id: smudged $\n"},
        {"switch commit, a file under the required sealing filter changed", false, "secret.txt",
         "a new plain secret\n"},
        {"checkpoint, the user's git status between the review and the write", true, "a.txt", "edited\n", nullptr,
         true},
        {"switch commit, the user's git status between the review and the write", false, "a.txt", "edited\n",
         nullptr, true},
        {"checkpoint, the filtered file changed again after the review", true, "f.kw", "two $Id: smudged $\n",
         "three $Id: smudged $\n"},
        {"switch commit, the filtered file changed again after the review", false, "f.kw", "two $Id: smudged $\n",
         "three $Id: smudged $\n"},
    };
    return all;
}

// A review of the files as they are (the switch preview's snapshot, a view's)
// confirms the checkpoint or the switch commit: what is committed is git's
// form of the reviewed files, the commit plain git add -A && git commit
// makes of a twin, and the checkout is clean after it. A file changed after
// the review refuses the write and leaves everything as it was.
TEST_F(CommitAsGit, AReviewOfTheFilesAsTheyAreCommitsWhatGitAddStoresOfThem) {
    Harness h(options());
    int n = 0;
    for (auto const& row : reviewed_writes()) {
        SCOPED_TRACE(row.name);
        fs::path const root = dir / ("reviewed" + std::to_string(n++));
        GitRepo const app(root / "app"), git(root / "git");
        for (GitRepo const* r : {&app, &git}) {
            commit_base(*r, tools);
            r->git({"branch", "other"});
            r->write(row.file, row.content);
        }
        std::string const path = app.path().string();
        Json const preview = h.call("switch_branch_preview", {{"projectPath", path}, {"name", "other"}});
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        Json const& review = preview["ok"];
        // The review saw the file's bytes, not what the filter stores.
        ASSERT_NE(review["sourceWorkingTreeSha"], add_all_tree(app, root / "scratch.index"));
        std::string const head = app.git({"rev-parse", "HEAD"});
        if (row.after_review) app.write(row.file, row.after_review);
        // git's own look runs the filters and records the files only checked
        // out again as unchanged, so a look that runs none takes their
        // stored form from the index from then on.
        if (row.status_after_review) app.git({"status", "--porcelain"});

        Json const reply =
            row.checkpoint
                ? h.call("commit_handover_checkpoint", {{"integrationCapability", nullptr},
                                                        {"worktreePath", path},
                                                        {"expectedBranch", "main"},
                                                        {"expectedHeadSha", review["sourceHeadSha"]},
                                                        {"expectedIndexTreeSha", review["sourceIndexTreeSha"]},
                                                        {"expectedWorktreeTreeSha", review["sourceWorkingTreeSha"]},
                                                        {"message", "save"}})
                : h.call("switch_branch_guarded", {{"projectPath", path},
                                                   {"name", "other"},
                                                   {"targetIsRemote", false},
                                                   {"expectedTargetSha", review["targetSha"]},
                                                   {"expectedSourceHeadSha", review["sourceHeadSha"]},
                                                   {"expectedSourceIndexTreeSha", review["sourceIndexTreeSha"]},
                                                   {"expectedSourceWorkingTreeSha", review["sourceWorkingTreeSha"]},
                                                   {"strategy", "commit"},
                                                   {"commitMessage", "save"}});
        if (row.after_review) {
            ASSERT_TRUE(reply.contains("err")) << reply.dump();
            EXPECT_EQ(reply["err"]["message"],
                      row.checkpoint ? "The source files changed after the handover was generated. Regenerate it "
                                       "before continuing."
                                     : "The current checkout changed after the preview. Refresh and review the "
                                       "switch again.")
                << reply.dump();
            EXPECT_EQ(app.git({"rev-parse", "HEAD"}), head);
            EXPECT_EQ(app.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            EXPECT_EQ(read_text(app.path() / row.file), row.after_review);
            EXPECT_EQ(app.git({"status", "--porcelain"}), git.git({"status", "--porcelain"}));
            continue;
        }
        expect_committed(reply);
        git.git({"add", "-A"});
        git.git({"commit", "-q", "-m", "save"});
        if (!row.checkpoint) git.git({"switch", "-q", "other"});
        expect_twins(app, git);
        EXPECT_EQ(app.git({"cat-file", "commit", "main"}), git.git({"cat-file", "commit", "main"}));
        EXPECT_EQ(app.git({"status", "--porcelain", "--untracked-files=all"}), "");
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
