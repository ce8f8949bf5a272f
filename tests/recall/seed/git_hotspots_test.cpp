/*
 * Checks how a Git log is turned into three rankings: files changed often, pairs of files changed
 * together, and files touched by bug fixes. Most tests feed analyze_log a log text built by
 * log_of, so counts and thresholds can be worked out by hand. The others run analyze on a real
 * directory, where Git itself writes the log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "recall/seed/git_hotspots.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::recall::seed {
namespace {

using namespace std::string_literals;

// A log of commits (subject, files), newest first, as git prints it with -z.
std::string log_of(std::vector<std::pair<std::string, std::vector<std::string>>> const& commits) {
    // The s suffix keeps the NUL inside the string; a plain literal would end there. Text ahead of
    // the first marker belongs to no commit and must be skipped.
    std::string out = "noise before the first marker\0"s;
    int n = 0;
    for (auto const& [subject, files] : commits) {
        // The counter is padded with zeros to 40 digits, the length of a SHA-1 hash, and differs
        // for each commit.
        out += fmt::format("____RECALL_COMMIT____\n{:040}\n{}", ++n, subject);
        if (!files.empty()) out += '\n';
        // Each name ends with a NUL and the commit with one more, so two files give "a\0b\0\0".
        // Without files the subject is followed directly by the closing NUL.
        for (auto const& f : files) out += f + '\0';
        out += '\0';
    }
    return out;
}

TEST(GitHotspots, BugfixSubjects) {
    // The word must open the subject, in either case, so " fix: lead" fails on its leading space.
    // What follows matters too: "fix" needs a colon or a bracket, which "fixes #12" lacks, while
    // "revert" also matches as the start of "reverted".
    std::pair<std::string_view, bool> const cases[] = {
        {"Fix: typo", true},        {"FIX(parser): x", true}, {"Revert Add y", true},   {"reverted z", true},
        {"bug: x", true},           {"hotfix(ui): y", true},  {"bugfix: z", true},      {"fixes #12", false},
        {"Bugfix(ui): x", false},   {"hotfix z", false},      {" fix: lead", false},    {"", false}};
    for (auto const& [subject, want] : cases) EXPECT_EQ(is_bugfix_subject(subject), want) << subject;
}

TEST(GitHotspots, RanksChangesPairsAndBugfixes) {
    std::vector<std::pair<std::string, std::vector<std::string>>> commits;
    for (int i = 0; i < 5; ++i) commits.push_back({"fix: core", {"src/core.rs", "src/util.rs"}});
    // src/a.rs is listed twice in each of the five commits, which tells counting by entry from
    // counting by commit.
    for (int i = 0; i < 5; ++i) commits.push_back({"feat: ui", {"src/b.rs", "src/a.rs", "src/a.rs"}});
    commits.push_back({"fix: twice", {"src/twice.rs"}});
    commits.push_back({"fix: twice", {"src/twice.rs"}});
    auto const report = analyze_log(log_of(commits), HotspotConfig{});
    using Hot = std::vector<std::pair<std::string, std::uint32_t>>;
    // Changes are counted per entry, so src/a.rs has 5 × 2 = 10. Files with equal counts follow in
    // order of name.
    EXPECT_EQ(report.change_hotspots,
              (Hot{{"src/a.rs", 10}, {"src/b.rs", 5}, {"src/core.rs", 5}, {"src/util.rs", 5}}));
    using Pairs = std::vector<std::tuple<std::string, std::string, std::uint32_t>>;
    EXPECT_EQ(report.cochange_pairs, (Pairs{{"src/a.rs", "src/b.rs", 5}, {"src/core.rs", "src/util.rs", 5}}));
    EXPECT_EQ(report.bugfix_hotspots, (Hot{{"src/core.rs", 5}, {"src/util.rs", 5}}));  // src/twice.rs: 2 changes

    // Only the top change hotspots can be bug-fix hotspots.
    auto const narrow = analyze_log(log_of(commits), HotspotConfig{500, 1, 5, 3, 2});
    EXPECT_EQ(narrow.change_hotspots, (Hot{{"src/a.rs", 10}}));
    EXPECT_TRUE(narrow.bugfix_hotspots.empty());
}

TEST(GitHotspots, LargeCommitsAddNoPairs) {
    auto files_of = [](int count) {
        std::vector<std::string> files;
        for (int i = 0; i < count; ++i) files.push_back(fmt::format("f{:02}", i));
        return files;
    };
    // Thresholds of 1 let a single commit show up in every list.
    HotspotConfig one{500, 100, 1, 1, 1};
    // Thirty files give 30 × 29 / 2 = 435 pairs. At 31 files the commit adds no pairs at all,
    // though its changes and bug fixes still count.
    EXPECT_EQ(analyze_log(log_of({{"x", files_of(30)}}), one).cochange_pairs.size(), 435u);
    auto const big = analyze_log(log_of({{"fix: x", files_of(31)}}), one);
    EXPECT_TRUE(big.cochange_pairs.empty());
    EXPECT_EQ(big.change_hotspots.size(), 31u);
    EXPECT_EQ(big.bugfix_hotspots.size(), 31u);
    EXPECT_TRUE(analyze_log("", one).change_hotspots.empty());
    // With an empty subject the line after the hash is blank, and the file name must not be taken
    // for the subject.
    EXPECT_EQ(analyze_log("____RECALL_COMMIT____\nh\n\nfile\0"s, one).change_hotspots.size(),
              1u);  // empty subject
}

// Names git quotes in a plain log (or that a trim would change) are counted
// as they stand, a name that reads like a commit's header too; a commit
// without files (a merge) lists none.
TEST(GitHotspots, NamesGitWouldQuoteAreCountedAsTheyStand) {
    std::vector<std::string> const names = {"tab\tx.rs", " lead.rs", "trail.rs ", "quo\"te.rs", "caf\u00e9.rs",
                                            "new\nline.rs", "____RECALL_COMMIT____\nabc\nforged"};
    std::vector<std::pair<std::string, std::vector<std::string>>> commits;
    for (int i = 0; i < 3; ++i) commits.push_back({"fix: odd", names});
    commits.push_back({"Merge branch 'x'", {}});
    auto const report = analyze_log(log_of(commits), HotspotConfig{500, 100, 3, 3, 3});
    std::map<std::string, std::uint32_t> counts(report.change_hotspots.begin(), report.change_hotspots.end());
    // The size is compared before the loop, because looking up a missing name with [] would add it
    // to the map with a count of 0.
    EXPECT_EQ(counts.size(), names.size());
    for (auto const& name : names) EXPECT_EQ(counts[name], 3u) << testing::PrintToString(name);
    EXPECT_EQ(report.bugfix_hotspots.size(), names.size());

    ravel::test::TempDir dir;
    ravel::test::GitRepo repo(dir / "r");
    for (int i = 0; i < 3; ++i) {
        // The content changes in every round, so each of the three commits touches every file and
        // the expected count is 3.
        for (auto const& name : names) repo.write(name, std::to_string(i) + "\n");
        repo.commit_all("change " + std::to_string(i));
    }
    auto analyzed = analyze(repo.path(), HotspotConfig{500, 100, 3, 3, 3});
    ASSERT_TRUE(analyzed);
    std::map<std::string, std::uint32_t> found(analyzed->change_hotspots.begin(), analyzed->change_hotspots.end());
    for (auto const& name : names) EXPECT_EQ(found[name], 3u) << testing::PrintToString(name);
}

TEST(GitHotspots, ANonRepositoryGivesAnEmptyReport) {
    ravel::test::TempDir dir;
    // A directory that is no repository counts as success with three empty lists, so callers need
    // not treat it as an error.
    auto report = analyze(dir.path(), HotspotConfig{});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->change_hotspots.empty() && report->cochange_pairs.empty() && report->bugfix_hotspots.empty());
}

}  // namespace
}  // namespace ravel::recall::seed
