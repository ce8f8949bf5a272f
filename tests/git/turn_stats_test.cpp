#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "git/diff_view.h"
#include "git/object_format.h"
#include "git/turn_stats.h"
#include "support/git_repo.h"
#include "support/resident_memory.h"
#include "support/submodule_diff_checkout.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

TEST(TurnStatsParts, TestDeclarationLines) {
    struct Case {
        char const* line;
        bool counts;
    } const cases[] = {
        {"+  it('works', () => {", true},  {"+#[test]", true},        {"+    #[tokio::test]", true},
        {"+#[test(should_panic)]", true},  {"+test.each([1])", true}, {"+describe(); test(", true},
        {"+let x = split(a);", false},     {"+latest(", false},       {"+++ b/test(.rs", false},
        {"-it('gone')", false},            {" it('context')", false}, {"+it", false},
        {"+my_test(", false},
    };
    for (auto const& c : cases) EXPECT_EQ(counts_as_test_line(c.line), c.counts) << c.line;
}

TEST(TurnStatsParts, EvidenceStaysWithinItsBudget) {
    EXPECT_EQ(build_implementation_evidence({}, ""), "Verified changed files:\n\nVerified diff:\n");
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("dir/file-" + std::to_string(i) + ".txt");
    std::string diff;
    while (diff.size() < 40000) diff += "+\u00e9\u00e9\u00e9 line of diff\n";
    std::string ev = build_implementation_evidence(many, diff);
    auto list_end = ev.find("\nVerified diff:\n");
    ASSERT_NE(list_end, std::string::npos);
    EXPECT_LE(list_end, 7904u + 100u);
    auto more = ev.find("- \u2026 and ");
    ASSERT_NE(more, std::string::npos);
    auto note = ev.find("\n[diff evidence truncated: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_LE(note, 32000u);
    std::string shown = ev.substr(list_end + 16, note - list_end - 16);
    EXPECT_TRUE(diff.starts_with(shown));
    EXPECT_EQ(ev.substr(note), "\n[diff evidence truncated: " + std::to_string(shown.size()) + " of " +
                                   std::to_string(diff.size()) + " bytes shown]");
}

struct TurnStatsTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "r"};
};

TEST_F(TurnStatsTest, OutsideAWorkTreeIsTheEmptyRecord) {
    std::filesystem::create_directories(dir / "plain");
    auto s = turn_git_stats_with_snapshot(dir / "plain", std::nullopt);
    EXPECT_FALSE(s.verified);
    EXPECT_TRUE(s.implementation_evidence.empty());
    EXPECT_TRUE(s.base_tree.empty());
}

TEST_F(TurnStatsTest, UnchangedCheckoutMatchesHead) {
    repo.write("a.txt", "a\n");
    repo.commit_all("subject line");
    auto s = turn_git_stats_with_snapshot(repo.path(), std::nullopt);
    EXPECT_TRUE(s.verified);
    EXPECT_TRUE(s.snapshot_matches_head);
    EXPECT_TRUE(s.changed_files.empty());
    EXPECT_TRUE(s.file_stats.empty());
    EXPECT_EQ(s.implementation_evidence, "Verified changed files:\n\nVerified diff:\n");
    EXPECT_EQ(s.commit_subject, "subject line");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.base_tree, "HEAD");
    EXPECT_EQ(s.commit_files, std::vector<std::string>{"a.txt"});
}

TEST_F(TurnStatsTest, ChangesAgainstACallerBaseAndFallbacks) {
    repo.write("lib.rs", "fn a() {}\n");
    repo.write("bin.dat", std::string("\0\1", 2));
    repo.commit_all("base");
    std::string base_tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.write("lib.rs", "fn a() {}\n#[test]\nfn t() {}\n");
    repo.write("bin.dat", std::string("\0\2", 2));
    repo.write("new.txt", "n\n");

    auto s = turn_git_stats_with_snapshot(repo.path(), base_tree);
    EXPECT_TRUE(s.verified);
    EXPECT_FALSE(s.snapshot_matches_head);
    EXPECT_EQ(s.base_tree, base_tree);
    EXPECT_EQ(s.lines_added, 3);
    EXPECT_EQ(s.tests_added, 1u);
    EXPECT_EQ(s.changed_files, (std::vector<std::string>{"bin.dat", "lib.rs", "new.txt"}));
    ASSERT_EQ(s.file_stats.size(), 3u);
    EXPECT_EQ(json::write(s.file_stats[0]).dump(), R"({"path":"bin.dat","status":"M","added":0,"removed":0})");
    EXPECT_EQ(s.file_stats[2].status, "A");
    EXPECT_NE(s.implementation_evidence.find("- lib.rs\n"), std::string::npos);

    // A base that is no tree here, or that looks like an option, falls back to HEAD.
    for (std::string bad : {"0123456789012345678901234567890123456789", "--output=x"}) {
        auto f = turn_git_stats_with_snapshot(repo.path(), bad);
        EXPECT_EQ(f.base_tree, "HEAD") << bad;
        EXPECT_TRUE(f.verified);
    }
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "x"));
}

