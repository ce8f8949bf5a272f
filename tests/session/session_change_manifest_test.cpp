/*
 * Checks how a session's file changes are collected against a base tree, from single paths and git
 * listings up to complete manifests on real repositories. The parsers fill one ManifestChanges in
 * turn: the diff's statuses, then untracked paths, then unmerged ones. That order matters, because
 * an untracked path does not replace a known status while an unmerged one does.
 * session_change_manifest_inner works on the workspace it is handed; session_change_manifest first
 * looks the session up and, for a stored one, records the base tree that later calls measure
 * against.
 */
#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "session/session_change_manifest.h"
#include "storage/database.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

using S = SessionFileStatus;

// Ends each piece with a NUL, the form git prints with -z. The terminator is added as a char,
// since a "\0" literal would append nothing.
std::string nul(std::vector<std::string> const& pieces) {
    std::string out;
    for (auto const& p : pieces) out += p + '\0';
    return out;
}

// Backslashes become slashes, and empty or "." parts inside a path vanish, but a leading "./", an
// absolute path, ".." and a ".git" part refuse it as a whole. ".gitignore" passes because parts
// are compared in full.
TEST(ManifestPaths, NormalFormOrNone) {
    // The input is a std::string and not a char pointer, so the case with an embedded NUL keeps
    // all three bytes.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } const cases[] = {
        {"src/a.rs", "src/a.rs"},   {"src\\win\\b.rs", "src/win/b.rs"}, {"a//b/./c/", "a/b/c"},
        {"", std::nullopt},         {"/abs", std::nullopt},             {"./a", std::nullopt},
        {"a/../b", std::nullopt},   {"sub/.git/x", std::nullopt},       {".gitignore", ".gitignore"},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(normalized_git_path(c.in), c.out) << c.in;
}

TEST(ManifestParsers, StatusesRenamesAndTheirOrderOfPrecedence) {
    ManifestChanges changes;
    // R and C records carry two paths, old then new, and the others one. The closing "A" has no
    // path after it and must end the parse quietly.
    parse_name_status(nul({"R100", "old/name.txt", "new/name.txt", "M", "a.txt", "X", "odd", "B", "broken", "C75",
                           "src.txt", "copy.txt", "A", "dir\\x.txt", "D", "../escape", "T", "link", "U", "both.txt",
                           "M", "conflict.txt", "A"}),
                      changes);
    parse_untracked(nul({"a.txt", "fresh.txt"}), changes);
    // One path already has a status, which is overridden; the other is new and gets added.
    mark_unmerged(nul({"conflict.txt", "unlisted.txt"}), changes);
    // at() throws for a missing path, so a lost record fails the test instead of reading as a
    // default status.
    auto status = [&](std::string const& p) { return changes.by_path.at(p).status; };
    EXPECT_EQ(status("new/name.txt"), S::Renamed);
    EXPECT_EQ(changes.by_path.at("new/name.txt").old_path, "old/name.txt");
    EXPECT_EQ(status("copy.txt"), S::Copied);
    EXPECT_EQ(status("a.txt"), S::Modified);  // the diff's status wins over the untracked listing
    EXPECT_EQ(status("odd"), S::Unknown);
    EXPECT_EQ(status("broken"), S::Unknown);
    EXPECT_EQ(status("dir/x.txt"), S::Added);
    EXPECT_EQ(status("link"), S::TypeChanged);
    EXPECT_EQ(status("fresh.txt"), S::Added);
    EXPECT_EQ(status("conflict.txt"), S::Unmerged);
    EXPECT_EQ(status("unlisted.txt"), S::Unmerged);
    // The path leads out of the repository and is dropped. The record after it, "link", still
    // parses, so dropping a path does not shift the pairs that follow.
    EXPECT_FALSE(changes.by_path.contains("../escape"));
    EXPECT_EQ(changes.by_path.at("a.txt").old_path, std::nullopt);
    EXPECT_FALSE(changes.truncated);
}

