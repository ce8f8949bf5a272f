/*
 * Exercises the steps that turn note text into a commit no branch points to: naming and writing
 * the file, storing its blob, and building a commit over a given parent. The main test passes each
 * step's result to the next and uses plain git to check it. The others cover the text helpers, a
 * symlinked handover folder and a git that never answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/fs.h"
#include "handover/handover_files.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace handover;

TEST(HandoverFiles, BranchSlugs) {
    struct Case {
        std::string branch;
        std::string slug;
    };
    // Letters are lowered, a run of other characters becomes one hyphen, and hyphens at the end
    // are dropped. Bytes outside ASCII count as other characters, so the accented word keeps only
    // its "t"; a name with nothing left falls back to "branch". The result stops at 64 characters.
    std::vector<Case> cases = {
        {"Feature/Fix Login!!", "feature-fix-login"},
        {"zq/Task_42", "zq-task-42"},
        {"///", "branch"},
        {"\xc3\xa9t\xc3\xa9", "t"},
        {"\xc3\xa9\xc3\xa9", "branch"},
        {std::string(100, 'a'), std::string(64, 'a')},
    };
    for (auto const& c : cases) EXPECT_EQ(handover_branch_slug(c.branch), c.slug) << c.branch;
    EXPECT_TRUE(index_entry_matches("100644", "abc", "100644 abc 0\tpath\n"));
    EXPECT_FALSE(index_entry_matches("100644", "abc", "100755 abc 0\tpath\n"));
    // Blank lines and the carriage return are dropped, while the space inside a name is kept.
    EXPECT_EQ(changed_path_list("a.md\n\n  \nb c.md\r\n"), (std::vector<std::string>{"a.md", "b c.md"}));
}

struct HandoverFilesRepo : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    // Gives HEAD a commit, which the tests use as the parent of the handover commit.
    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
    }
};

TEST_F(HandoverFilesRepo, NoteIsWrittenHashedAndCommittedAlone) {
    std::string const text = "# Handover\n\ntrailing blank line\n\n";
    auto pending = create_handover_file(repo.path(), "Feature/Fix Login!!", text);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_TRUE(pending->relative_path.starts_with(".ravelthorn/handovers/"));
    EXPECT_TRUE(pending->file_name.find("-feature-fix-login-") != std::string::npos);
    EXPECT_EQ(read_text(repo.path() / pending->relative_path), text);

    auto blob = write_handover_blob(repo.path(), text);
    ASSERT_TRUE(blob) << blob.error().message;
    // hash-object computes the id from the file on disk, so equal ids tie the stored blob to the
    // written note.
    EXPECT_EQ(*blob, repo.git({"hash-object", repo.path() / pending->relative_path}));

    auto parent = repo.git({"rev-parse", "HEAD"});
    auto built = build_handover_commit(repo.path(), parent, pending->relative_path, *blob, "handover: continue from x");
    ASSERT_TRUE(built) << built.error().message << built.error().raw;
    EXPECT_EQ(repo.git({"rev-parse", built->commit + "^"}), parent);
    // -r lists the file itself instead of its top folder, so the single expected entry proves that
    // the commit changes nothing but the note.
    EXPECT_EQ(changed_path_list(repo.git({"diff-tree", "--root", "--no-commit-id", "--name-only", "-r", "--no-renames",
                                          built->commit})),
              std::vector<std::string>{pending->relative_path});
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), parent) << "no branch moves";
    // Untracked files are hidden because the note itself still lies in the work tree; a staged
    // entry would show here.
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), "") << "the real index is untouched";

    // A well-formed id that names no object in this repository, so building on it as a parent must
    // fail.
    auto bad = build_handover_commit(repo.path(), std::string(40, 'e'), pending->relative_path, *blob, "m");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Couldn't prepare the reviewed handover commit. No branch was changed.");

    pending->cleanup();
    EXPECT_FALSE(std::filesystem::exists(repo.path() / pending->relative_path));
}

TEST_F(HandoverFilesRepo, ALinkedHandoverFolderIsRefused) {
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", repo.path() / ".ravelthorn");
    auto pending = create_handover_file(repo.path(), "main", "x");
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message, "The handover folder must be a normal directory inside this workspace.");
    EXPECT_EQ(pending.error().kind, git::GitErrorKind::InvalidName);
    // Shows that nothing was written through the link before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(HandoverFilesRepo, AHungGitIsStoppedAtTheDeadline) {
    auto shim = dir / "bin";
    std::filesystem::create_directories(shim);
    // exec replaces the shell with sleep, so stopping the started process stops the sleeper too.
    write_text(shim / "git", "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    std::string const old_path = std::getenv("PATH");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto started = std::chrono::steady_clock::now();
    auto blob = write_handover_blob(repo.path(), "note", std::chrono::milliseconds(300));
    ::setenv("PATH", old_path.c_str(), 1);
    // PATH is restored before this point because a failed ASSERT leaves the test at once, and
    // later tests need the real git.
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().message, "Git stopped before storing the reviewed handover content.");
    // Ten seconds lies well above the 300 ms deadline, to allow for a slow machine, and well below
    // the 30 seconds the fake git would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ravel::test
