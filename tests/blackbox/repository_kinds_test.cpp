// The views and writes of the Git panel on repositories of each kind git's
// ordinary form covers (SHA-1 and SHA-256 objects, a branch kept as an alias
// of another), each beside a twin repository where plain git does the same:
// the same files and dates, so equal commits have equal ids. Views are
// compared field by field with what plain git answers for their definitions;
// writes by the commit they make, the refs, the index and the files they
// leave.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// The pieces of text between each sep (none for an empty text; a last sep
// ends the last piece).
std::vector<std::string> pieces(std::string_view text, char sep) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto const end = text.find(sep);
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

struct Kind {
    char const* name;
    char const* format;  // git's name of the object format
    bool alias;          // HEAD -> refs/heads/alias -> refs/heads/main
};

void PrintTo(Kind const& kind, std::ostream* os) { *os << kind.name; }

Kind const kKinds[] = {
    {"sha1", "sha1", false},
    {"sha256", "sha256", false},
    {"alias_of_main", "sha1", true},
    {"sha256_alias_of_main", "sha256", true},
};

GitRepo repository_of(Kind const& kind, fs::path const& dir) {
    GitRepo repo = repo_in_format(dir, kind.format);
    if (kind.alias) {
        repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
        repo.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
    }
    return repo;
}

// Plain git's trimmed answer, or null where it fails or prints nothing.
Json answer(GitRepo const& r, std::vector<std::string> args) {
    auto out = r.try_git(std::move(args));
    std::string text(trim(out.out));
    if (out.code != 0 || text.empty()) return nullptr;
    return text;
}

std::string output(GitRepo const& r, std::vector<std::string> args) {
    auto out = r.try_git(std::move(args));
    EXPECT_EQ(out.code, 0) << out.err;
    return out.out;
}

// The working tree as a tree: HEAD's tree read into a throwaway index, every
// working file added.
std::string working_tree_of(GitRepo const& r, fs::path const& scratch) {
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + (scratch / "twin.index").string()};
    (void)run_git_in(r.path(), {"read-tree", "HEAD"}, {}, env);
    EXPECT_EQ(run_git_in(r.path(), {"add", "-A"}, {}, env).code, 0);
    auto tree = run_git_in(r.path(), {"write-tree"}, {}, env);
    fs::remove(scratch / "twin.index");
    return std::string(trim(tree.out));
}

