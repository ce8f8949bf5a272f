#include "team/team_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace ravel::team {
namespace {

TEST(TeamClaims, GlobMatching) {
    struct Case {
        std::string_view glob;
        std::string_view path;
        bool match;
    };
    Case const cases[] = {
        {"src", "src", true},
        {"src", "src/a.txt", true},
        {"src", "src2/a.txt", false},
        {"src/app", "src/application", false},
        {"./src/", "src/a.txt", true},
        {"src\\lib", "src/lib/x", true},
        {"src/**", "src", true},
        {"src/**", "src/a", true},
        {"src/**", "src/a/b/c", true},
        {"src/*/x.txt", "src/a/x.txt", true},
        {"src/*/x.txt", "src/x.txt", false},
        {"src/*.txt", "src/main.txt", true},
        {"src/*.txt", "src/bin/main.txt", false},
        {"src/**/*.txt", "src/main.txt", true},
        {"src/**/*.txt", "src/bin/main.txt", true},
        {"**/test/**", "test", true},
        {"**/test/**", "a/b/test/c", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*", "", true},
        {"", "anything", false},
        {"  ", "", false},
        {"**", "", true},
        {"**", "deep/path/x", true},
        {"src/?.txt", "src/a.txt", false},
        // Letter case is significant on Linux.
        {"src", "SRC/A.TXT", false},
        {"src/**", "SRC/x", false},
        {"Docs/*.md", "Docs/Read.md", true},
        // Paths are resolved lexically and may not leave the workspace.
        {"src/**", "src/./a.txt", true},
        {"src/**", "src/a/../b.txt", true},
        {"src/**", "src/../../x", false},
        {"src/**", "src/../x", false},
        {"**", "../outside.txt", false},
        {"**", "/etc/passwd", false},
        {"**", "\\etc\\passwd", false},
        {"etc/**", "/etc/passwd", false},
        {"x", "src/../x", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.glob << " vs " << c.path);
        EXPECT_EQ(match_glob(c.glob, c.path), c.match);
    }
}

TEST(TeamClaims, SegmentLists) {
    using Segs = std::vector<std::string_view>;
    struct Case {
        Segs glob, path;
        bool match;
    };
    Case const cases[] = {
        {{}, {}, true},
        {{}, {"a"}, false},
        {{"**"}, {}, true},
        {{"a", "**", "c"}, {"a", "c"}, true},
        {{"a", "**", "c"}, {"a", "b", "b", "c"}, true},
        {{"a", "*"}, {"a"}, false},
        {{"a", "*"}, {"a", ""}, true},
        {{"x*y"}, {"x-y"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.glob.size() << " glob segments vs " << c.path.size());
        EXPECT_EQ(segments_match(c.glob, c.path), c.match);
    }
}

TEST(TeamClaims, NormalisationAndPrefixes) {
    EXPECT_EQ(normalize_rel("  ././Src\\Lib// "), "Src/Lib");
    EXPECT_EQ(normalize_rel("/abs/path/"), "abs/path");
    EXPECT_EQ(static_prefix_segments("src/a/*.txt"), (std::vector<std::string>{"src", "a"}));
    EXPECT_EQ(static_prefix_segments("src/a"), (std::vector<std::string>{"src", "a"}));
    EXPECT_TRUE(static_prefix_segments("*.md").empty());
    EXPECT_EQ(resolve_claim_path("a/./b/../c"), "a/c");
    EXPECT_EQ(resolve_claim_path("../x"), std::nullopt);
    EXPECT_EQ(resolve_claim_path("/x"), std::nullopt);

    struct Case {
        std::string_view a, b;
        bool overlap;
    };
    Case const cases[] = {
        {"src/**", "src/lib.txt", true},  {"src/a/**", "src/b.txt", false}, {"*.md", "docs/x", true},
        {"docs/x", "*.md", true},         {"SRC/a", "src/a", true},        {"lib", "src", false},
        {"ΟΔΗΓΟΣ/**", "οδηγος/a", true},  // lower-cased in full: the final sigma
        {"İ/**", "i/a", false},           // "i" and a combining dot is not "i"
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(globs_may_overlap(c.a, c.b), c.overlap);
    }
}

TEST(TeamClaims, LedgerDecisions) {
    ClaimsLedger ledger;
    std::vector<std::string> const s2_globs{"src/**"};
    std::vector<std::string> const s1_globs{"./src/a.txt", " ", "lib\\*.txt"};
    ledger.add_claims("T2", "S2", s2_globs);
    ledger.add_claims("T1", "S1", s1_globs);
    ASSERT_EQ(ledger.claims().size(), 3u);
    EXPECT_EQ(ledger.claims()[1].glob, "src/a.txt");
    EXPECT_EQ(ledger.claims()[2].glob, "lib/*.txt");

    struct Case {
        std::string_view session, path;
        PathDecision::Kind kind;
        std::string_view owner_session, task;
    };
    Case const cases[] = {
        {"S1", "src/a.txt", PathDecision::Kind::Owned, "", "T1"},
        {"S1", "src/b.txt", PathDecision::Kind::OwnedByOther, "S2", "T2"},
        {"S3", "docs/x.md", PathDecision::Kind::Unclaimed, "", ""},
        {"S2", "src/../../etc/x", PathDecision::Kind::Unclaimed, "", ""},
        {"S2", "/etc/passwd", PathDecision::Kind::Unclaimed, "", ""},
        {"S2", "SRC/a.txt", PathDecision::Kind::Unclaimed, "", ""},
        {"S1", "lib/x/../y.txt", PathDecision::Kind::Owned, "", "T1"},
        {"S1", " ./src//a.txt/ ", PathDecision::Kind::OwnedByOther, "S2", "T2"},
        {"S1", " ./src/a.txt/ ", PathDecision::Kind::Owned, "", "T1"},
        {"S1", "src\\a.txt", PathDecision::Kind::Owned, "", "T1"},
        {"S2", "src", PathDecision::Kind::Owned, "", "T2"},
        {"S2", "src.", PathDecision::Kind::Unclaimed, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.session << " writes " << c.path);
        auto d = ledger.decision(c.session, c.path);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.session_id, c.owner_session);
        EXPECT_EQ(d.task_id, c.task);
    }
    EXPECT_EQ(ledger.decision("S1", "src/b.txt").name(), "owned_by_other");

    EXPECT_TRUE(ledger.release_task("t1").empty());
    EXPECT_TRUE(ledger.release_task("none").empty());
    EXPECT_EQ(ledger.claims().size(), 3u);
    auto released = ledger.release_task("T1");
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(ledger.release_session("S2").size(), 1u);
    EXPECT_TRUE(ledger.claims().empty());
}

TEST(TeamClaims, ObservedPathsBecomeWorkspaceRelative) {
    ravel::test::TempDir dir;
    auto const real = dir.path() / "real";
    std::filesystem::create_directories(real / "src");
    std::filesystem::create_symlink(real, dir.path() / "link");
    auto const ws = dir.path() / "link";

    struct Case {
        std::filesystem::path observed;
        std::string want;
    };
    Case const cases[] = {
        {ws / "src" / "a.txt", "src/a.txt"},
        {real / "src" / "new.txt", "src/new.txt"},  // reported through the link's target
        {"././src/a.txt", "src/a.txt"},
        {"../outside.txt", "../outside.txt"},
        {ws, ""},
        {"/elsewhere/x", "/elsewhere/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.observed.string());
        EXPECT_EQ(normalize_observed_path(ws.string(), c.observed.string()), c.want);
    }

    // An escape through ".." stays outside whatever the claims say.
    std::string const escaped = normalize_observed_path(ws.string(), (ws / "src" / ".." / ".." / "x").string());
    EXPECT_FALSE(match_glob("**", escaped));
    EXPECT_FALSE(match_glob("**", normalize_observed_path(ws.string(), "../outside.txt")));
    EXPECT_TRUE(match_glob("src/**", normalize_observed_path(ws.string(), (ws / "src" / "." / "a.txt").string())));
}

}  // namespace
}  // namespace ravel::team
