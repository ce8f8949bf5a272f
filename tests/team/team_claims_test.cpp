/*
 * Checks the rules by which sessions claim workspace paths: how globs match, when two globs may
 * overlap, who owns a path, and how observed paths are made relative. Two plain reference
 * functions, worded_segments_match and worded_overlap, restate the rules directly, and the
 * functions under test are compared with them over fixed tables and pseudo-random lists. Tables of
 * hand-written cases cover normalisation and edge cases that the references do not. The ledger
 * tests then put matching to use by adding claims, asking for decisions and releasing them again.
 */
#include "team/team_claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/unicode.h"
#include "support/temp_dir.h"

namespace ravel::team {
namespace {

// The matching rule read as it is worded: a "**" tries 0, 1, 2, ... skipped
// segments in turn. Exponential on some globs, so only for short ones.
bool worded_segments_match(std::vector<std::string_view> const& glob, std::size_t g,
                           std::vector<std::string_view> const& path, std::size_t p) {
    // Once the glob is used up the path must be too: "a/b" does not match "a/b/c" at this level.
    // That a plain claim such as "src" covers "src/a.txt" is a rule of match_glob, not of segment
    // matching.
    if (g == glob.size()) return p == path.size();
    if (glob[g] == "**") {
        if (g + 1 == glob.size()) return true;
        for (std::size_t q = p; q <= path.size(); ++q) {
            if (worded_segments_match(glob, g + 1, path, q)) return true;
        }
        return false;
    }
    // This check has to follow the "**" branch, because "**" can match an empty rest while any
    // other segment needs a path segment to consume.
    if (p == path.size()) return false;
    // Matching inside a single segment is handed to segments_match itself, one segment against
    // one. The reference is therefore independent only in how it treats "**" and the number of
    // segments; wildcards within a segment need their own table rows.
    std::vector<std::string_view> const one_glob{glob[g]}, one_path{path[p]};
    return segments_match(one_glob, one_path) && worded_segments_match(glob, g + 1, path, p + 1);
}

// Keeps empty segments: "a//b" gives "a", "", "b", and "a/" gives "a", "". Empty text gives one
// empty segment, never an empty list. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        auto const slash = text.find('/');
        // Without a slash, substr is given npos as its length and so takes all that is left as the
        // last segment.
        out.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        text.remove_prefix(slash + 1);
    }
}

// The overlap rule as worded: both static prefixes compared over the shorter.
bool worded_overlap(std::string_view a, std::string_view b) {
    // Both sides are lower-cased first, so overlap ignores letter case even though matching a path
    // against a claim does not.
    auto const pa = static_prefix_segments(unicode_full_lower(a));
    auto const pb = static_prefix_segments(unicode_full_lower(b));
    // A glob that starts with a wildcard has an empty prefix, which makes n zero; comparing
    // nothing yields true, so such a glob overlaps every other.
    std::size_t const n = std::min(pa.size(), pb.size());
    return std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(n), pb.begin());
}

