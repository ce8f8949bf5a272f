/*
 * Checks how commits are placed in lanes, how git's tracking text and worktree listing are parsed,
 * and what the graph and branch lists report for real repositories. The lane and parser tests work
 * on values built in memory. The others share a fixture that gives each test a fresh repository,
 * shape it with git commands and read it back. Order counts within such a test, as later reads see
 * the refs and checkouts left by earlier commands.
 */
#include <gtest/gtest.h>

#include "git/branch_graph.h"
#include "git/worktree_records.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

GraphCommit node(std::string hash, std::vector<std::string> parents) {
    GraphCommit c;
    c.hash = std::move(hash);
    c.parents = std::move(parents);
    return c;
}

TEST(Lanes, ForkedBranchAndMerges) {
    // main A-B-C, feature B-D-E, in date order E, C, D, B, A.
    std::vector<GraphCommit> commits = {node("E", {"D"}), node("C", {"B"}), node("D", {"B"}), node("B", {"A"}),
                                        node("A", {})};
    // E opens lane 0 and hands it on to D. No lane waits for C, so it opens lane 1. After D both
    // lanes wait for B, which takes the lower one, and the count stays 2.
    EXPECT_EQ(assign_lanes(commits), 2u);
    std::vector<std::uint32_t> lanes;
    for (auto const& c : commits) lanes.push_back(c.lane);
    EXPECT_EQ(lanes, (std::vector<std::uint32_t>{0, 1, 0, 0, 0}));

    // A merge keeps its lane for the first parent; the second parent takes a
    // free slot. A root empties its slot, so a later tip reuses it.
    std::vector<GraphCommit> merge = {node("M", {"P1", "P2"}), node("P2", {"R"}), node("P1", {"R"}), node("R", {}),
                                      node("T", {})};
    // P2 sits in lane 1 although it is listed before P1, because M already gave lane 0 to P1. Both
    // lanes then wait for R, which takes lane 0.
    EXPECT_EQ(assign_lanes(merge), 2u);
    EXPECT_EQ(merge[0].lane, 0u);
    EXPECT_EQ(merge[1].lane, 1u);
    EXPECT_EQ(merge[2].lane, 0u);
    EXPECT_EQ(merge[3].lane, 0u);
    EXPECT_EQ(merge[4].lane, 0u);

    std::vector<GraphCommit> linear = {node("3", {"2"}), node("2", {"1"}), node("1", {})};
    EXPECT_EQ(assign_lanes(linear), 1u);
    std::vector<GraphCommit> none;
    EXPECT_EQ(assign_lanes(none), 0u);
}

TEST(Lanes, TrackingText) {
    struct Case {
        char const* text;
        // A number that cannot be used counts as 0: 99999999999 is above the 32-bit limit of
        // 4294967295. A plus sign is accepted, brackets are not required, and of two ahead counts
        // the later one, 7, wins.
        std::uint32_t ahead, behind;
    } const cases[] = {{"[ahead 2, behind 3]", 2, 3}, {"[behind 4]", 0, 4}, {"[ahead +5]", 5, 0},
                       {"[gone]", 0, 0},              {"", 0, 0},           {"[ahead x]", 0, 0},
                       {"[ahead 99999999999]", 0, 0}, {"ahead 1, ahead 7", 7, 0}};
    for (auto const& c : cases) {
        auto [a, b] = parse_track(c.text);
        EXPECT_EQ(a, c.ahead) << c.text;
        EXPECT_EQ(b, c.behind) << c.text;
    }
}

TEST(WorktreePorcelain, ParsesBlocks) {
    // The first block ends its lines with CRLF, the second has spaces after its path and runs into
    // the third without a blank line, and the last ends with the text. HEAD 3333 has no worktree
    // line, so five blocks give four records.
    std::string text =
        "worktree /repo\r\nHEAD 1111\r\nbranch refs/heads/main\r\n\r\n"
        "worktree /repo/linked  \nHEAD 2222\ndetached\nlocked\n"
        "worktree /other\nbranch refs/remotes/origin/x\nprunable gitdir file points to non-existent location\n\n"
        "HEAD 3333\n\n"
        "worktree /bare\nbare\n";
    auto records = parse_worktree_porcelain(text, [](std::string const& p) { return p == "/other"; });
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[0].is_main);
    EXPECT_EQ(records[0].branch, "main");
    EXPECT_EQ(records[0].head, "1111");
    EXPECT_EQ(records[1].path, "/repo/linked");
    EXPECT_EQ(records[1].branch, std::nullopt);
    EXPECT_TRUE(records[1].locked);
    EXPECT_FALSE(records[1].is_main);
    EXPECT_EQ(records[2].branch, "refs/remotes/origin/x");
    EXPECT_TRUE(records[2].prunable);
    EXPECT_TRUE(records[2].managed);
    EXPECT_EQ(records[3].path, "/bare");
    EXPECT_EQ(records[3].head, std::nullopt);
    EXPECT_TRUE(parse_worktree_porcelain("").empty());
}

// Members are built in declaration order, so dir must stay above repo, whose path lies inside it.
struct GraphTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "repo"};
};

