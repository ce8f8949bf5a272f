/*
 * Checks the Codex rate-limits exchange against scripted answers, then how its result becomes
 * usage windows. ScriptedIo puts the whole answer text into a pipe before the exchange starts, so
 * a test fixes the conversation in advance and reads the requests back afterwards with written().
 * The exchange tests go through run_codex_rate_limits_probe; the mapping test builds a bucket by
 * hand and calls snapshots_from_codex_bucket; the map test runs both halves in a row.
 */
#include <gtest/gtest.h>

#include "scripted_io.h"
#include "usage/codex_usage_probe.h"

namespace ravel::usage {
namespace {

using test::lines;
using test::ScriptedIo;

constexpr char kCodexInitOk[] = R"({"id":1,"result":{"userAgent":"codex"}})";

// The result is pasted in unquoted, so it has to be a complete JSON value of its own. The id is 2
// because the rate-limits request is the second one that expects an answer.
std::string rate_limits_answer(std::string const& result) { return R"({"id":2,"result":)" + result + "}"; }

TEST(CodexProbe, TheExchangeSkipsWhatIsNotItsAnswer) {
    // Ids match by type as well as value: the string "1" and the number 1.0 are passed over and
    // only the integer 1 answers initialize. The second id 1 arrives while the exchange waits for
    // id 2, so it is skipped too.
    ScriptedIo s(lines({R"({"method":"codex/event","params":{}})", "not json", R"({"id":"1","result":{}})",
                        R"({"id":1.0,"result":{}})", kCodexInitOk, R"({"id":1,"result":{}})",
                        rate_limits_answer(R"({"rateLimits":{"primary":{"usedPercent":85.5}}})")}));
    auto r = run_codex_rate_limits_probe(s.io());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->rate_limits && r->rate_limits->primary);
    EXPECT_EQ(r->rate_limits->primary->used_percent, 85.5);
    // written() closes the write end to get an end of file, so it may only be called once the
    // exchange is over. The comparison is by text, which also pins the key order and the absence
    // of an id on the "initialized" notification.
    EXPECT_EQ(s.written(),
              lines({R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"ravelthorn","title":"Ravelthorn","version":"1.35.0"}}})",
                     R"({"method":"initialized"})", R"({"id":2,"method":"account/rateLimits/read","params":null})"}));
}