// Names git quotes in a plain listing (or that a trim would change) keep their
// bytes in every list of the record, and their counts; a rename is listed by
// its new name with the counts of its change.
TEST_F(TurnStatsTest, NamesGitWouldQuoteKeepTheirBytesAndCounts) {
    repo.write("dir/old.txt", "1\n2\n3\n");
    repo.commit_all("base");
    std::string const base_tree = repo.git({"rev-parse", "HEAD^{tree}"});
    struct Case {
        std::string name, shown;
    } const cases[] = {
        {"tab\tx.txt", "tab\tx.txt"},         {"quo\"te.txt", "quo\"te.txt"},
        {"caf\u00e9.txt", "caf\u00e9.txt"},  {"solo-\xff.txt", "solo-\xef\xbf\xbd.txt"},
        {" lead.txt", " lead.txt"},          {"trail.txt ", "trail.txt "},
        {"new\nline.txt", "new\nline.txt"}, {"back\\slash.txt", "back\\slash.txt"},
    };
    for (auto const& c : cases) repo.write(c.name, "a\nb\n");
    repo.git({"mv", "dir/old.txt", "dir/new.txt"});
    repo.write("dir/new.txt", "1\n2\n3\n4\n");
    repo.commit_all("odd names");

    auto s = turn_git_stats_with_snapshot(repo.path(), base_tree);
    ASSERT_TRUE(s.verified);
    std::map<std::string, TurnFileStat> stats;
    for (auto const& f : s.file_stats) stats[f.path] = f;
    ASSERT_EQ(stats.size(), std::size(cases) + 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        ASSERT_TRUE(stats.contains(c.shown));
        EXPECT_EQ(stats[c.shown].status, "A");
        EXPECT_EQ(stats[c.shown].added, 2);
        EXPECT_NE(std::find(s.changed_files.begin(), s.changed_files.end(), c.shown), s.changed_files.end());
        EXPECT_NE(std::find(s.commit_files.begin(), s.commit_files.end(), c.shown), s.commit_files.end());
    }
    EXPECT_EQ(json::write(stats["dir/new.txt"]).dump(), R"({"path":"dir/new.txt","status":"R","added":1,"removed":0})");
    auto renamed = std::find_if(s.name_status.begin(), s.name_status.end(),
                                [](auto const& pair) { return pair.second == "dir/new.txt"; });
    ASSERT_NE(renamed, s.name_status.end());
    EXPECT_TRUE(renamed->first.starts_with("R") && renamed->first.size() > 1) << renamed->first;  // with its score
    EXPECT_EQ(s.lines_added, static_cast<std::int32_t>(2 * std::size(cases) + 1));
    EXPECT_EQ(s.changed_files.size(), std::size(cases) + 1);
    EXPECT_NE(s.implementation_evidence.find("- tab\tx.txt\n"), std::string::npos);
}

TEST_F(TurnStatsTest, RepositoryWithoutCommitsComparesAgainstTheEmptyTree) {
    repo.write("first.txt", "1\n2\n");
    auto s = turn_git_stats_with_snapshot(repo.path(), std::nullopt);
    EXPECT_TRUE(s.verified);
    EXPECT_EQ(s.base_tree, empty_tree_id(ObjectFormat::Sha1));
    EXPECT_EQ(s.commit_hash, "");
    EXPECT_EQ(s.commit_subject, "");
    EXPECT_EQ(s.lines_added, 2);
    ASSERT_EQ(s.name_status.size(), 1u);
    EXPECT_EQ(s.name_status[0], (std::pair<std::string, std::string>{"A", "first.txt"}));
}