// get_git_status as its definition asks plain git.
Json status_by_git(GitRepo const& r) {
    Json branch = answer(r, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (branch.is_null()) branch = answer(r, {"rev-parse", "--abbrev-ref", "HEAD"});
    bool const head = !answer(r, {"rev-parse", "--verify", "HEAD"}).is_null();
    auto tracked = head ? output(r, {"diff", "--name-only", "-z", "HEAD", "--"})
                        : output(r, {"diff", "--cached", "--name-only", "-z", "--"});
    auto others = output(r, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
    std::set<std::string> paths;
    for (auto const* listing : {&tracked, &others})
        for (auto const& piece : pieces(*listing, '\0')) paths.insert(piece);
    return Json{{"path_exists", true},
                {"is_git_repo", true},
                {"branch", branch},
                {"uncommitted_changes", paths.size()},
                {"last_commit_time", answer(r, {"log", "-1", "--format=%cI"})},
                {"last_push_time", nullptr}};
}

// get_git_diff as its definition asks plain git: against HEAD, or against
// the empty tree of the repository's own format.
Json diff_by_git(GitRepo const& r, fs::path const& scratch) {
    Json head = answer(r, {"rev-parse", "--verify", "HEAD"});
    std::string const from =
        head.is_null() ? std::string(trim(output(r, {"hash-object", "-t", "tree", "/dev/null"}))) : "HEAD";
    std::string const snapshot = working_tree_of(r, scratch);
    std::uint64_t added = 0, removed = 0, files = 0;
    for (auto const& line : pieces(output(r, {"diff", "--numstat", from, snapshot}), '\n')) {
        auto f = pieces(line, '\t');
        ++files;
        added += std::stoull(f.at(0));
        removed += std::stoull(f.at(1));
    }
    return Json{{"isGitRepo", true},
                {"diff", output(r, {"diff", from, snapshot})},
                {"added", added},
                {"removed", removed},
                {"files", files},
                {"truncated", false},
                {"headSha", head},
                {"indexTreeSha", answer(r, {"write-tree"})},
                {"snapshotSha", snapshot},
                {"stagedDiff", output(r, {"diff", "--cached", from})},
                {"unstagedDiff", output(r, {"diff"})}};
}

// commit_diff of a commit as plain git shows it: its files against its
// first parent, or against the empty tree for a root commit.
Json commit_diff_by_git(GitRepo const& r, std::string const& commit) {
    Json parent = answer(r, {"rev-parse", "--verify", "--quiet", commit + "^"});
    std::string const base =
        parent.is_null() ? std::string(trim(output(r, {"hash-object", "-t", "tree", "/dev/null"})))
                         : parent.get<std::string>();
    Json files = Json::array();
    auto const records = pieces(output(r, {"diff", "--name-status", "-z", "-M", base, commit}), '\0');
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        std::string const status(records[i].substr(0, 1));
        std::string const path(records[i + 1]);
        files.push_back(Json{{"path", path},
                             {"status", status},
                             {"oldContent", status == "A" ? std::string() : output(r, {"show", base + ":" + path})},
                             {"newContent", status == "D" ? std::string() : output(r, {"show", commit + ":" + path})},
                             {"binary", false},
                             {"truncated", false}});
    }
    return Json{{"baseSha", parent}, {"files", files}, {"truncated", false}};
}

// get_git_log: none without commits.
Json log_by_git(GitRepo const& r) {
    Json out = Json::array();
    auto const listed = r.try_git({"log", "--max-count=50", "--format=%h%x00%s%x00%an%x00%cI"});
    for (auto const& line : pieces(listed.code == 0 ? listed.out : std::string(), '\n')) {
        auto f = pieces(line, '\0');
        out.push_back(Json{{"hash", f[0]}, {"message", f[1]}, {"author", f[2]}, {"timestamp", f[3]}});
    }
    return out;
}

// What a write leaves, as plain git shows it: every ref with its value or
// the ref it names, where HEAD leads, the index with its flags, the files.
std::string state_of(GitRepo const& r, fs::path const& scratch) {
    std::string state = output(r, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"});
    state += "HEAD -> " + answer(r, {"symbolic-ref", "--no-recurse", "HEAD"}).dump() + " at " +
             answer(r, {"rev-parse", "--verify", "HEAD"}).dump() + "\n";
    if (!answer(r, {"rev-parse", "--verify", "-q", "refs/heads/alias"}).is_null())
        state += "alias -> " + answer(r, {"symbolic-ref", "--no-recurse", "refs/heads/alias"}).dump() + "\n";
    state += output(r, {"ls-files", "--stage"});
    state += output(r, {"ls-files", "-v", "-t"});
    state += output(r, {"status", "--porcelain", "--untracked-files=all"});
    state += "files " + working_tree_of(r, scratch) + "\n";
    return state;
}

class RepositoryKinds : public ::testing::TestWithParam<Kind> {
protected:
    TempDir dir;
    ScopedEnv dates;
    void SetUp() override {
        dates.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
    }
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// Both repositories get the same files.
void in_both(GitRepo const& a, GitRepo const& b, std::function<void(GitRepo const&)> const& change) {
    change(a);
    change(b);
}

TEST_P(RepositoryKinds, ViewsAndWritesAreWhatPlainGitShowsAndMakes) {
    Kind const& kind = GetParam();
    GitRepo const app = repository_of(kind, dir / "app");
    GitRepo const plain = repository_of(kind, dir / "plain");
    fs::create_directories(dir / "scratch");
    auto const scratch = dir / "scratch";
    std::string const path = app.path().string();
    Harness h(options());
    auto ok = [&](std::string const& cmd, Json args) {
        args["projectPath"] = path;
        Json reply = h.call(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.contains("ok") ? reply["ok"] : Json();
    };
    auto expect_views = [&](char const* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(ok("get_git_status", Json::object()), status_by_git(plain));
        EXPECT_EQ(ok("get_git_diff", {{"maxBytes", nullptr}}), diff_by_git(plain, scratch));
        EXPECT_EQ(ok("get_git_log", {{"maxCommits", 50}}), log_by_git(plain));
    };
    auto expect_twins = [&](char const* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(state_of(app, scratch), state_of(plain, scratch));
    };

    // Before the first commit: a staged file and an untracked one.
    in_both(app, plain, [](GitRepo const& r) {
        r.write("a.txt", "alpha\nbeta\n");
        r.git({"add", "a.txt"});
        r.write("u.txt", "untracked\n");
    });
    expect_views("without commits");

    // The first commit of the staged file, under the reviewed proof.
    Json const changes = ok("get_git_changes", Json::object());
    ASSERT_TRUE(changes.is_object());
    Json const proof = changes["proof"];
    Json const first = ok("commit_staged", {{"message", "first"},
                                            {"amend", false},
                                            {"expectedHeadSha", proof["headSha"]},
                                            {"expectedIndexTreeSha", proof["indexTreeSha"]}});
    ASSERT_TRUE(first.is_object());
    plain.git({"commit", "-q", "-m", "first"});
    EXPECT_EQ(first["newSha"], plain.git({"rev-parse", "HEAD"}));
    expect_twins("the first commit");
    std::string const root = plain.git({"rev-parse", "HEAD"});
    EXPECT_EQ(ok("commit_diff", {{"hash", root}}), commit_diff_by_git(plain, root));

    // A commit on it: staged, unstaged and untracked changes.
    in_both(app, plain, [](GitRepo const& r) {
        r.write("a.txt", "alpha\ngamma\n");
        r.write("b.txt", "bravo\n");
        r.git({"add", "b.txt"});
    });
    expect_views("with a commit");
    Json const second = ok("git_commit", {{"message", "second"}});
    ASSERT_TRUE(second.is_object());
    plain.git({"add", "-A"});
    plain.git({"commit", "-q", "-m", "second"});
    EXPECT_EQ(second["newSha"], plain.git({"rev-parse", "HEAD"}));
    expect_twins("a commit of every change");
    std::string const tip = plain.git({"rev-parse", "HEAD"});
    EXPECT_EQ(ok("commit_diff", {{"hash", tip}}), commit_diff_by_git(plain, tip));

    // A branch of its own from the first commit, merged in; HEAD then leads
    // where it led before.
    in_both(app, plain, [&](GitRepo const& r) {
        std::string const head = r.git({"symbolic-ref", "--no-recurse", "HEAD"});
        r.git({"switch", "-q", "-c", "side", root});
        r.write("s.txt", "side\n");
        r.git({"add", "s.txt"});
        r.git({"commit", "-q", "-m", "side"});
        r.git({"switch", "-q", "main"});
        r.git({"symbolic-ref", "HEAD", head});
    });
    expect_twins("a side branch");
    Json const preview = ok("merge_branch_preview", {{"source", "side"}});
    ASSERT_TRUE(preview.is_object());
    std::string const target = plain.git({"rev-parse", "HEAD"});
    std::string const source = plain.git({"rev-parse", "side"});
    EXPECT_EQ(preview["targetBranch"], "main");
    EXPECT_EQ(preview["targetSha"], target);
    EXPECT_EQ(preview["sourceSha"], source);
    EXPECT_EQ(preview["forkSha"], plain.git({"merge-base", target, source}));
    EXPECT_EQ(preview["commitsBrought"], 1);
    EXPECT_EQ(preview["filesChanged"], pieces(output(plain, {"diff", "--name-only", "-z", target, source}), '\0').size());
    EXPECT_EQ(preview["willConflict"], false);
    Json const merged = ok("merge_branch_guarded", {{"source", "side"},
                                                    {"expectedTarget", preview["targetBranch"]},
                                                    {"expectedSourceSha", preview["sourceSha"]},
                                                    {"expectedTargetSha", preview["targetSha"]},
                                                    {"message", nullptr}});
    ASSERT_TRUE(merged.is_object());
    plain.git({"merge", "-q", "--no-ff", "--no-edit", "refs/heads/side"});
    EXPECT_EQ(merged["newSha"], plain.git({"rev-parse", "HEAD"}));
    expect_twins("the merge");
    expect_views("after the merge");

    // The branch graph's commits, as plain git lists them.
    Json const graph = ok("get_branch_graph", {{"maxCommits", 50}});
    ASSERT_TRUE(graph.is_object());
    EXPECT_EQ(graph["head"], "main");
    std::map<std::string, Json> by_git;
    for (auto const& line : pieces(output(plain, {"log", "--all", "--format=%H%x00%P%x00%s"}), '\n')) {
        auto f = pieces(line, '\0');
        by_git[f.at(0)] = Json{{"parents", pieces(f.at(1), ' ')}, {"subject", f.at(2)}};
    }
    std::map<std::string, Json> shown;
    for (auto const& c : graph["commits"])
        shown[c["hash"].get<std::string>()] = Json{{"parents", c["parents"]}, {"subject", c["subject"]}};
    EXPECT_EQ(shown, by_git);
    EXPECT_EQ(h.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RepositoryKinds, ::testing::ValuesIn(kKinds),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravel::test
