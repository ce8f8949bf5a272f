/*
 * Tests how git's NUL-separated porcelain status becomes a list of worktree changes, and how that
 * list is tied to hashes of the state it describes. The parse tests feed hand-built listings to
 * the parser, so status letters, refusals and the entry limit are checked without running git. The
 * fixture tests run the full and the light collector on real repositories, the full one also
 * yielding a snapshot and a state hash. Those tests point TMPDIR at a directory of their own, so
 * leftover snapshot index files can be counted before and after a call.
 */
#include <gtest/gtest.h>

#include "git/source_changes.h"
#include "git/worktree_snapshot.h"
#include "json/json.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;
using Status = WorktreeSourceChangeStatus;

// Builds one record as `git status --porcelain -z` prints it: two status letters, a space, the
// path, a NUL. The NUL is appended as a one-character string because appending the literal "\0"
// would add nothing.
std::string entry(std::string xy, std::string path) { return xy + " " + path + std::string(1, '\0'); }

TEST(SourceChangesParse, StatusPairsMapToStatusesAndFlags) {
    struct Case {
        std::string xy;
        Status status;
        bool staged, unstaged;
        bool untracked;
    } const cases[] = {
        {"??", Status::Untracked, false, true, true},  {"AM", Status::Added, true, true, false},
        {" M", Status::Modified, false, true, false},  {"M ", Status::Modified, true, false, false},
        {"AD", Status::Deleted, true, true, false},    {"DA", Status::Added, true, true, false},
        {"UU", Status::Unmerged, true, true, false},   {"AA", Status::Unmerged, true, true, false},
        {"DD", Status::Unmerged, true, true, false},   {"AU", Status::Unmerged, true, true, false},
        {" T", Status::TypeChanged, false, true, false}, {"D ", Status::Deleted, true, false, false},
        {" m", Status::Modified, false, true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xy);
        auto r = parse_worktree_source_changes(entry(c.xy, "f.txt"), "");
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->changes.size(), 1u);
        auto const& ch = r->changes[0];
        EXPECT_EQ(ch.status, c.status);
        EXPECT_EQ(ch.staged, c.staged);
        EXPECT_EQ(ch.unstaged, c.unstaged);
        EXPECT_EQ(ch.kind, c.untracked ? WorktreeSourceChangeKind::Untracked : WorktreeSourceChangeKind::Tracked);
        EXPECT_EQ(r->untracked, c.untracked ? 1u : 0u);
        // Without a rename the key is left out of the JSON altogether, not written as null.
        EXPECT_FALSE(json::write(ch).contains("previousPath"));
    }
    // With -z a rename takes two NUL-terminated fields, the new path first and then the old one
    // without status letters. So "R a", NUL, "b", NUL is a single change whose path is "a" and
    // previousPath is "b".
    auto rename = parse_worktree_source_changes(entry("R ", "a") + "b" + std::string(1, '\0'), "");
    ASSERT_TRUE(rename);
    EXPECT_EQ(json::write(rename->changes[0]).dump(),
              R"({"path":"a","previousPath":"b","kind":"tracked","status":"renamed","staged":true,"unstaged":false})");
    // Ignored entries are skipped without an error, leaving only "y".
    auto ignored = parse_worktree_source_changes(entry("!!", "x") + entry("??", "y"), "");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->changes.size(), 1u);
}