TEST(ManifestParsers, ListsStopAtTheirLimit) {
    std::vector<std::string> many;
    // The <= makes one name more than the limit allows.
    for (std::size_t i = 0; i <= kManifestLimit; ++i) many.push_back("f" + std::to_string(i));
    ManifestChanges changes;
    parse_untracked(nul(many), changes);
    EXPECT_EQ(changes.by_path.size(), kManifestLimit);
    EXPECT_TRUE(changes.truncated);

    ManifestChanges full_without_flag;
    // Without its last name the list fits exactly, and neither that nor the unmerged path added on
    // top may raise the flag.
    parse_untracked(nul(std::vector<std::string>(many.begin(), many.end() - 1)), full_without_flag);
    mark_unmerged(nul({"one-more"}), full_without_flag);
    EXPECT_FALSE(full_without_flag.truncated);

    ManifestChanges none;
    // The list of present files has its own limit and reports the overflow through the changes
    // passed in.
    auto present = present_ignored_files(nul(many), none);
    EXPECT_EQ(present.size(), kManifestLimit);
    EXPECT_TRUE(none.truncated);
}

TEST(ManifestParsers, PresentIgnoredFilesSkipWholeDirectoriesAndBuildTrees) {
    ManifestChanges changes;
    // A path that already counts as a change must not be listed again as a present ignored file.
    parse_untracked(nul({"changed.log"}), changes);
    auto present = present_ignored_files(
        nul({".env", "build/", "win\\dir\\", "node_modules/x.js", "a/coverage/lcov.info", "target", "changed.log",
             ".env", "logs/app.log", "Coverage/ok.txt"}),
        changes);
    // Names ending in a separator are directories and are skipped, as are paths with a part such
    // as node_modules, coverage or target at any depth. Repeats appear once, and "Coverage" stays
    // because the match is case-sensitive.
    EXPECT_EQ(present, (std::vector<std::string>{".env", "logs/app.log", "Coverage/ok.txt"}));
}

// A project with one commit, a database and the application state.
struct ManifestTest : ::testing::Test {
    // Declared first and therefore destroyed last, so the directory outlives the repository and
    // database kept inside it.
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<Database> db;
    std::shared_ptr<AppState> state;
    TaskPool pool{TaskPool::Options{.name = "manifest-test", .core_threads = 2}};

    void SetUp() override {
        repo = std::make_unique<test::GitRepo>(dir / "project");
        repo->write("a.txt", "a\n");
        // These rules make .env and node_modules ignored in later tests, so they can only appear
        // as present files and not as changes.
        repo->write(".gitignore", "node_modules/\n.env\n");
        repo->commit_all("base");
        db = Database::open((dir / "ravelthorn.db").string()).value();
        state = std::make_shared<AppState>(db);
    }
    std::filesystem::path const& project() const { return repo->path(); }
    // The row has to exist before its worktree can be set. A failed ASSERT leaves only this
    // helper, not the calling test.
    void add_session(std::string const& id, std::filesystem::path const& worktree, std::string const& branch) {
        ASSERT_TRUE(insert_session(*db, NewSession{id, id, project().string(), "connected", "2024-01-01T00:00:00Z",
                                                   std::nullopt, 0, "claude_code"}));
        ASSERT_TRUE(set_session_worktree(*db, id, "worktree", worktree.string(), branch));
    }
    SessionWorkspaceInfo shared() const { return {project().string(), "shared", std::nullopt, std::nullopt, std::nullopt}; }
    // Renders a change as path, old path if there is one, and the status as its enum number. In
    // the expectations below 0 is added, 1 modified, 2 deleted and 3 renamed.
    static std::vector<std::string> listing(SessionChangeManifest const& m) {
        std::vector<std::string> out;
        for (auto const& c : m.changes)
            out.push_back(c.path + (c.old_path ? " <- " + *c.old_path : "") + " " +
                          std::to_string(static_cast<int>(c.status)));
        return out;
    }
};