TEST(CodexProbe, ErrorsAndUnreadableAnswers) {
    struct Case {
        char const* name;
        std::string output;
        std::string error;  ///< empty: success with no bucket
    } const cases[] = {
        {"an initialize error, even null", lines({R"({"id":1,"error":null})"}), "Codex initialize failed: null"},
        {"a rate-limits error", lines({kCodexInitOk, R"({"id":2,"error":{"code":-32600,"message":"no account"}})"}),
         R"(Codex rate-limits read failed: {"code":-32600,"message":"no account"})"},
        {"a null result", lines({kCodexInitOk, R"({"id":2,"result":null})"}), ""},
        {"a balance given as a number",
         lines({kCodexInitOk, rate_limits_answer(R"({"rateLimits":{"credits":{"balance":5}}})")}),
         "Unrecognized Codex rate-limits payload: "},
        {"a fractional length", lines({kCodexInitOk, rate_limits_answer(R"({"rateLimits":{"primary":{"windowDurationMins":300.5}}})")}),
         "Unrecognized Codex rate-limits payload: "},
        {"a negative length", lines({kCodexInitOk, rate_limits_answer(R"({"rateLimits":{"primary":{"windowDurationMins":-1}}})")}),
         "Unrecognized Codex rate-limits payload: "},
        {"a null bucket in the map", lines({kCodexInitOk, rate_limits_answer(R"({"rateLimitsByLimitId":{"a":null}})")}),
         "Unrecognized Codex rate-limits payload: "},
        {"closed during initialize", lines({R"({"method":"x"})"}), "Codex app-server closed its stream during initialize"},
        {"closed before the answer", lines({kCodexInitOk}),
         "Codex app-server closed its stream before answering the rate-limits request"},
        {"not UTF-8", "\xff\n", "Failed reading Codex probe output: stream did not contain valid UTF-8"},
    };
    // A null error still counts as an error because the key is present, whereas a null result is a
    // success without buckets. The payload rows compare just the fixed start of the message, so
    // what follows the colon may vary.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIo s(c.output);
        auto r = run_codex_rate_limits_probe(s.io());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(snapshots_from_codex(*r, 1).empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

TEST(CodexProbe, AStringIdNeverAnswersInitialize) {
    // The write end stays open, so the exchange cannot finish with the closed-stream error. It has
    // to wait until the 200 ms limit, which shows that the string id was not accepted.
    ScriptedIo s(lines({R"({"id":"1","result":{}})"}), /*closed=*/false, std::chrono::milliseconds(200));
    auto r = run_codex_rate_limits_probe(s.io());
    ASSERT_FALSE(r);
    EXPECT_TRUE(s.io().timed_out());
}

// The reset time carries half a second, so a mapping that rounded it would be noticed.
CodexRateLimitWindow window(std::optional<double> used, std::optional<std::uint64_t> minutes = std::nullopt) {
    return CodexRateLimitWindow{used, minutes, 1700000000.5};
}

TEST(CodexProbe, BucketsBecomeWindows) {
    CodexRateLimitSnapshot bucket;
    // A blank limit id counts as absent, so the scope comes from the caller's " team ", trimmed to
    // "team".
    bucket.limit_id = "  ";
    bucket.limit_name = " Plus ";
    bucket.primary = window(85.5, 300);
    // A window without a used percent is still reported, with no percent and no warning.
    bucket.secondary = window(std::nullopt);
    bucket.plan_type = "plus";
    bucket.credits = CodexCreditsSnapshot{false, " 12.50 "};
    auto s = snapshots_from_codex_bucket(bucket, " team ", 9);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].scope_id, "team");
    EXPECT_EQ(s[0].window_type, "primary");
    EXPECT_EQ(s[0].window_label, "Plus");
    EXPECT_EQ(s[0].used_percent, 85.5);
    EXPECT_EQ(s[0].remaining_percent, 14.5);
    EXPECT_TRUE(s[0].warning);
    EXPECT_EQ(s[0].window_duration_mins, 300u);
    EXPECT_EQ(s[0].resets_at, 1700000000.5);
    EXPECT_EQ(s[1].window_type, "secondary");
    EXPECT_EQ(s[1].used_percent, std::nullopt);
    EXPECT_FALSE(s[1].warning);
    for (auto const& w : s) {
        EXPECT_EQ(w.credits_balance, " 12.50 ");  // passed on unchanged
        EXPECT_EQ(w.credits_unlimited, false);
        EXPECT_EQ(w.plan_type, "plus");
        EXPECT_EQ(w.updated_at, 9);
    }
    // With a blank id and no fallback scope, the window has no scope rather than an empty one.
    EXPECT_EQ(snapshots_from_codex_bucket(bucket, std::nullopt, 9)[0].scope_id, std::nullopt);

    struct Case {
        double used;
        double want_used;
        bool warning;
    } const percents[] = {{120, 100, true}, {-3, 0, false}, {80, 80, true}, {79.9, 79.9, false}};
    // Percentages are clamped before the rest is derived: 120 becomes 100 with 0 remaining, and -3
    // becomes 0 with 100 remaining. The warning starts at 80 itself, so 79.9 stays below it.
    for (auto const& c : percents) {
        CodexRateLimitSnapshot b;
        b.primary = window(c.used);
        auto w = snapshots_from_codex_bucket(b, std::nullopt, 1);
        EXPECT_EQ(w[0].used_percent, c.want_used) << c.used;
        EXPECT_EQ(w[0].remaining_percent, 100 - c.want_used) << c.used;
        EXPECT_EQ(w[0].warning, c.warning) << c.used;
    }
}

TEST(CodexProbe, TheMapOfBucketsComesInKeyOrderAndWinsOverTheSingleBucket) {
    // The answer lists zeta before alpha, yet alpha comes out first. Its own limitId "own" takes
    // precedence over its key, while zeta has none and is scoped by the key. The "single" bucket
    // adds no window, hence the count of two.
    ScriptedIo s(lines({kCodexInitOk, rate_limits_answer(
                                     R"({"rateLimits":{"limitId":"single","primary":{"usedPercent":1}},)"
                                     R"("rateLimitsByLimitId":{"zeta":{"secondary":{"usedPercent":2}},)"
                                     R"("alpha":{"limitId":"own","primary":{"usedPercent":3}}}})")}));
    auto r = run_codex_rate_limits_probe(s.io());
    ASSERT_TRUE(r) << r.error();
    auto w = snapshots_from_codex(*r, 1);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].scope_id, "own");
    EXPECT_EQ(w[0].used_percent, 3);
    EXPECT_EQ(w[1].scope_id, "zeta");
    EXPECT_EQ(w[1].window_type, "secondary");
}

}  // namespace
}  // namespace ravel::usage