// The statistics of a turn that moved a submodule on run none of the
// submodule's programs, even where submodule changes are to be shown as
// diffs made inside the submodule.
TEST(TurnStatsOfASubmodule, StartNothingTheSubmoduleNames) {
    TempDir dir;
    test::SubmoduleDiffCheckout checkout(dir.path());
    checkout.ask_for_submodule_diffs(test::SubmoduleDiffSetting::SuperConfig);
    auto s = turn_git_stats_with_snapshot(checkout.super().path(), std::nullopt);
    EXPECT_TRUE(s.verified);
    EXPECT_EQ(s.changed_files, std::vector<std::string>{"lib"});
    EXPECT_NE(s.implementation_evidence.find("+Subproject commit "), std::string::npos) << s.implementation_evidence;
    EXPECT_FALSE(checkout.canary_made());
    // The checkout is hostile: plain git's diff of the same trees runs it.
    (void)test::run_git_in(checkout.super().path(), {"diff", "HEAD", s.snapshot_tree});
    EXPECT_TRUE(checkout.canary_made());
}

// A turn measured from the empty tree to a checkout holding a 22 MB file of
// test declarations (committed, so the snapshot reuses what the index
// knows): the diff streams through, the counts come out whole, and the peak
// of resident memory grows by a small fraction of the diff (holding it and a
// decoded copy took three times its size).
TEST_F(TurnStatsTest, ALargeTurnIsMeasuredWithoutHoldingItsDiff) {
    std::size_t const lines = std::size_t{1} << 20;
    {
        std::string big;
        big.reserve(lines * 22);
        for (std::size_t i = 0; i < lines; ++i) big += "it('adds', () => {});\n";
        repo.write("spec.js", big);
    }
    repo.commit_all("tests");
    if (!test::reset_peak_resident(::getpid())) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    auto const before = test::resident_bytes(::getpid(), "VmRSS");
    auto s = turn_git_stats_with_snapshot(repo.path(), std::string(empty_tree_id(ObjectFormat::Sha1)));
    auto const peak = test::resident_bytes(::getpid(), "VmHWM");
    ASSERT_TRUE(before && peak);
    EXPECT_LT(test::peak_growth(*before, *peak), std::size_t{16} << 20);

    ASSERT_TRUE(s.verified);
    EXPECT_EQ(s.tests_added, lines);
    EXPECT_EQ(s.lines_added, static_cast<std::int32_t>(lines));
    std::size_t const diff_bytes =
        repo.git({"diff", "--no-ext-diff", "--unified=2", std::string(empty_tree_id(ObjectFormat::Sha1)), s.snapshot_tree}).size() + 1;
    auto const note = s.implementation_evidence.rfind("\n[diff evidence truncated: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_TRUE(s.implementation_evidence.ends_with(" of " + std::to_string(diff_bytes) + " bytes shown]"))
        << s.implementation_evidence.substr(note);
    EXPECT_LE(note, 32000u);
}

// A turn git cannot measure (a base naming content the repository lacks)
// is unverified, its evidence naming the run that gave no answer, rather
// than passing for a diff of nothing or a count of none.
TEST_F(TurnStatsTest, ATurnGitCannotMeasureIsUnverifiedAndNamesTheRun) {
    repo.write("a.txt", "one\n");
    repo.commit_all("base");
    std::string const blob = repo.git({"hash-object", "-w", "a.txt"});
    std::string const base = repo.git({"mktree", "--missing"}, "100644 blob " + blob + "\ta.txt\n100644 blob " +
                                                                   std::string(40, '7') + "\tz.txt\n");
    repo.write("a.txt", "two\n");
    auto s = turn_git_stats_with_snapshot(repo.path(), base);
    EXPECT_FALSE(s.verified);
    EXPECT_EQ(s.branch, "main");
    EXPECT_FALSE(s.snapshot_tree.empty());
    EXPECT_TRUE(s.changed_files.empty());
    EXPECT_EQ(s.lines_added, 0);
    EXPECT_TRUE(s.implementation_evidence.starts_with(std::string(kUnansweredEvidence) + " (git diff --numstat -z "))
        << s.implementation_evidence;
    EXPECT_NE(s.implementation_evidence.find("gave no answer: git exited with status 128"), std::string::npos)
        << s.implementation_evidence;
}

}  // namespace
}  // namespace ravel::git
