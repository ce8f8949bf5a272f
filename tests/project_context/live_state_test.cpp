/*
 * These tests build real folders and repositories in a temporary directory, describe them through
 * identity, and check the state that live_state gathers from git and from file contents. The
 * descriptor comes first, since it tells the collector which workspace to look at and whether git
 * applies. Changed paths are then turned into fingerprints or markers, and those into one dirty
 * generation that is zero when nothing differs. Two tests replace PATH, which the whole process
 * shares, so they describe the repository before the change and restore the variable before
 * asserting.
 */
#include "project_context/live_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "project_context/evidence/fingerprint.h"
#include "project_context/identity.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// Fixes the arguments that most tests do not vary. The third one, true here, asks for untracked
// files; the cap limits how many paths are fingerprinted.
LiveRepositoryState collect(ProjectDescriptor const& d, Paths const& paths = {}, std::size_t cap = 200) {
    return live_state::collect_core(d, paths, true, cap, 0, 2s);
}

TEST(LiveStateTest, PlainFolderFingerprintsPathsOfInterestOnly) {
    test::TempDir dir;
    fs::create_directories(dir / "plain");
    std::ofstream(dir / "plain" / "a.txt") << "a";
    auto const d = identity::describe((dir / "plain").string(), std::nullopt).value();
    // The four paths cover a readable file, an absent one, an absolute path and one that climbs
    // out of the folder. Only the absent one is listed as unreadable; the two that leave the
    // workspace get no entry there.
    auto const s = collect(d, {"a.txt", "missing.txt", "/etc/hostname", "../x"});
    EXPECT_FALSE(s.is_git);
    EXPECT_FALSE(s.incomplete);
    // A path of interest is fingerprinted without counting as a change, so the generation stays
    // zero although a fingerprint exists.
    EXPECT_EQ(s.dirty_generation, 0);
    EXPECT_EQ(s.fingerprints.at("a.txt"), fingerprint::text_hash("a"));
    // The absolute path is refused, never read as the workspace's etc/hostname.
    EXPECT_EQ(s.unreadable, Paths{"missing.txt"});
    EXPECT_EQ(s.project_key, d.project_key);
}

TEST(LiveStateTest, DirtyGenerationFollowsContentAndMarkers) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    repo.write("b.txt", "bee\n");
    repo.write("c.txt", "sea\n");
    repo.commit_all("first");
    // This file sits beside the repository, not in it, and serves below as the target of a link
    // that leaves the workspace.
    std::ofstream(dir / "outside.txt") << "secret";
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();

    auto const clean = collect(d);
    EXPECT_EQ(clean.dirty_generation, 0);
    EXPECT_TRUE(clean.changed_paths().empty());

    repo.write("a.txt", "two\n");
    auto const edited = collect(d);
    EXPECT_EQ(edited.unstaged, Paths{"a.txt"});
    // The expected value is built from the single pair of path and content hash, which pins down
    // what the generation is derived from.
    EXPECT_EQ(edited.dirty_generation, fingerprint::dirty_generation({{"a.txt", fingerprint::text_hash("two\n")}}));
    repo.write("a.txt", "one\n");
    // Writing the committed bytes back returns the generation to zero. It follows content and is
    // neither a counter of edits nor tied to modification times.
    EXPECT_EQ(collect(d).dirty_generation, 0);

    // Deleted, renamed to an unreadable name, and a link leaving the workspace.
    fs::remove(repo.path() / "b.txt");
    // git mv puts the rename in the index, so it is reported as a pair of old and new name. The
    // mode is then cleared to make the new name unreadable.
    repo.git({"mv", "c.txt", "d.txt"});
    ::chmod((repo.path() / "d.txt").c_str(), 0);
    // The file has to go first, because create_symlink fails when the name already exists.
    fs::remove(repo.path() / "a.txt");
    fs::create_symlink(dir / "outside.txt", repo.path() / "a.txt");
    auto const s = collect(d);
    EXPECT_EQ(s.renamed, (std::vector<std::pair<std::string, std::string>>{{"c.txt", "d.txt"}}));
    // A path whose content cannot be hashed enters the generation with a marker in place of the
    // hash. The old name of a rename gets a marker of its own, so one rename contributes two
    // entries.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"b.txt", "pc:deleted"}, {"c.txt", "pc:renamed-from"}, {"a.txt", "pc:changed-unreadable"}};
    // Root ignores the permission bits and would read d.txt, giving a hash instead of the marker.
    // The whole comparison is therefore skipped for that user.
    bool const root_reads_anything = ::geteuid() == 0;
    if (!root_reads_anything) {
        expected.emplace_back("d.txt", "pc:renamed-to-unreadable");
        EXPECT_EQ(s.dirty_generation, fingerprint::dirty_generation(expected));
    }
    EXPECT_FALSE(s.fingerprints.contains("a.txt"));
    ::chmod((repo.path() / "d.txt").c_str(), 0644);
}

TEST(LiveStateTest, PathCapSetsIncompleteAndPathsOfInterestComeFirst) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("keep.txt", "k");
    repo.commit_all("first");
    for (int i = 0; i < 70; ++i) repo.write("n" + std::to_string(i) + ".txt", "x");
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();
    // With 70 new files and keep.txt there are 71 candidates for 64 places. keep.txt is committed
    // and unchanged, so it is present only because it was asked for. The cap limits fingerprints,
    // not the listing: untracked still holds 70 names.
    auto const s = collect(d, {"keep.txt"}, 64);
    EXPECT_TRUE(s.incomplete);
    EXPECT_EQ(s.fingerprints.size(), 64u);
    EXPECT_TRUE(s.fingerprints.contains("keep.txt"));
    EXPECT_EQ(s.untracked.size(), 70u);
}

