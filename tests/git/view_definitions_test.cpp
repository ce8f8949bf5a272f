// The status and diff views answer from fewer git runs where they can; here
// every answer is checked against the same record computed the long way,
// one git command per field exactly as the views define it, over repository
// states that take the short and the long way.
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/text.h"
#include "git/diff_view.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"
#include "git/status_view.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

// run_git: trimmed output of a successful run that printed something.
std::optional<std::string> answer(std::filesystem::path const& dir, std::vector<std::string> args) {
    auto r = test::run_git_in(dir, std::move(args));
    if (r.code != 0) return std::nullopt;
    std::string text(trim(utf8_lossy(r.out)));
    if (text.empty()) return std::nullopt;
    return text;
}

// run_git_capture: the whole output of a successful run.
std::optional<std::string> capture(std::filesystem::path const& dir, std::vector<std::string> args) {
    auto r = test::run_git_in(dir, std::move(args));
    if (r.code != 0) return std::nullopt;
    return utf8_lossy(r.out);
}

GitStatusInfo status_by_definition(std::filesystem::path const& p) {
    GitStatusInfo info;
    info.path_exists = true;
    if (answer(p, {"rev-parse", "--is-inside-work-tree"}) != "true") return info;
    info.is_git_repo = true;
    info.branch = answer(p, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (!info.branch) info.branch = answer(p, {"rev-parse", "--abbrev-ref", "HEAD"});
    bool has_head = answer(p, {"rev-parse", "--verify", "HEAD"}).has_value();
    auto tracked = has_head ? capture(p, {"diff", "--name-only", "-z", "HEAD", "--"})
                            : capture(p, {"diff", "--cached", "--name-only", "-z", "--"});
    auto others = capture(p, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
    std::set<std::string_view> paths;
    for (auto const* listing : {&tracked, &others})
        if (*listing)
            for (auto piece : split_nul(**listing)) paths.insert(piece);
    info.uncommitted_changes = static_cast<std::uint32_t>(paths.size());
    info.last_commit_time = answer(p, {"log", "-1", "--format=%cI"});
    if (auto up = answer(p, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}))
        info.last_push_time = answer(p, {"log", "-1", "--format=%cI", "--end-of-options", *up});
    return info;
}

GitDiffResult diff_by_definition(std::filesystem::path const& p) {
    GitDiffResult r;
    if (answer(p, {"rev-parse", "--is-inside-work-tree"}) != "true") return r;
    r.is_git_repo = true;
    r.head_sha = answer(p, {"rev-parse", "--verify", "HEAD"});
    std::string const base = r.head_sha ? "HEAD" : std::string(kEmptyTreeId);
    r.snapshot_sha = snapshot_working_tree(p);
    r.index_tree_sha = answer(p, {"write-tree"});
    r.staged_diff = capture(p, {"diff", "--cached", base}).value_or("");
    r.unstaged_diff = capture(p, {"diff"}).value_or("");
    std::vector<std::string> diff = {"diff", base}, numstat = {"diff", "--numstat", base};
    if (r.snapshot_sha) {
        diff.push_back(*r.snapshot_sha);
        numstat.push_back(*r.snapshot_sha);
    }
    r.diff = capture(p, diff).value_or("");
    std::string const listing = capture(p, numstat).value_or("");
    for (auto line : split_lines(listing)) {
        if (trim(line).empty()) continue;
        ++r.files;
        auto f = split_fields(line, '\t', 3);
        r.added += parse_u32(trim(f[0])).value_or(0);
        if (f.size() > 1) r.removed += parse_u32(trim(f[1])).value_or(0);
    }
    return r;
}

struct Case {
    char const* name;
    std::function<void(GitRepo&, TempDir&)> setup;
    char const* opened = "";  // the project directory inside the repository
};

class ViewDefinitionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ViewDefinitionsTest, StatusAndDiffMatchTheirDefinitions) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    GetParam().setup(repo, dir);
    auto project = repo.path() / GetParam().opened;

    auto status = get_git_status_blocking(project);
    EXPECT_EQ(json::write(status).dump(), json::write(status_by_definition(project)).dump());
    auto diff = get_git_diff(project, kMaxDiffBytes);
    EXPECT_EQ(json::write(diff).dump(), json::write(diff_by_definition(project)).dump());
}

void base_commit(GitRepo& repo) {
    repo.write("a.txt", "alpha\nbeta\n");
    repo.write("b.txt", "bravo\n");
    repo.write("dir/c.txt", "charlie\n");
    repo.write("dir/deep/d.txt", "delta\n");
    repo.commit_all("base");
}

