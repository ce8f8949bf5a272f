/*
 * Checks the helpers that writes to a checkout rely on: sorting git's error text into kinds,
 * reading its NUL-terminated path lists, listing uncommitted files and getting the id of the empty
 * tree. The text helpers are fed literals, while the others run real git in a repository below a
 * temporary directory. A failed listing has to come back as an error and not as an empty list,
 * which would look like a clean checkout. The filter and empty-tree cases depend on the order of
 * their steps, because the index's stat data and the TMPDIR variable are state that outlives a
 * single call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "git/git_read.h"
#include "git/write_runners.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;

// Three wordings of a credential problem share one kind. A rejected push is Unknown, since
// reporting it as Authentication would send the user after credentials that work.
TEST(WriteRunners, NetworkErrorKind) {
    struct Case {
        char const* text;
        GitErrorKind kind;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"git@host: Permission denied (publickey).", GitErrorKind::Authentication},
             {"fatal: Authentication failed for 'https://x'", GitErrorKind::Authentication},
             {"fatal: could not read Username for 'https://x': terminal prompts disabled", GitErrorKind::Authentication},
             {"! [rejected] main -> main (non-fast-forward)", GitErrorKind::Unknown},
         })
        EXPECT_EQ(git::network_error_kind(c.text), c.kind) << c.text;
}

TEST(WriteRunners, PorcelainAndNulPaths) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, where a plain char pointer would end at the first one.
    // With -z a rename or copy takes two records, new name first: "R  new", "old" becomes "old ->
    // new". The letter may stand in either status column, as " C copy" shows. The lone byte 0xff
    // is not valid UTF-8 and becomes U+FFFD.
    EXPECT_EQ(git::parse_porcelain_paths(" M a.txt\0?? new file.txt\0R  new\0old\0 C copy\0src\0?? \xff\0"s),
              (std::vector<std::string>{"a.txt", "new file.txt", "old -> new", "src -> copy", "\ufffd"}));
    TempDir dir;
    GitRepo repo(dir / "r");
    // The two leading spaces belong to the name, so trimming git's output would lose them.
    repo.write("  spaced.txt", "x\n");
    EXPECT_EQ(git::read_git_paths(repo.path(), {"ls-files", "--others", "-z"}),
              std::vector<std::string>{"  spaced.txt"});
}

// Names git quotes in a plain status (or that a trim would change) are listed
// as they stand; a staged rename as "old -> new".
TEST(WriteRunners, DirtyFilesKeepNamesGitWouldQuote) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("old.txt", "o\n");
    repo.commit_all("first");
    // This stages the rename, so a single entry carries both names.
    repo.git({"mv", "old.txt", "new.txt"});
    struct Case {
        // The bytes written to disk and the text expected in the listing; they differ just for the
        // name with the invalid UTF-8 byte.
        std::string name, shown;
    } const cases[] = {
        {"tab\tx.txt", "tab\tx.txt"},    {"quo\"te.txt", "quo\"te.txt"},     {"caf\u00e9.txt", "caf\u00e9.txt"},
        {" lead.txt", " lead.txt"},     {"trail.txt ", "trail.txt "},     {"new\nline.txt", "new\nline.txt"},
        {"solo-\xff.txt", "solo-\ufffd.txt"},
    };
    std::vector<std::string> expected = {"old.txt -> new.txt"};
    for (auto const& c : cases) {
        repo.write(c.name, "x\n");
        expected.push_back(c.shown);
    }
    auto listed = git::dirty_files_checked(repo.path());
    ASSERT_TRUE(listed);
    // Both lists are sorted, so the order in which git reports files does not matter here.
    std::ranges::sort(expected);
    auto got = *listed;
    std::ranges::sort(got);
    EXPECT_EQ(got, expected);
}

TEST(WriteRunners, DirtyFilesTellsAFailedReadFromACleanCheckout) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    EXPECT_TRUE(git::dirty_files_checked(repo.path())->empty());
    repo.write("a.txt", "b\n");
    EXPECT_EQ(git::dirty_files_checked(repo.path()), std::vector<std::string>{"a.txt"});

    // A sibling of the repository and not a directory inside it, so git's upward search for a
    // repository does not find r.
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    auto checked = git::dirty_files_checked(plain);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Git could not read the checkout's uncommitted files. Nothing was changed.");
    // The message is the sentence for the user; the raw text must still hold some detail of the
    // failure.
    EXPECT_FALSE(checked.error().raw.empty());
}

// A write's own look at its checkout finds what plain git's status finds
// through a clean filter of the repository's own configuration: a file only
// touched is clean, one changed is not; a read (the guarded listing) still
// withholds the filter and sees the checked-out bytes.
TEST(WriteRunners, AWritesLookSeesTheCheckoutThroughTheRepositorysFilters) {
    TempDir dir;
    GitRepo repo(dir / "r");
    write_text(dir / "upper", "#!/bin/sh\nexec tr a-z A-Z\n");
    write_text(dir / "lower", "#!/bin/sh\nexec tr A-Z a-z\n");
    // Git runs the filters as commands by path, so they need the execute bit.
    for (auto name : {"upper", "lower"}) std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    // Clean lowers the case on the way into the index and smudge raises it on checkout, so the
    // blob holds "kept" while the file holds "KEPT".
    repo.git({"config", "filter.case.clean", (dir / "lower").string()});
    repo.git({"config", "filter.case.smudge", (dir / "upper").string()});
    repo.write(".gitattributes", "*.txt filter=case\n");
    repo.write("a.txt", "kept\n");
    repo.commit_all("first");
    // The commit leaves the file as it was written, "kept". Removing it and checking it out again
    // makes git run the smudge filter.
    std::filesystem::remove(repo.path() / "a.txt");
    repo.git({"checkout", "--", "a.txt"});
    ASSERT_EQ(read_text(repo.path() / "a.txt"), "KEPT\n");
    struct Case {
        char const* what;
        std::string text;
        // "KEPT" cleans to "kept", which equals the blob, so nothing is dirty. "CHANGED" cleans to
        // "changed", which does not.
        std::vector<std::string> dirty;
    } const cases[] = {
        {"only touched", "KEPT\n", {}},
        {"changed", "CHANGED\n", {"a.txt"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        repo.write("a.txt", c.text);
        auto const file = repo.path() / "a.txt";
        // The new time no longer matches the index's stat data, so git has to compare contents.
        // Otherwise the touched file could pass as unchanged without its filter being run.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
        // Before any status refreshes the index's stat data of the file.
        EXPECT_EQ(git::read_git_paths(repo.path(), {"diff", "--name-only", "-z"}), std::vector<std::string>{"a.txt"});
        // AsGit lets the configured filter run, so the same command now compares cleaned content
        // with the blob.
        EXPECT_EQ(git::read_git_paths(repo.path(), {"diff", "--name-only", "-z"},
                                      {.programs = git::ConfiguredPrograms::AsGit}),
                  c.dirty);
        EXPECT_EQ(git::dirty_files_checked(repo.path()), c.dirty);
        // Plain git is the reference for the result above. It comes last because status may
        // refresh the index and so change what the earlier reads had to work out.
        EXPECT_EQ(repo.git({"status", "--porcelain"}).empty(), c.dirty.empty());
    }
}

TEST(WriteRunners, EmptyTreeLeavesNoPrivateIndex) {
    TempDir dir;
    GitRepo repo(dir / "r");
    // A private temporary directory: no other process adds files to it.
    auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    char const* old_tmp = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards old_tmp
    // serves just to tell an unset variable from an empty one.
    std::string const saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto tree = git::empty_tree_sha(repo.path());
    ASSERT_TRUE(tree);
    // The well-known id of git's empty tree in a SHA-1 repository.
    EXPECT_EQ(*tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    auto failed = git::empty_tree_sha(dir / "missing");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Couldn't prepare the empty-tree safety baseline. Nothing was committed.");
    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Both the successful and the failed call ran with TMPDIR set here, so leftovers of either one
    // would show.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace ravel::test
