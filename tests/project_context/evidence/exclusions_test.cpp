/*
 * Checks how ExclusionSet decides whether a path is left out and under which reason. Tables of
 * paths run through evaluate, which returns a reason, or nullopt for a path that is kept. Built-in
 * patterns are checked on a default set, project globs on a set built from the configuration by
 * project key. Since evaluate also updates counters held in the set, the counter test starts from
 * a fresh one.
 */
#include "project_context/evidence/exclusions.h"

#include <gtest/gtest.h>

#include "settings/project_context_config.h"

namespace ravel::project_context {
namespace {

struct Case {
    std::string_view path;
    bool is_dir;
    std::optional<std::string_view> reason;
};

// The set is taken by mutable reference because evaluate tallies what it excludes.
void expect_cases(ExclusionSet& set, std::initializer_list<Case> cases) {
    for (auto const& c : cases) {
        auto const got = set.evaluate(c.path, c.is_dir);
        EXPECT_EQ(got, c.reason) << c.path << (c.is_dir ? " (dir)" : "");
    }
}

// The first matching pattern gives the reason: build/app.min.js is build_output, while
// web/app.min.js falls through to generated_vendor. README.md is kept under node_modules yet stays
// secret under secrets/. A bare .git is excluded as a directory but not as a file.
TEST(ExclusionSetTest, BuiltInPatternsDecideInListOrder) {
    ExclusionSet set;
    expect_cases(set, {
                          {".git/config", false, "vcs_internal"},
                          {".git/HEAD", false, "vcs_internal"},
                          {"src/.git", true, "vcs_internal"},
                          {"src/.git", false, std::nullopt},
                          {"config/.env", false, "secret"},
                          {".env.local", false, "secret"},
                          {"deploy/prod.env", false, "secret"},
                          {"src/environment.ts", false, std::nullopt},
                          {"home/id_rsa.pub", false, "secret"},
                          {"node_modules/react/index.js", false, "dependencies"},
                          {"node_modules", false, std::nullopt},
                          {"node_modules/x/README.md", false, std::nullopt},
                          {"secrets/README.md", false, "secret"},
                          {"build/app.min.js", false, "build_output"},
                          {"web/app.min.js", false, "generated_vendor"},
                          {"Pods/x", false, "dependencies"},
                          {"pods/x", false, std::nullopt},
                          {"CLAUDE.md", false, std::nullopt},
                          {"claude.md", false, std::nullopt},
                          {"./logs/run.log", false, "cache"},
                          {"/assets/logo.png", false, "binary_media"},
                          {"", false, std::nullopt},
                          {" / ", false, std::nullopt},
                      });
}

TEST(ExclusionSetTest, ProjectGlobsFloatOrAnchorAndCountAsUserGlob) {
    ProjectContextConfig config;
    // A slash inside the glob anchors it to the root, so docs/private/ misses
    // sub/docs/private/a.md, while *.csv is trimmed and floats to any depth. The blank entries
    // must not become patterns that match everything, or src/xy would be excluded.
    config.project_exclusion_globs["key"] = {"docs/private/", " *.csv ", "**/fixtures/**", "?", "  ", ""};
    auto set = ExclusionSet::from_config(config, "key");
    expect_cases(set, {
                          {"docs/private/a.md", false, "user_glob"},
                          {"sub/docs/private/a.md", false, std::nullopt},
                          {"data/2024/x.csv", false, "user_glob"},
                          {"a/b/fixtures/c.json", false, "user_glob"},
                          {"src/x", false, "user_glob"},
                          {"src/xy", false, std::nullopt},
                          {"docs/private/README.md", false, std::nullopt},
                      });
    auto none = ExclusionSet::from_config(config, "other");
    EXPECT_EQ(none.evaluate("data/x.csv", false), std::nullopt);
}

TEST(ExclusionSetTest, CountersListEachReasonOnceInByteOrder) {
    ExclusionSet set({"*.csv"});
    set.evaluate("a.png", false);
    set.evaluate("b.png", false);
    set.evaluate("x/.cache/y", false);
    set.evaluate("t.csv", false);
    set.evaluate("src/main.rs", false);
    set.count("size");
    using Counters = std::vector<std::pair<std::string, std::uint64_t>>;
    // The kept path src/main.rs adds nothing, while count adds size without any path. Entries are
    // sorted by reason, not by first use.
    EXPECT_EQ(set.counters(), (Counters{{"binary_media", 2}, {"cache", 1}, {"size", 1}, {"user_glob", 1}}));
}

TEST(ExclusionSetTest, SegmentMatcherHandlesWildcardsAndDoubleStars) {
    using Segments = std::vector<std::string_view>;
    struct MatchCase {
        std::string_view pattern;
        Segments segments;
        bool is_dir;
        bool matches;
    } const cases[] = {
        {"a/**/b", {"a", "b"}, false, true},
        {"a/**/b", {"a", "x", "y", "b"}, false, true},
        {"a/**/b", {"x", "a", "b"}, false, false},
        {"*a*b*", {"xxaxxbxx"}, false, true},
        {"*a*b", {"xxaxxbx"}, false, false},
        {"f?o", {"fόo"}, false, true},
        {"src/", {"src"}, false, false},
        {"src/", {"src"}, true, true},
        {"/src", {"lib", "src"}, false, false},
        {"./src", {"src", "a"}, false, true},
        {"/", {"a"}, false, false},
        {"", {"a"}, false, false},
        {"Test*", {"test_x"}, false, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ExclusionSet::matches_segments(c.pattern, c.segments, c.is_dir), c.matches) << c.pattern;
}

}  // namespace
}  // namespace ravel::project_context