TEST(LiveStateTest, UntrackedSecretsAreFilteredAndOperationsDetected) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a");
    repo.commit_all("first");
    repo.write(".env", "TOKEN=x");
    repo.write("ok.txt", "fine");
    // Both marker files are present at once, so the expected answer also fixes the precedence: a
    // rebase is reported ahead of a merge.
    std::ofstream(repo.path() / ".git" / "MERGE_HEAD") << "x";
    std::ofstream(repo.path() / ".git" / "REBASE_HEAD") << "x";
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();
    auto const s = collect(d);
    EXPECT_EQ(s.untracked, Paths{"ok.txt"});
    EXPECT_EQ(s.operation, "rebase");
    // With the untracked flag off, even ok.txt disappears from the list.
    EXPECT_EQ(live_state::collect_core(d, {}, false, 200, 0, 2s).untracked, Paths{});
}

TEST(LiveStateTest, GitDirOfALinkedWorktreeFileIsResolvedRelatively) {
    test::TempDir dir;
    fs::create_directories(dir / "wt" / "sub");
    fs::create_directories(dir / "meta");
    // In a linked worktree .git is a file that names the real directory. The blank line, the
    // indent and the CRLF check that the text is trimmed. The search starts in wt/sub, climbs to
    // wt, and resolves ../meta against wt, giving the meta folder beside it.
    std::ofstream(dir / "wt" / ".git") << "\n  gitdir: ../meta\r\n";
    std::ofstream(dir / "meta" / "CHERRY_PICK_HEAD") << "x";
    auto const git_dir = live_state::resolve_git_dir(dir / "wt" / "sub");
    ASSERT_TRUE(git_dir);
    EXPECT_EQ(fs::canonical(*git_dir), fs::canonical(dir / "meta"));
    EXPECT_EQ(live_state::detect_merge_state(*git_dir), "cherry_pick");
    std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "nothing here\n";
    EXPECT_FALSE(live_state::resolve_git_dir(dir / "wt"));
}

// A link is judged by where it leads: one that stays under the root yields its target's hash, one
// that leaves yields nothing. Opening a FIFO for reading normally waits for a writer, and none
// exists here, so a plain open would hang the test.
TEST(LiveStateTest, ContainedFingerprintRefusesLinksOutAndNeverBlocksOnFifos) {
    test::TempDir dir;
    fs::create_directories(dir / "root");
    std::ofstream(dir / "secret") << "s";
    std::ofstream(dir / "root" / "in.txt") << "in";
    fs::create_symlink(dir / "secret", dir / "root" / "out");
    fs::create_symlink("in.txt", dir / "root" / "inner");
    ::mkfifo((dir / "root" / "fifo").c_str(), 0600);
    auto const root = dir / "root";
    EXPECT_EQ(live_state::contained_bounded_fingerprint(root, root / "in.txt"), fingerprint::text_hash("in"));
    EXPECT_EQ(live_state::contained_bounded_fingerprint(root, root / "inner"), fingerprint::text_hash("in"));
    EXPECT_FALSE(live_state::contained_bounded_fingerprint(root, root / "out"));
    EXPECT_FALSE(live_state::contained_bounded_fingerprint(root, root / "fifo"));
    EXPECT_FALSE(live_state::contained_bounded_fingerprint(root, root / "gone"));
}

TEST(LiveStateTest, MissingGitLeavesAGitDescriptorIncomplete) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a");
    repo.commit_all("first");
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();
    fs::create_directories(dir / "empty-bin");
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    std::string const saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
    auto const s = collect(d, {"a.txt"});
    // Without git, identity cannot tell the project's key: never the key of
    // a plain project for a folder in a repository.
    auto const unknown = identity::describe(repo.path().string(), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is already restored at this point. ASSERT leaves the test at once on failure, and an
    // earlier one would run the following tests without git.
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("gave no answer"), std::string::npos) << unknown.error().message;
    EXPECT_TRUE(s.incomplete);
    EXPECT_FALSE(s.gathered);
    EXPECT_TRUE(s.changed_paths().empty());
    // Fingerprinting reads the file directly, so a path of interest is still answered when git
    // cannot be run.
    EXPECT_EQ(s.fingerprints.at("a.txt"), fingerprint::text_hash("a"));
}

TEST(LiveStateTest, SnapshotReturnsWithinItsBudgetWhenGitBlocks) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a");
    repo.commit_all("first");
    auto const d = identity::describe(repo.path().string(), std::nullopt).value();
    // A git that never answers, found first on PATH.
    fs::create_directories(dir / "bin");
    // The temporary stream closes at the end of the statement; a script still open for writing
    // could not be executed. exec turns the shell into the sleeping process rather than its
    // parent. The old PATH stays behind bin so that sleep can be found.
    std::ofstream(dir / "bin" / "git") << "#!/bin/sh\nexec sleep 5\n";
    fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
    std::string const saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved).c_str(), 1);
    TaskPool pool{TaskPool::Options{.name = "live-state"}};
    auto const start = std::chrono::steady_clock::now();
    auto const s = live_state::snapshot(pool, d, {"a.txt"}, 75ms);
    auto const took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", saved.c_str(), 1);
    // The budget is 75 ms and the bound twice that, leaving room for scheduling yet far below the
    // 5 s sleep. A snapshot that waited for git would fail clearly.
    EXPECT_LT(took, 150ms);
    EXPECT_TRUE(s.incomplete);
    EXPECT_EQ(s.project_key, d.project_key);
    pool.shutdown();
}

}  // namespace
}  // namespace ravel::project_context
