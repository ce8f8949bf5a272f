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
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/status_view.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

// A definition's git run: as the views ask, paths from the top of the
// checkout whatever "diff.relative" says.
test::GitOutcome defined_run(std::filesystem::path const& dir, std::vector<std::string> args) {
    // "-c" is an option of git itself, so the pair has to stand ahead of the subcommand: {"diff"}
    // runs as "git -c diff.relative=false diff". It outranks the repository's own setting, which
    // one state below turns on.
    args.insert(args.begin(), {"-c", "diff.relative=false"});
    return test::run_git_in(dir, std::move(args));
}

// The trimmed output of a successful run that printed something.
std::optional<std::string> answer(std::filesystem::path const& dir, std::vector<std::string> args) {
    auto r = defined_run(dir, std::move(args));
    if (r.code != 0) return std::nullopt;
    std::string text(trim(utf8_lossy(r.out)));
    // A run that succeeds but prints only blanks counts as no answer, the same as one that fails.
    if (text.empty()) return std::nullopt;
    return text;
}

// The whole output of a successful run.
std::optional<std::string> capture(std::filesystem::path const& dir, std::vector<std::string> args) {
    // Unlike answer(), this keeps the output untrimmed, since patches and NUL-separated listings
    // may begin or end in blanks that matter. Empty output is an empty string here, apart from the
    // nullopt of a failed run.
    auto r = defined_run(dir, std::move(args));
    if (r.code != 0) return std::nullopt;
    return utf8_lossy(r.out);
}