Case const kCases[] = {
    {"clean", [](GitRepo& r, TempDir&) { base_commit(r); }},
    {"one_column_changes_and_untracked",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("a.txt", "alpha\n");
         r.write("b.txt", "staged\n");
         r.git({"add", "b.txt"});
         r.write("new/one.txt", "1\n");
         r.write("new/two.txt", "2\n");
         std::filesystem::remove(r.path() / "dir/c.txt");
         r.write("sp ace é.txt", "x\n");
     }},
    {"staged_then_restored_in_the_working_tree",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("a.txt", "other\n");
         r.git({"add", "a.txt"});
         r.write("a.txt", "alpha\nbeta\n");
     }},
    {"staged_rename",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.git({"mv", "a.txt", "moved.txt"});
     }},
    {"deletion_meets_staged_addition",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("copy.txt", "alpha\nbeta\n");
         r.git({"add", "copy.txt"});
         std::filesystem::remove(r.path() / "a.txt");
     }},
    {"removed_from_index_but_kept",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.git({"rm", "-q", "--cached", "b.txt"});
     }},
    {"intent_to_add",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("later.txt", "later\n");
         r.git({"add", "-N", "later.txt"});
     }},
    {"merge_conflict",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.git({"checkout", "-q", "-b", "side"});
         r.write("a.txt", "side\n");
         r.commit_all("side");
         r.git({"checkout", "-q", "main"});
         r.write("a.txt", "main\n");
         r.commit_all("main");
         (void)r.try_git({"merge", "-q", "side"});
     }},
    {"ignored_files_and_nested_repository",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write(".gitignore", "*.log\nbuild/\n");
         r.write("x.log", "l\n");
         r.write("build/out.o", "o\n");
         GitRepo inner(r.path() / "inner");
         inner.write("f", "f\n");
         inner.commit_all("inner");
     }},
    {"opened_in_a_subdirectory",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("a.txt", "changed\n");
         r.write("dir/c.txt", "changed\n");
         r.write("dir/new.txt", "n\n");
         r.write("top.txt", "t\n");
     },
     "dir"},
    {"no_commits_yet",
     [](GitRepo& r, TempDir&) {
         r.write("staged.txt", "s\n");
         r.git({"add", "staged.txt"});
         r.write("untracked.txt", "u\n");
     }},
    {"detached_head",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("a.txt", "two\n");
         r.commit_all("two");
         r.git({"checkout", "-q", "--detach", "HEAD~1"});
         r.write("b.txt", "changed\n");
     }},
    {"tag_named_like_the_branch",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.git({"tag", "main"});
     }},
    {"type_change",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::remove(r.path() / "b.txt");
         ASSERT_EQ(::symlink("a.txt", (r.path() / "b.txt").c_str()), 0);
     }},
    {"mode_change",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::permissions(r.path() / "dir/c.txt", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
     }},
    {"submodule_with_new_commit",
     [](GitRepo& r, TempDir& dir) {
         GitRepo sub(dir / "sub");
         sub.write("s.txt", "s\n");
         sub.commit_all("s");
         base_commit(r);
         r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.path().string(), "mod"});
         r.commit_all("with submodule");
         GitRepo inside(r.path() / "mod", false);
         inside.write("s.txt", "t\n");
         inside.commit_all("t");
     }},
    {"upstream_and_a_gone_upstream",
     [](GitRepo& r, TempDir& dir) {
         base_commit(r);
         GitRepo remote(dir / "remote.git", false);
         remote.git({"init", "-q", "--bare", "-b", "main"});
         r.git({"remote", "add", "origin", remote.path().string()});
         r.git({"push", "-q", "-u", "origin", "main"});
         r.write("a.txt", "ahead\n");
         r.commit_all("ahead");
         r.git({"checkout", "-q", "-b", "orphaned", "--track", "origin/main"});
         r.git({"update-ref", "-d", "refs/remotes/origin/main"});
     }},
    {"upstream_present",
     [](GitRepo& r, TempDir& dir) {
         base_commit(r);
         GitRepo remote(dir / "remote.git", false);
         remote.git({"init", "-q", "--bare", "-b", "main"});
         r.git({"remote", "add", "origin", remote.path().string()});
         r.git({"push", "-q", "-u", "origin", "main"});
         r.write("a.txt", "ahead\n");
         r.commit_all("ahead");
     }},
    {"inside_the_git_directory", [](GitRepo& r, TempDir&) { base_commit(r); }, ".git"},
};

INSTANTIATE_TEST_SUITE_P(RepositoryStates, ViewDefinitionsTest, ::testing::ValuesIn(kCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravel::git