// f's answer, or nothing when it is not given within limit (its thread is
// then left behind, spinning until the test program ends).
std::optional<bool> answer_within(std::chrono::seconds limit, std::function<bool()> f) {
    // The promise is shared because the detached thread may still need it after this function has
    // given up and returned. A future taken from a promise does not wait in its destructor, so a
    // timeout really does return. For the same reason f must own everything it uses.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    std::thread([promise, f = std::move(f)] { promise->set_value(f()); }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST(TeamClaims, GlobMatching) {
    struct Case {
        std::string_view glob;
        std::string_view path;
        bool match;
    };
    // Segments are compared whole, so "src" covers what lies below it but not "src2". A trailing
    // "**" also matches the directory itself, and "*" stays within one segment. "?" has no special
    // meaning. A blank glob matches nothing, not even the empty path, while "*" and "**" do match
    // that path.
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
    // These lists reach segments_match without any normalising. "*" accepts an empty segment but
    // not a missing one: {"a", "*"} matches {"a", ""} and fails on {"a"}.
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

TEST(TeamClaims, SegmentMatchingAgreesWithTheWordedRule) {
    // Several entries hold doubled or trailing slashes so that empty segments occur on both sides,
    // and neighbouring "**" segments appear because they give the most ways to split a path.
    std::string_view const globs[] = {
        "**",      "**/**",     "a/**",     "**/a",        "a/**/b",   "**/b/**", "a/**/**/b", "**/a/**/a",
        "a/*/b",   "*",         "*/*",      "a*",          "*a*b*",    "**/x*y/**/z", "a//b",  "a/**/",
        "",        "**/*/**",   "*/**/*",   "**/a/*/**/b", "b/**/**",  "a/b/c",   "**/**/c/**/**",
    };
    std::string_view const paths[] = {
        "",      "a",       "b",     "a/b",       "a/x/b",   "a/a/a",   "a//b",      "x-y/z",
        "q/xzy/r/z", "a/b/c", "a/b/a/b", "b/b/b/b", "a/",    "/a",      "a/x/y/b/b", "c/a/b/c/c",
    };
    for (auto glob_text : globs) {
        for (auto path_text : paths) {
            SCOPED_TRACE(testing::Message() << glob_text << " vs " << path_text);
            auto const glob = split_segments(glob_text);
            auto const path = split_segments(path_text);
            EXPECT_EQ(segments_match(glob, path), worded_segments_match(glob, 0, path, 0));
            // An empty list has to be built by hand, since split_segments returns at least one
            // segment.
            std::vector<std::string_view> const no_path;
            EXPECT_EQ(segments_match(glob, no_path), worded_segments_match(glob, 0, no_path, 0));
        }
    }
}

TEST(TeamClaims, ManyDoubleStarsAreAnsweredPromptly) {
    // Without memory of what was tried, each of these takes hours.
    std::string deep_path;
    // The first segment gets no slash in front: a leading slash would make the path rooted, and
    // then even "**" would not match it.
    for (int i = 0; i < 30; ++i) deep_path += i ? "/a" : "a";
    std::string runs, spread;
    for (int i = 0; i < 14; ++i) runs += "**/";
    for (int i = 0; i < 14; ++i) spread += "**/a/";
    struct Case {
        std::string glob;
        std::string path;
        bool match;
    };
    // The "zz" rows are the costly ones, as every way of sharing out the path fails. Fourteen "**"
    // over 30 segments can be placed in C(44,14) ways, more than a hundred billion.
    Case const cases[] = {
        {runs + "zz", deep_path, false},
        {runs + "a", deep_path, true},
        {spread + "zz", deep_path, false},
        {spread + "**", deep_path, true},
        {spread + "**/b", deep_path + "/b", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.glob);
        // The case is captured by value and the ledger is built inside the lambda, because the
        // thread can outlive this loop and its table.
        auto const answer = answer_within(std::chrono::seconds(60), [c] {
            ClaimsLedger ledger;
            std::vector<std::string> const globs{c.glob};
            ledger.add_claims("T1", "S1", globs);
            return ledger.decision("S1", c.path).kind == PathDecision::Kind::Owned;
        });
        // ASSERT leaves the test here, so the empty optional is not dereferenced below.
        ASSERT_TRUE(answer.has_value()) << "the write check did not answer";
        EXPECT_EQ(*answer, c.match);
    }
}

TEST(TeamClaims, NormalisationAndPrefixes) {
    // Blanks at the ends, leading "./" and trailing slashes go and backslashes turn into slashes,
    // but letter case stays.
    EXPECT_EQ(normalize_rel("  ././Src\\Lib// "), "Src/Lib");
    EXPECT_EQ(normalize_rel("/abs/path/"), "abs/path");
    EXPECT_EQ(static_prefix_segments("src/a/*.txt"), (std::vector<std::string>{"src", "a"}));
    EXPECT_EQ(static_prefix_segments("src/a"), (std::vector<std::string>{"src", "a"}));
    EXPECT_TRUE(static_prefix_segments("*.md").empty());
    EXPECT_EQ(resolve_claim_path("a/./b/../c"), "a/c");
    EXPECT_EQ(resolve_claim_path("../x"), std::nullopt);
    // normalize_rel drops a leading slash while this function refuses it, so a path normalised
    // beforehand could no longer be recognised as rooted.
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

TEST(TeamClaims, OverlapsOfListsAgreeWithPairwiseTests) {
    // Lists drawn from a small set of globs, so that many pairs overlap in
    // every way: equal prefixes, one prefix inside another, empty prefixes.
    std::string_view const pool[] = {"src/**",   "src/a.txt", "SRC/b/**", "src/b",   "*.md",     "docs/*.md",
                                     "docs",     "lib/x/y",   "lib/x*",   "lib",     "./",       "a//b/*",
                                     "a/b",      "Ä/x",       "ä/**",     "src/a/b", "tests/**", "src/**/x"};
    // The seed is fixed, so each run draws the same lists and a failing round can be repeated.
    std::uint64_t seed = 7;
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^64 by definition. The low bits of such a generator
        // repeat quickly, so only the top 31 are used.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(seed >> 33);
    };
    for (int round = 0; round < 40; ++round) {
        // There are one to six lists of zero to three globs each. At least one list always exists,
        // which front() and back() below rely on, and empty lists, which overlap nothing, come up
        // too.
        std::vector<std::vector<std::string>> lists(1 + next() % 6);
        for (auto& list : lists) {
            std::size_t const size = next() % 4;
            for (std::size_t k = 0; k < size; ++k) list.emplace_back(pool[next() % std::size(pool)]);
        }
        // The spans refer to the strings held in lists, which must not change while they are in
        // use.
        std::vector<std::span<std::string const>> spans(lists.begin(), lists.end());
        auto const got = overlapping_lists(spans);
        for (std::size_t i = 0; i < lists.size(); ++i) {
            // j also covers i itself and both orders of each pair, so the diagonal and the
            // symmetry of the result are checked. An empty list does not overlap even itself.
            for (std::size_t j = 0; j < lists.size(); ++j) {
                bool want = false;
                for (auto const& a : lists[i])
                    for (auto const& b : lists[j]) want = want || worded_overlap(a, b);
                EXPECT_EQ(got[i][j], want) << "round " << round << ", lists " << i << " and " << j;
            }
            std::size_t want_count = 0;
            for (auto const& a : lists[i]) {
                bool any = false;
                for (auto const& b : lists.back()) any = any || worded_overlap(a, b);
                want_count += any ? 1 : 0;
            }
            EXPECT_EQ(count_overlapping(lists[i], lists.back()), want_count) << "round " << round << ", list " << i;
        }
        for (auto const& a : lists.front())
            for (auto const& b : lists.back()) EXPECT_EQ(globs_may_overlap(a, b), worded_overlap(a, b)) << a << " vs " << b;
    }
}

TEST(TeamClaims, LedgerDecisions) {
    ClaimsLedger ledger;
    std::vector<std::string> const s2_globs{"src/**"};
    // Globs are normalised when added and the blank one is dropped, so four globs leave three
    // claims, kept in the order they were added.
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

    // Task ids are compared with their letter case here, so "t1" releases nothing and the claims
    // stay as they were.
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
    // The workspace is named through the symbolic link, so a path reported under the real
    // directory shares no textual prefix with it and the link has to be resolved.
    auto const ws = dir.path() / "link";

    struct Case {
        std::filesystem::path observed;
        std::string want;
    };
    // None of the files exist, only the src directory, so the conversion must also work for files
    // not yet written. The workspace itself becomes the empty string, and paths outside keep their
    // form, which match_glob then refuses.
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