GitStatusInfo status_by_definition(std::filesystem::path const& p) {
    GitStatusInfo info;
    info.path_exists = true;
    // Inside the git directory this command succeeds and prints "false", so the text is compared
    // and not just the exit code. A failed run gives nullopt, which also differs from "true".
    if (answer(p, {"rev-parse", "--is-inside-work-tree"}) != "true") return info;
    info.is_git_repo = true;
    // On a branch without commits this still gives the name. On a detached HEAD it fails, and the
    // rev-parse after it answers "HEAD".
    info.branch = answer(p, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (!info.branch) info.branch = answer(p, {"rev-parse", "--abbrev-ref", "HEAD"});
    bool has_head = answer(p, {"rev-parse", "--verify", "HEAD"}).has_value();
    // Against HEAD, one listing covers staged and unstaged changes together. Without a commit
    // there is no HEAD to name, so the index is listed against nothing instead.
    auto tracked = has_head ? capture(p, {"diff", "--name-only", "-z", "HEAD", "--"})
                            : capture(p, {"diff", "--cached", "--name-only", "-z", "--"});
    // Run in a subdirectory, ls-files lists only what lies below it, while the diff above covers
    // the whole checkout.
    auto others = capture(p, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
    // A path found in both listings counts once: a file taken out of the index but kept on disk is
    // deleted for the diff and untracked for ls-files. The set holds views, so both listings have
    // to outlive it.
    std::set<std::string_view> paths;
    for (auto const* listing : {&tracked, &others})
        if (*listing)
            for (auto piece : split_nul(**listing)) paths.insert(piece);
    info.uncommitted_changes = static_cast<std::uint32_t>(paths.size());
    info.last_commit_time = answer(p, {"log", "-1", "--format=%cI"});
    // Without an upstream, or with one whose ref is gone, one of these two runs fails and the push
    // time stays empty. "--end-of-options" keeps a ref name from being read as an option.
    if (auto up = answer(p, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}))
        info.last_push_time = answer(p, {"log", "-1", "--format=%cI", "--end-of-options", *up});
    return info;
}

// The snapshot's tree as its definition builds it: "git add -A" on a
// throwaway copy of the repository's index (none where it has none), the tree
// written.
std::optional<std::string> snapshot_by_definition(std::filesystem::path const& p, TempDir const& scratch) {
    // With this variable "git add" and "git write-tree" work on the scratch copy, so the
    // repository's own index keeps its entries for the runs that follow.
    std::vector<std::string> const env = {"GIT_INDEX_FILE=" + (scratch / "definition.index").string()};
    // Git runs in p but the copy is made by this process, whose current directory may differ,
    // hence the absolute path.
    auto real = answer(p, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    if (!real) return std::nullopt;
    test::copy_index_file(*real, scratch / "definition.index");
    // Without a path, "add -A" stages the whole working tree even from a subdirectory. The new
    // blobs go into the repository's object store, which lets the later diffs name the resulting
    // tree.
    if (test::run_git_in(p, {"add", "-A"}, {}, env).code != 0) return std::nullopt;
    auto tree = test::run_git_in(p, {"write-tree"}, {}, env);
    std::filesystem::remove(scratch / "definition.index");
    if (tree.code != 0) return std::nullopt;
    return std::string(trim(tree.out));
}

GitDiffResult diff_by_definition(std::filesystem::path const& p, TempDir const& scratch) {
    GitDiffResult r;
    if (answer(p, {"rev-parse", "--is-inside-work-tree"}) != "true") return r;
    r.is_git_repo = true;
    r.head_sha = answer(p, {"rev-parse", "--verify", "HEAD"});
    // Without a commit, the empty tree of the repository's own format.
    std::string const base = r.head_sha ? "HEAD" : answer(p, {"hash-object", "-t", "tree", "/dev/null"}).value_or("");
    r.snapshot_sha = snapshot_by_definition(p, scratch);
    // "write-tree" fails while the index has unmerged entries, so a merge conflict leaves this
    // field empty although the snapshot, whose "add -A" settles those entries, has a tree.
    r.index_tree_sha = answer(p, {"write-tree"});
    r.staged_diff = capture(p, {"diff", "--cached", base}).value_or("");
    r.unstaged_diff = capture(p, {"diff"}).value_or("");
    std::vector<std::string> diff = {"diff", base}, numstat = {"diff", "--numstat", base};
    // With a snapshot the diff is taken between two trees, so untracked files show up as
    // additions. Without one, git compares base with the working tree. Patch and counts have to
    // use the same two sides.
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
        // A numstat line is added, removed and path, parted by tabs. For "2\t1\ta.txt" the totals
        // grow by 2 and 1; a binary file has "-" in both places, which adds 0, yet it still counts
        // as a file.
        r.added += parse_u32(trim(f[0])).value_or(0);
        if (f.size() > 1) r.removed += parse_u32(trim(f[1])).value_or(0);
    }
    // The truncated flag keeps its default here, so a state's texts have to fit in the
    // kMaxDiffBytes that the view is given.
    return r;
}

struct Case {
    char const* name;
    // Receives an empty repository and the directory around it, where a state can put a remote or
    // a submodule's source.
    std::function<void(GitRepo&, TempDir&)> setup;
    char const* opened = "";  // the project directory inside the repository
};

// Each state in a repository of each object format.
class ViewDefinitionsTest : public ::testing::TestWithParam<std::tuple<Case, char const*>> {};

TEST_P(ViewDefinitionsTest, StatusAndDiffMatchTheirDefinitions) {
    auto const& [c, format] = GetParam();
    TempDir dir;
    GitRepo repo = test::repo_in_format(dir / "repo", format);
    c.setup(repo, dir);
    // An empty "opened" only adds a trailing slash, so the project is then the top of the
    // checkout.
    auto project = repo.path() / c.opened;

    auto status = get_git_status_blocking(project).value();
    // Comparing the written JSON covers each field that is serialized in one check, and a mismatch
    // prints both records.
    EXPECT_EQ(json::write(status).dump(), json::write(status_by_definition(project)).dump());
    auto diff = get_git_diff(project, kMaxDiffBytes).value();
    EXPECT_EQ(json::write(diff).dump(), json::write(diff_by_definition(project, dir)).dump());
}

// The object format of r's repository, for the repositories a state puts
// beside or inside it.
std::string format_of(GitRepo const& r) { return r.git({"rev-parse", "--show-object-format"}); }

// Later states rely on these contents: "alpha\nbeta\n" is written again to restore a.txt or to
// make an exact copy of it.
void base_commit(GitRepo& repo) {
    repo.write("a.txt", "alpha\nbeta\n");
    repo.write("b.txt", "bravo\n");
    repo.write("dir/c.txt", "charlie\n");
    repo.write("dir/deep/d.txt", "delta\n");
    repo.commit_all("base");
}

// The names become part of the test names, so they have to be unique and use only letters, digits
// and underscores.
Case const kCases[] = {
    {"clean", [](GitRepo& r, TempDir&) { base_commit(r); }},
    {"one_column_changes_and_untracked",
     [](GitRepo& r, TempDir&) {
         // Six paths count here: a.txt, b.txt, the deleted dir/c.txt, the odd name and both files
         // in new/, since ls-files lists the files of an untracked folder one by one.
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
         // The working tree equals HEAD again, so the diff against HEAD is empty while the staged
         // and the unstaged diff each hold a change, one undoing the other.
         r.write("a.txt", "alpha\nbeta\n");
     }},
    {"staged_rename",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // Git's rename detection pairs the two names, so the listing holds moved.txt alone: one
         // path, not two.
         r.git({"mv", "a.txt", "moved.txt"});
     }},
    {"deletion_meets_staged_addition",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("copy.txt", "alpha\nbeta\n");
         r.git({"add", "copy.txt"});
         // Neither the staged nor the unstaged diff holds a rename: one only adds copy.txt, the
         // other only deletes a.txt. Against HEAD the two meet and pair up as one.
         std::filesystem::remove(r.path() / "a.txt");
     }},
    {"removed_from_index_but_kept",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // The snapshot's "add -A" takes b.txt back in, so the main diff is empty while the staged
         // diff shows a deletion.
         r.git({"rm", "-q", "--cached", "b.txt"});
     }},
    {"intent_to_add",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("later.txt", "later\n");
         // "-N" enters the path without its content. It is then no longer untracked, yet
         // "write-tree" leaves it out of the index's tree.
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
         // Both branches have now rewritten a.txt, so the merge stops with a failing exit code and
         // leaves unmerged entries, which is why it goes through try_git.
         r.commit_all("main");
         (void)r.try_git({"merge", "-q", "side"});
     }},
    {"ignored_files_and_nested_repository",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write(".gitignore", "*.log\nbuild/\n");
         r.write("x.log", "l\n");
         r.write("build/out.o", "o\n");
         GitRepo inner = test::repo_in_format(r.path() / "inner", format_of(r));
         inner.write("f", "f\n");
         // The commit is needed: "git add" refuses a nested repository that has none. The status
         // counts two paths, .gitignore and the folder inner/ as a single entry.
         inner.commit_all("inner");
     }},
    {"tracked_file_replaced_by_a_nested_repository",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::remove(r.path() / "a.txt");
         GitRepo inner = test::repo_in_format(r.path() / "a.txt", format_of(r));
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
    {"opened_in_a_subdirectory_with_relative_diffs",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // Under this setting a plain "git diff" run in dir would leave out a.txt and b.txt.
         r.git({"config", "diff.relative", "true"});
         r.write("a.txt", "changed\n");
         r.write("b.txt", "staged\n");
         r.git({"add", "b.txt"});
         r.write("dir/c.txt", "changed\n");
         r.write("dir/new.txt", "n\n");
     },
     "dir"},
    {"opened_in_a_subdirectory_with_changes_only_there",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("dir/c.txt", "changed\n");
         r.write("dir/new.txt", "n\n");
     },
     "dir"},
    {"no_commits_yet",
     [](GitRepo& r, TempDir&) {
         r.write("staged.txt", "s\n");
         r.git({"add", "staged.txt"});
         // Two paths count, one from the index and one from ls-files; the diff shows both against
         // the empty tree.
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
         // The short name "main" could now mean the tag, so git shortens the branch to
         // "heads/main".
         r.git({"tag", "main"});
     }},
    {"type_change",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::remove(r.path() / "b.txt");
         // A failed ASSERT returns from this lambda only, so the test would still go on to its
         // comparisons.
         ASSERT_EQ(::symlink("a.txt", (r.path() / "b.txt").c_str()), 0);
     }},
    {"mode_change",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // Git records the executable bit but no changed line: the file counts, with 0 added and 0
         // removed.
         std::filesystem::permissions(r.path() / "dir/c.txt", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
     }},
    {"submodule_with_new_commit",
     [](GitRepo& r, TempDir& dir) {
         // The parent's tree stores the submodule's commit id, so both repositories have to use
         // the same hash.
         GitRepo sub = test::repo_in_format(dir / "sub", format_of(r));
         sub.write("s.txt", "s\n");
         sub.commit_all("s");
         base_commit(r);
         // Git refuses local file clones for submodules by default, so this one command allows
         // them.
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
         remote.git({"init", "-q", "--bare", "-b", "main", "--object-format=" + format_of(r)});
         r.git({"remote", "add", "origin", remote.path().string()});
         r.git({"push", "-q", "-u", "origin", "main"});
         r.write("a.txt", "ahead\n");
         r.commit_all("ahead");
         r.git({"checkout", "-q", "-b", "orphaned", "--track", "origin/main"});
         // The branch's configuration still names origin/main, but the ref is gone, so no push
         // time can be read.
         r.git({"update-ref", "-d", "refs/remotes/origin/main"});
     }},
    {"upstream_present",
     [](GitRepo& r, TempDir& dir) {
         base_commit(r);
         GitRepo remote(dir / "remote.git", false);
         remote.git({"init", "-q", "--bare", "-b", "main", "--object-format=" + format_of(r)});
         r.git({"remote", "add", "origin", remote.path().string()});
         r.git({"push", "-q", "-u", "origin", "main"});
         r.write("a.txt", "ahead\n");
         // HEAD is now one commit ahead of origin/main, so the commit time and the push time come
         // from different commits.
         r.commit_all("ahead");
     }},
    {"inside_the_git_directory", [](GitRepo& r, TempDir&) { base_commit(r); }, ".git"},
    // The unstaged diff is taken between the index's tree and the snapshot's
    // where that stands for "git diff"; these states test where it does not.
    {"staged_ignored_file_edited_again",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write(".gitignore", "*.log\n");
         r.commit_all("ignore logs");
         r.write("x.log", "one\n");
         // "-f" gets the file past the ignore rule. Once in the index it is tracked, and "git
         // diff" shows its later edit in spite of the rule.
         r.git({"add", "-f", "x.log"});
         r.write("x.log", "one\ntwo\n");
         r.write("a.txt", "alpha\n");
     }},
    {"staged_ignored_file_removed",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write(".gitignore", "*.log\n");
         r.commit_all("ignore logs");
         r.write("x.log", "one\n");
         r.git({"add", "-f", "x.log"});
         // Neither HEAD nor the working tree has x.log now: the staged diff adds it, the unstaged
         // diff deletes it and the main diff does not mention it.
         std::filesystem::remove(r.path() / "x.log");
     }},
    {"committed_ignored_file_edited",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("kept.log", "one\n");
         r.commit_all("a log");
         // Ignore rules apply to untracked files only, so the edit of kept.log still shows. The
         // new .gitignore is itself the second changed file.
         r.write(".gitignore", "*.log\n");
         r.write("kept.log", "one\ntwo\n");
     }},
    {"staged_new_file_edited_again",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.write("new.txt", "one\n");
         r.git({"add", "new.txt"});
         r.write("new.txt", "one\ntwo\n");
         r.write("b.txt", "staged\n");
         r.git({"add", "b.txt"});
         // The main diff skips the staged step: new.txt adds two lines and b.txt swaps one, which
         // makes 3 added and 1 removed in 2 files.
         r.write("b.txt", "staged then edited\n");
     }},
    {"binary_files",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // The explicit length is needed because a string built from the bare literal would end at
         // its first NUL.
         r.write("blob.bin", std::string("\0\1\2 one", 8));
         r.commit_all("binary");
         r.write("blob.bin", std::string("\0\1\2 two", 8));
         r.write("staged.bin", std::string("\0\3", 2));
         r.git({"add", "staged.bin"});
         r.write("staged.bin", std::string("\0\4", 2));
     }},
    {"links_retargeted_and_added",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         ASSERT_EQ(::symlink("a.txt", (r.path() / "link").c_str()), 0);
         r.commit_all("link");
         std::filesystem::remove(r.path() / "link");
         ASSERT_EQ(::symlink("b.txt", (r.path() / "link").c_str()), 0);
         // Git stores a link as its target's text and does not follow it, so new-link is one new
         // entry and not the contents of dir.
         ASSERT_EQ(::symlink("dir", (r.path() / "new-link").c_str()), 0);
     }},
    {"file_replaced_by_a_folder",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::remove(r.path() / "b.txt");
         // A tree cannot hold b.txt both as a file and as a folder, so "add -A" has to drop the
         // old entry as it adds the new one.
         r.write("b.txt/inside.txt", "i\n");
     }},
    {"staged_mode_change_edited_without_file_modes",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         r.git({"config", "core.fileMode", "false"});
         // With core.fileMode off git takes the mode from the index and not from the disk. The
         // executable bit exists only there, so a snapshot has to start from the index to keep it.
         r.git({"update-index", "--chmod=+x", "a.txt"});
         r.write("a.txt", "alpha\nbeta\ngamma\n");
     }},
    {"executable_bit_with_an_edit",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         std::filesystem::permissions(r.path() / "b.txt", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
         r.write("b.txt", "bravo\ncharlie\n");
         r.write("dir/c.txt", "edited\n");
     }},
    {"submodule_with_dirty_content",
     [](GitRepo& r, TempDir& dir) {
         GitRepo sub = test::repo_in_format(dir / "sub", format_of(r));
         sub.write("s.txt", "s\n");
         sub.commit_all("s");
         base_commit(r);
         r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.path().string(), "mod"});
         r.commit_all("with submodule");
         // The submodule's commit has not moved, so no tree can show this edit: "git diff" marks
         // mod as dirty, while the diff against the snapshot holds a.txt alone.
         r.write("mod/s.txt", "dirty\n");
         r.write("a.txt", "changed\n");
     }},
    {"assume_unchanged_entry",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // Git now takes a.txt as unchanged without looking at it. The copied index carries the
         // flag along, so the snapshot misses the edit too and only b.txt counts.
         r.git({"update-index", "--assume-unchanged", "a.txt"});
         r.write("a.txt", "hidden change\n");
         r.write("b.txt", "shown change\n");
     }},
    {"version_4_index_with_changes",
     [](GitRepo& r, TempDir&) {
         base_commit(r);
         // Version 4 stores each path as its difference from the one before, so the neighbouring
         // entries under dir/ depend on each other when read.
         r.git({"update-index", "--index-version", "4"});
         r.git({"write-tree"});
         r.write("dir/deep/d.txt", "changed\n");
         std::filesystem::remove(r.path() / "dir/c.txt");
         r.write("dir/deep/new.txt", "n\n");
     }},
};

// Combine runs each state once per object format, giving names such as "clean_sha1" and
// "clean_sha256".
INSTANTIATE_TEST_SUITE_P(RepositoryStates, ViewDefinitionsTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values("sha1", "sha256")),
                         [](auto const& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace ravel::git