TEST_F(ManifestTest, ChangesAgainstTheBaseTree) {
    repo->write("keep.txt", std::string(200, 'k') + "\n");
    repo->write("gone.txt", "gone\n");
    repo->write("edit.txt", "one\n");
    // This commit puts the three files into the base tree, so what follows counts as changes to
    // them.
    repo->commit_all("more");
    std::filesystem::rename(project() / "keep.txt", project() / "moved.txt");
    std::filesystem::remove(project() / "gone.txt");
    test::write_text(project() / "edit.txt", "two\n");
    test::write_text(project() / "new.txt", "new\n");
    test::write_text(project() / ".env", "SECRET=1\n");
    test::write_text(project() / "node_modules" / "x.js", "x\n");
    // Git pairs moved.txt with keep.txt only if the new path is in the index; left untracked, the
    // move would show as a deletion and an addition.
    repo->git({"add", "-A"});
    auto m = session_change_manifest_inner("s1", shared());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->base_tree_sha, repo->git({"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(listing(*m), (std::vector<std::string>{"edit.txt 1", "gone.txt 2", "moved.txt <- keep.txt 3", "new.txt 0"}));
    EXPECT_EQ(m->present, std::vector<std::string>{".env"});
    EXPECT_FALSE(m->truncated);
}

TEST_F(ManifestTest, NoGitAndNoCommit) {
    std::filesystem::create_directories(dir / "plain");
    // A directory without git gives an empty manifest, not an error; the missing directory at the
    // end of this test does give one.
    auto plain = session_change_manifest_inner("s1", {(dir / "plain").string(), "shared", {}, {}, {}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->base_tree_sha, std::nullopt);
    EXPECT_TRUE(plain->changes.empty());

    test::GitRepo fresh(dir / "fresh");
    // One file is staged and one left untracked. Without a commit there is no base tree, and both
    // must still be listed as added.
    fresh.write("staged.txt", "s\n");
    fresh.git({"add", "staged.txt"});
    fresh.write("loose.txt", "l\n");
    auto first = session_change_manifest_inner("s1", {fresh.path().string(), "shared", {}, {}, {}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->base_tree_sha, std::nullopt);
    EXPECT_EQ(listing(*first), (std::vector<std::string>{"loose.txt 0", "staged.txt 0"}));

    EXPECT_EQ(session_change_manifest_inner("s1", {(dir / "missing").string(), "shared", {}, {}, {}}).error(),
              "Session workspace does not exist: " + (dir / "missing").string());
}

TEST_F(ManifestTest, AStoredSessionKeepsItsFirstBaseTree) {
    auto wt = dir / "checkouts" / "work";
    repo->git({"worktree", "add", "-q", "-b", "work", wt.string()});
    add_session("s1", wt, "work");
    // The base is the hash of the tree, not of the commit.
    std::string const base = repo->git({"rev-parse", "HEAD^{tree}"});
    test::write_text(wt / "b.txt", "b\n");
    auto first = session_change_manifest(pool, *state, "s1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->base_tree_sha, base);
    EXPECT_EQ(listing(*first), std::vector<std::string>{"b.txt 0"});
    EXPECT_EQ(get_session_workspace_info(*db, "s1").value()->base_tree_sha, base);

    // The project moves on; the recorded tree stays the measure.
    repo->write("main.txt", "m\n");
    repo->commit_all("main moves");
    // With b.txt committed, the checkout has no difference from its own HEAD, so the file stays
    // listed only if the recorded base is used.
    test::GitRepo(wt, false).git({"add", "-A"});
    test::GitRepo(wt, false).git({"commit", "-q", "-m", "b"});
    auto later = session_change_manifest(pool, *state, "s1");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->base_tree_sha, base);
    EXPECT_EQ(listing(*later), std::vector<std::string>{"b.txt 0"});

    // This session exists only in memory: its base tree is worked out for the answer, but no row
    // appears for it.
    SessionInfo live;
    live.project_path = project().string();
    live.isolation = "shared";
    (*state->sessions.lock())["live-only"] = live;
    auto only_live = session_change_manifest(pool, *state, "live-only");
    ASSERT_TRUE(only_live) << only_live.error();
    EXPECT_TRUE(only_live->base_tree_sha.has_value());
    EXPECT_FALSE(get_session_workspace_info(*db, "live-only").value().has_value());
    EXPECT_EQ(session_change_manifest(pool, *state, "nobody").error(), "Session not found: nobody");
}

}  // namespace
}  // namespace ravel::session
