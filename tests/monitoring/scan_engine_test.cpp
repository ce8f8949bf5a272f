/*
 * Follows a log line through the scan engine: patterns decide whether it is an error, its level or
 * wording gives the severity, and its normalized first line is hashed with the environment into a
 * fingerprint. Events with the same fingerprint are gathered into one draft, which the flush hands
 * over. The tests take these stages one by one, so a change to normalization shows up both in its
 * own table and in the grouping tests.
 */
#include "monitoring/scan_engine.h"

#include <gtest/gtest.h>

#include "monitoring/fingerprint.h"

namespace ravel::monitoring {
namespace {

TEST(CompilePatterns, FallsBackToDefaultsOnlyWhenNothingCompiles) {
    // There are seven default patterns. A bad pattern beside a good one costs a warning and leaves
    // the good one alone in force; the defaults return when the list is empty or when none of it
    // compiles.
    struct Case {
        std::vector<std::string> patterns;
        std::size_t compiled;
        std::size_t warnings;
    } const cases[] = {
        {{}, 7, 0},
        {{"[", "disk full"}, 1, 1},
        {{"["}, 7, 1},
    };
    for (auto const& c : cases) {
        auto out = compile_patterns(c.patterns);
        EXPECT_EQ(out.patterns.size(), c.compiled);
        ASSERT_EQ(out.warnings.size(), c.warnings);
        if (c.warnings) EXPECT_TRUE(out.warnings[0].starts_with("invalid error pattern \"[\": ")) << out.warnings[0];
    }
}

TEST(CompilePatterns, CustomPatternsAreCaseSensitiveAndDefaultsAreWords) {
    EXPECT_FALSE(compile_patterns({"error"}).any_matches("ERROR: x"));
    auto defaults = compile_patterns({});
    EXPECT_TRUE(defaults.any_matches("ERROR: x"));
    EXPECT_TRUE(defaults.any_matches("thread main panicked at x"));
    // The defaults ignore case but need whole words, so neither errors nor TERROR counts.
    EXPECT_FALSE(defaults.any_matches("no errors here, TERROR"));
    EXPECT_TRUE(defaults.any_matches("Ünhandled: ÄUnhandled? no: plain Unhandled yes"));
    // A word boundary after a non-ASCII letter is no boundary.
    EXPECT_FALSE(defaults.any_matches("éerror"));
}

TEST(CompilePatterns, RunawayPatternCountsAsNoMatch) {
    // The nested repeats can split a run of a's in exponentially many ways, and the final b makes
    // each of them fail. The matcher has to give up and answer no match, neither hanging nor
    // throwing.
    auto out = compile_patterns({"(a+)+$"});
    ASSERT_EQ(out.patterns.size(), 1u);
    EXPECT_FALSE(out.any_matches(std::string(5000, 'a') + "b"));
}

TEST(ClassifySeverity, LevelWinsWhenKnownElseTheLineDecides) {
    // A known level overrules the line, so FATAL with WARN is a warning. Err and info do not count
    // as known levels here: the line decides, giving critical for fatal or panicked. Without a
    // level, a line that says warning is still an error.
    struct Case {
        char const* line;
        std::optional<std::string_view> level;
        Severity want;
    } const cases[] = {
        {"FATAL everything", "WARN", Severity::Warning},
        {"x", "Error", Severity::Error},
        {"x", "emergency", Severity::Critical},
        {"plain failure", "Err", Severity::Error},
        {"fatal failure", "Err", Severity::Critical},
        {"Critical: disk", std::nullopt, Severity::Critical},
        {"FATAL x", std::nullopt, Severity::Critical},
        {"warning: low disk", std::nullopt, Severity::Error},
        {"thread panicked", "info", Severity::Critical},
    };
    for (auto const& c : cases) EXPECT_EQ(classify_severity(c.line, c.level), c.want) << c.line;
}

TEST(ScanEngine, GroupsByFirstLineKeepsFirstTitleAndLatestSample) {
    ScanEngine engine("prod");
    // Numbers are normalized away and just the first line counts, so id=17 and id=42 fall into one
    // group even though the second event has a further line.
    engine.ingest({"ERROR id=17 failed", std::nullopt});
    engine.ingest({"ERROR id=42 failed\n  at frame one", std::nullopt});
    engine.ingest({"  panic: boom  ", std::nullopt});
    DraftList sink;
    EXPECT_EQ(std::move(engine).flush_into(sink), 2u);
    ASSERT_EQ(sink.drafts.size(), 2u);
    // Drafts come out ordered by fingerprint, which says nothing about the order of arrival, so
    // the loop tells them apart by their occurrences.
    EXPECT_LT(sink.drafts[0].fingerprint, sink.drafts[1].fingerprint);
    for (auto const& d : sink.drafts) {
        if (d.occurrences == 2) {
            EXPECT_EQ(d.title, "ERROR id=17 failed");
            EXPECT_EQ(d.sample, "ERROR id=42 failed\n  at frame one");
            EXPECT_EQ(d.severity, Severity::Error);
        } else {
            // The spaces around the line are gone from the title.
            EXPECT_EQ(d.title, "panic: boom");
            EXPECT_EQ(d.severity, Severity::Critical);
        }
    }
}

TEST(ScanEngine, SeverityOnlyRisesAndTextsAreCutByCharacters) {
    ScanEngine engine("prod");
    engine.ingest({"x", "error"});
    engine.ingest({"x", "critical"});
    // The lower level comes last, so a draft that simply took the latest severity would end as a
    // warning.
    engine.ingest({"x", "warning"});
    std::string longest;
    // Each é takes two bytes in UTF-8. Cutting by bytes would halve the sizes expected below.
    for (int i = 0; i < 2500; ++i) longest += "é";
    engine.ingest({longest, std::nullopt});
    DraftList sink;
    std::move(engine).flush_into(sink);
    ASSERT_EQ(sink.drafts.size(), 2u);
    for (auto const& d : sink.drafts) {
        if (d.occurrences == 3) {
            EXPECT_EQ(d.severity, Severity::Critical);
        } else {
            EXPECT_EQ(d.title.size(), 400u);    // 200 two-byte characters
            EXPECT_EQ(d.sample.size(), 4000u);  // 2000 two-byte characters
        }
    }
}

TEST(ScanEngine, EmptyEngineFlushesNothing) {
    DraftList sink;
    // An engine that was given nothing yields no draft, whereas an event with empty text is still
    // an event and yields one with an empty title.
    EXPECT_EQ(ScanEngine("prod").flush_into(sink), 0u);
    ScanEngine empty_text("prod");
    empty_text.ingest({"", std::nullopt});
    std::move(empty_text).flush_into(sink);
    ASSERT_EQ(sink.drafts.size(), 1u);
    EXPECT_EQ(sink.drafts[0].title, "");
    EXPECT_EQ(sink.drafts[0].fingerprint, fingerprint("prod", ""));
}

TEST(Normalize, ReplacesVolatileParts) {
    std::string const forty(40, 'q');
    // Full timestamps are replaced before plain numbers, but a date alone is three numbers. Eight
    // digits count as hex and seven as a number. A quoted text of exactly 40 characters stays
    // whole; from 41 on it is cut to 40 with an ellipsis. Lower-casing covers non-ASCII letters,
    // down to the final sigma.
    struct Case {
        std::string in;
        std::string want;
    } const cases[] = {
        {"ERROR 2024-05-01T12:30:45.123Z job 17 failed", "error <ts> job <n> failed"},
        {"error 2024-06-02 08:00:00+02:00 job 4 failed", "error <ts> job <n> failed"},
        {"2024-05-01", "<n>-<n>-<n>"},
        {"id 123E4567-E89B-12D3-A456-426614174000 gone", "id <uuid> gone"},
        {"commit 0123456789abcdef0123456789abcdef01234567", "commit <hex>"},
        {"n 12345678 m 1234567", "n <hex> m <n>"},
        {"worker7 release 1.2.3", "worker<n> release <n>.<n>.<n>"},
        {"\"" + forty + "b\"", "\"" + forty + "\u2026\""},
        {"\"" + forty + "\"", "\"" + forty + "\""},
        {"'" + forty + "bc'", "'" + forty + "\u2026'"},
        {"  a\t\t b   c  ", "a b c"},
        {"first line\r\nsecond line", "first line"},
        {"", ""},
        {"Ⅻ ΣΑΣ", "ⅻ σας"},
    };
    for (auto const& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
    // The normalized text is capped, here from 500 characters to 300.
    EXPECT_EQ(normalize(std::string(500, 'x')).size(), 300u);
}

TEST(Fingerprint, ScopedByEnvironmentAndStable) {
    // Letter case, the job number and the second line all vanish in normalization, so the two
    // texts hash alike.
    EXPECT_EQ(fingerprint("prod", "ERROR job 1"), fingerprint("prod", "error job 2\nother"));
    EXPECT_NE(fingerprint("prod", "ERROR job 1"), fingerprint("dev", "ERROR job 1"));
    // SHA-256 of "prod|" cut to 32 digits.
    EXPECT_EQ(fingerprint("prod", ""), "6dc5d2dc44f7053a624396acb80fa23a");
}

}  // namespace
}  // namespace ravel::monitoring