TEST_F(GraphTest, OutsideARepositoryAndWithoutCommits) {
    std::filesystem::create_directories(dir / "plain");
    EXPECT_EQ(json::write(get_branch_graph(dir / "plain", 10).value()).dump(),
              R"({"isGitRepo":false,"head":null,"detached":false,"commits":[],"branches":[],"tags":[],)"
              R"("truncated":false,"laneCount":0})");
    EXPECT_TRUE(list_branches(dir / "plain").value().empty());
    EXPECT_TRUE(list_branches_detailed(dir / "plain").value().empty());
    auto g = get_branch_graph(repo.path(), 10).value();
    EXPECT_TRUE(g.is_git_repo);
    EXPECT_EQ(g.head, "main");
    EXPECT_FALSE(g.detached);
    EXPECT_TRUE(g.commits.empty());
    EXPECT_EQ(g.lane_count, 0u);
}

TEST_F(GraphTest, GraphTagsBranchesAndCheckouts) {
    repo.write("a", "1");
    repo.commit_all("one");
    repo.git({"tag", "release-2"});
    repo.write("a", "2");
    repo.commit_all("two");
    repo.git({"tag", "release-10"});
    repo.git({"tag", "Alpha"});
    repo.git({"branch", "side", "HEAD~1"});
    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    repo.git({"remote", "add", "origin", remote.path().string()});
    // The -u option gives main the upstream checked below. The set-head after it adds
    // refs/remotes/origin/HEAD, an alias that must not be listed as a fourth branch.
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.git({"remote", "set-head", "origin", "main"});
    repo.git({"worktree", "add", "-q", (dir / "linked").string(), "side"});

    auto g = get_branch_graph(repo.path(), 10).value();
    ASSERT_EQ(g.commits.size(), 2u);
    EXPECT_TRUE(g.commits[0].is_head);
    // Tags come in text order, not by number: release-10 precedes release-2 because '1' sorts
    // before '2'.
    EXPECT_EQ(g.tags, (std::vector<std::string>{"Alpha", "release-10", "release-2"}));
    EXPECT_EQ(g.head, "main");
    EXPECT_EQ(g.lane_count, 1u);
    for (auto const& b : g.branches) EXPECT_FALSE(b.name.ends_with("HEAD")) << b.name;
    ASSERT_EQ(g.branches.size(), 3u);  // main, side, origin/main
    EXPECT_EQ(g.branches[0].name, "main");
    EXPECT_TRUE(g.branches[0].is_current);
    EXPECT_EQ(g.branches[0].upstream, "origin/main");
    EXPECT_TRUE(g.branches[2].is_remote);

    // The tag of the commit beyond the limit is absent.
    auto one = get_branch_graph(repo.path(), 0).value();
    // A limit of 0 still gives one commit, and the second one left out is what sets truncated.
    EXPECT_EQ(one.commits.size(), 1u);
    EXPECT_TRUE(one.truncated);
    EXPECT_EQ(one.tags, (std::vector<std::string>{"Alpha", "release-10"}));

    auto detailed = list_branches_detailed(repo.path()).value();
    ASSERT_EQ(detailed.size(), 3u);
    std::map<std::string, BranchDetail> by_name;
    for (auto const& d : detailed) by_name[d.name] = d;
    EXPECT_EQ(by_name["side"].checked_out_in, (dir / "linked").string());
    EXPECT_FALSE(by_name["side"].is_main_checkout);
    EXPECT_EQ(by_name["main"].checked_out_in, repo.path().string());
    EXPECT_TRUE(by_name["main"].is_main_checkout);
    EXPECT_EQ(by_name["origin/main"].checked_out_in, std::nullopt);
    EXPECT_EQ(by_name["origin/main"].upstream, std::nullopt);
    EXPECT_TRUE(by_name["main"].last_commit_ts.has_value());

    // HEAD stays on the same commit but names no branch, so head is absent and no branch is
    // current, while the commit keeps its is_head mark.
    repo.git({"checkout", "-q", "--detach"});
    auto detached = get_branch_graph(repo.path(), 10).value();
    EXPECT_EQ(detached.head, std::nullopt);
    EXPECT_TRUE(detached.detached);
    EXPECT_TRUE(detached.commits[0].is_head);
    for (auto const& r : detached.commits[0].refs) EXPECT_NE(r, "HEAD");
    for (auto const& b : detached.branches) EXPECT_FALSE(b.is_current);
}

TEST_F(GraphTest, TextACommitCarriesMovesNoOtherField) {
    repo.write("a", "1");
    repo.git({"add", "-A"});
    // A reader that split git's output at 0x1f would take parts of this subject for an author, a
    // date and a tag. The literals are broken after \x1f because a hex escape also swallows the
    // hex digits that follow it, here E and 2.
    repo.git({"commit", "-q", "--author=Real\x1fName <r@example.com>", "-m",
              "fix\x1f" "Evil Author\x1f" "2001-01-01T00:00:00+00:00\x1f" "tag: v9.9"});
    auto g = get_branch_graph(repo.path(), 10).value();
    ASSERT_EQ(g.commits.size(), 1u);
    GraphCommit const& c = g.commits[0];
    EXPECT_EQ(c.subject, "fix\x1f" "Evil Author\x1f" "2001-01-01T00:00:00+00:00\x1f" "tag: v9.9");
    EXPECT_EQ(c.author, "Real\x1fName");
    EXPECT_FALSE(c.timestamp.starts_with("2001")) << c.timestamp;
    EXPECT_TRUE(c.is_head);
    EXPECT_EQ(c.refs, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.tags.empty());
    EXPECT_TRUE(c.parents.empty());
}

}  // namespace
}  // namespace ravel::git