// One bad entry fails the whole parse, with a fixed text for each cause. The order of the checks
// shows in the cases: with prefix "src/", the path "src/" is inside the project but has nothing
// left once the prefix is removed, so it is invalid, not outside. A trailing slash, an empty
// component, "." , ".." and ".git" are all unsafe.
TEST(SourceChangesParse, RefusalsHaveTheirTexts) {
    struct Case {
        std::string listing;
        std::string prefix;
        std::string error;
    } const cases[] = {
        {"M", "", "Git returned malformed porcelain status output"},
        {"MMx", "", "Git returned malformed porcelain status output"},
        {entry("  ", "a"), "", "Git reported an unsupported worktree status:   "},
        {entry("XY", "a"), "", "Git reported an unsupported worktree status: XY"},
        {entry("R ", "a"), "", "Git omitted the previous path for a rename or copy"},
        {entry(" M", "other/a"), "src/", "Git reported a changed path outside the opened project"},
        {entry(" M", "/abs"), "", "Git reported an invalid project-relative path"},
        {entry(" M", "src/"), "src/", "Git reported an invalid project-relative path"},
        {entry(" M", "a\xff"), "", "A changed Git path is not valid UTF-8"},
        {entry("??", "nested/"), "", "Git reported an unsafe project-relative path"},
        {entry(" M", "a/../b"), "", "Git reported an unsafe project-relative path"},
        {entry(" M", ".git/config"), "", "Git reported an unsafe project-relative path"},
        {entry(" M", "a//b"), "", "Git reported an unsafe project-relative path"},
        {entry(" M", "./a"), "", "Git reported an unsafe project-relative path"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.listing);
        auto r = parse_worktree_source_changes(c.listing, c.prefix);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Only a component that is exactly ".git" is refused, so ".gitignore" passes. The result is
    // relative to the prefix.
    auto ok = project_relative_git_path("src/a/.gitignore", "src/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "a/.gitignore");
}

TEST(SourceChangesParse, ListsAtMostTwentyThousandEntries) {
    for (std::size_t n : {std::size_t{20000}, std::size_t{20001}}) {
        std::string listing;
        // Odd numbers become untracked and even ones tracked, so both kinds occur on each side of
        // the limit.
        for (std::size_t i = 0; i < n; ++i) listing += entry(i % 2 ? "??" : " M", "f" + std::to_string(i));
        auto r = parse_worktree_source_changes(listing, "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->changes.size(), 20000u);
        // The counters go on past the limit: for 20001 entries the list stops at 20000, while
        // tracked (10001) and untracked (10000) still add up to 20001. Exactly 20000 entries do
        // not count as truncated.
        EXPECT_EQ(r->tracked + r->untracked, n);
        EXPECT_EQ(r->truncated, n > 20000);
    }
}

TEST(SourceChangesParse, ReadsReviewedChangesBack) {
    auto j = parse_json(R"({"path":"a","kind":"untracked","status":"untracked","staged":false,"unstaged":true,)"
                        R"("previousPath":null,"extra":1})");
    ASSERT_TRUE(j);
    auto c = json::read<WorktreeSourceChange>(*j);
    ASSERT_TRUE(c) << c.error();
    // An explicit null reads as no previous path, and the unknown key "extra" is ignored.
    EXPECT_EQ(c->previous_path, std::nullopt);
    // Both flags are absent here; the error names the first one.
    auto missing = json::read<WorktreeSourceChange>(*parse_json(R"({"path":"a","kind":"tracked","status":"added"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `staged`");
    auto bad = json::read<WorktreeSourceChange>(
        *parse_json(R"({"path":"a","kind":"tracked","status":"typeChanged","staged":true,"unstaged":true})"));
    EXPECT_FALSE(bad);
}

TEST(SourceStateSha, IsLengthPrefixedAndStable) {
    // The tree carries a line end here and none in the next call, yet the hashes agree, so a
    // trailing newline does not count. The 64 characters are a SHA-256 in hex.
    auto a = source_state_sha("idx", "st", "tree\n", "main");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, source_state_sha("idx", "st", "tree", std::string_view("main")));
    // Moving bytes between fields changes the hash.
    EXPECT_NE(a, source_state_sha("idxs", "t", "tree", std::string_view("main")));
    // No branch and an empty branch name hash alike.
    EXPECT_EQ(source_state_sha("i", "s", "t", std::nullopt), source_state_sha("i", "s", "t", std::string_view("")));
}

struct SourceChangesTest : ::testing::Test {
    // Must stay declared before repo, whose initializer builds its path from it.
    TempDir dir;
    GitRepo repo{dir / "project"};

    // Snapshots go to a temporary directory of this test alone.
    void SetUp() override {
        std::filesystem::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    // The variable belongs to the whole process, so it is cleared before the fixture's directory
    // goes away.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Counts by name prefix. Callers compare the number before and after a call, so a leaked index
    // file shows up as a difference.
    std::size_t snapshot_files_in_tmp() {
        std::size_t n = 0;
        for (auto const& e : std::filesystem::directory_iterator(dir / "tmp"))
            if (e.path().filename().string().starts_with("ravelthorn-snap-")) ++n;
        return n;
    }
};

TEST_F(SourceChangesTest, NonRepositoryAndMissingDirectory) {
    std::filesystem::create_directories(dir / "plain");
    // Both collectors share one signature and must agree on these cases, so the loop runs each
    // through the same checks.
    for (auto* collect : {&collect_worktree_source_changes, &collect_worktree_source_changes_light}) {
        auto r = collect(dir / "plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(json::write(*r).dump(),
                  R"({"isGitRepo":false,"headSha":null,"sourceBranch":null,"sourceSnapshotSha":null,)"
                  R"("sourceStateSha":null,"changes":[],"trackedCount":0,"untrackedCount":0,"totalCount":0,)"
                  R"("truncated":false})");
        // Inside .git, git answers that this is no work tree, which is a valid answer and gives
        // the same result as a plain directory. A directory that does not exist is an error
        // instead, because git could not be started there.
        auto inside_git_dir = collect(repo.path() / ".git");
        ASSERT_TRUE(inside_git_dir);
        EXPECT_FALSE(inside_git_dir->is_git_repo);
        auto missing = collect(dir / "missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
                  "git rev-parse --is-inside-work-tree gave no answer: failed to run git: No such file or directory "
                  "(os error 2)");
    }
}

TEST_F(SourceChangesTest, CollectsChangesWithProofValues) {
    repo.write("src/keep.txt", "k\n");
    repo.write("src/old name.txt", "content that is long enough to be detected as a rename\n");
    repo.write("top.txt", "t\n");
    std::string head = repo.commit_all("base");
    repo.git({"mv", "src/old name.txt", "src/new name.txt"});
    repo.write("src/keep.txt", "changed\n");
    repo.write("src/ünïcode.txt", "u\n");
    repo.write("top.txt", "outside\n");
    // Taken after the staged rename, so the later comparison shows that collecting leaves the real
    // index alone.
    std::string index_before = repo.git({"ls-files", "--stage", "-z"});
    std::size_t tmp_before = snapshot_files_in_tmp();

    // Opening the subdirectory makes the paths relative to src and leaves the modified top.txt out
    // of the list.
    auto r = collect_worktree_source_changes(repo.path() / "src");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_git_repo);
    EXPECT_EQ(r->head_sha, head);
    EXPECT_EQ(r->source_branch, "main");
    ASSERT_TRUE(r->source_snapshot_sha);
    ASSERT_TRUE(r->source_state_sha);
    EXPECT_EQ(r->source_state_sha->size(), 64u);
    ASSERT_EQ(r->changes.size(), 3u);
    std::map<std::string, WorktreeSourceChange> by_path;
    for (auto const& c : r->changes) by_path[c.path] = c;
    EXPECT_EQ(by_path["new name.txt"].status, Status::Renamed);
    EXPECT_EQ(by_path["new name.txt"].previous_path, "old name.txt");
    EXPECT_EQ(by_path["keep.txt"].status, Status::Modified);
    EXPECT_EQ(by_path["ünïcode.txt"].kind, WorktreeSourceChangeKind::Untracked);
    // The rename and keep.txt are tracked, the new file is untracked; a rename counts once, not as
    // a deletion plus an addition.
    EXPECT_EQ(r->tracked_count, 2u);
    EXPECT_EQ(r->untracked_count, 1u);
    EXPECT_EQ(r->total_count, 3u);
    // Only the opened directory enters the snapshot: top.txt keeps HEAD's content.
    EXPECT_EQ(repo.git({"show", *r->source_snapshot_sha + ":top.txt"}), "t");
    EXPECT_EQ(repo.git({"show", *r->source_snapshot_sha + ":src/keep.txt"}), "changed");

    // Nothing of the repository's own state changed and no index file is left.
    EXPECT_EQ(repo.git({"ls-files", "--stage", "-z"}), index_before);
    EXPECT_EQ(snapshot_files_in_tmp(), tmp_before);

    // Unchanged content gives the same proof values, also after a touch.
    std::filesystem::last_write_time(repo.path() / "src/keep.txt",
                                     std::filesystem::last_write_time(repo.path() / "src/keep.txt") +
                                         std::chrono::seconds(5));
    // The new timestamp makes the index's cached file data stale, so equal values here show that
    // they depend on content alone.
    auto again = collect_worktree_source_changes(repo.path() / "src");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source_snapshot_sha, r->source_snapshot_sha);
    EXPECT_EQ(again->source_state_sha, r->source_state_sha);
    // A content change moves both.
    repo.write("src/keep.txt", "changed again\n");
    auto moved = collect_worktree_source_changes(repo.path() / "src");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->source_snapshot_sha, r->source_snapshot_sha);
    // The index, the status letters and the branch are the same as before; only the snapshot
    // differs, and it has to carry the change into the state hash.
    EXPECT_NE(moved->source_state_sha, r->source_state_sha);

    // The light variant lists the same changes but makes no snapshot, so both proof values stay
    // empty.
    auto light = collect_worktree_source_changes_light(repo.path() / "src");
    ASSERT_TRUE(light);
    EXPECT_EQ(light->source_snapshot_sha, std::nullopt);
    EXPECT_EQ(light->source_state_sha, std::nullopt);
    EXPECT_EQ(light->changes.size(), 3u);
}

TEST_F(SourceChangesTest, UnbornAndDetachedHeads) {
    repo.write("a.txt", "a\n");
    auto unborn = collect_worktree_source_changes(repo.path());
    ASSERT_TRUE(unborn) << unborn.error();
    // Before the first commit HEAD names a branch that has no commit yet: the branch is known, the
    // head is not, and a snapshot is still made.
    EXPECT_EQ(unborn->head_sha, std::nullopt);
    EXPECT_EQ(unborn->source_branch, "main");
    EXPECT_TRUE(unborn->source_snapshot_sha);

    repo.commit_all("one");
    repo.git({"checkout", "-q", "--detach"});
    auto detached = collect_worktree_source_changes(repo.path());
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->source_branch, std::nullopt);
    // The detached branch field of the hash is empty.
    std::string index = repo.git({"ls-files", "--stage", "-z", "--", "."});
    // Recomputes the hash from its four parts. The status part is empty because everything was
    // committed.
    EXPECT_EQ(*detached->source_state_sha,
              source_state_sha(index, "", *detached->source_snapshot_sha, std::nullopt));
}

TEST_F(SourceChangesTest, NestedRepositoryIsRefused) {
    repo.write("a.txt", "a\n");
    repo.commit_all("one");
    GitRepo nested(repo.path() / "nested");
    nested.write("n.txt", "n\n");
    nested.commit_all("inner");
    auto r = collect_worktree_source_changes_light(repo.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Git reported an unsafe project-relative path");
}

TEST_F(SourceChangesTest, SnapshotFailureLeavesNoIndexFile) {
    std::size_t before = snapshot_files_in_tmp();
    // Git rejects the unknown option, so the snapshot fails at its add step; the next call fails
    // because its directory does not exist. Both must return nothing and leave no index file
    // behind.
    EXPECT_EQ(snapshot_working_tree_with_add_args(repo.path(), {"add", "--no-such-option"}), std::nullopt);
    EXPECT_EQ(snapshot_working_tree(dir / "missing"), std::nullopt);
    EXPECT_EQ(snapshot_files_in_tmp(), before);
}

}  // namespace
}  // namespace ravel::git
