/*
 * Checks how a free-form model reply becomes a bounded report. parse_and_sanitize strips what
 * surrounds the JSON object and reads it; on failure it returns a fallback that carries the
 * clamped reply as narrative, otherwise it trims texts, limits numbers and lists and maps
 * categories to known words. clamp_str and coerce_enum are also tested directly.
 */
#include "run_modes/voz_report.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel::run_modes {
namespace {

// n counts copies, not bytes: 600 copies of a two-byte character make 1200 bytes.
std::string repeat(std::string const& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(VozReportTest, RepliesThatCannotBeReadBecomeTheFallbackReport) {
    // One bad value discards the whole report, not just its field. Numbers must be plain
    // non-negative integers, so 7e1 is refused although it equals 70; repeated keys, an explicit
    // null and an array at the root are refused too. With two objects, or stray braces in the
    // prose, no attempt is made to pick out the valid part.
    char const* const unreadable[] = {
        "",
        "no json here",
        "```json {\"headline\":\"same line\"}",
        R"({"headline":"a"} {"headline":"b"})",
        R"(I think {braces} matter: {"headline":"x"})",
        R"({"confidence":-5})",
        R"({"confidence":72.5})",
        R"({"confidence":7e1})",
        R"({"confidence":"70"})",
        R"({"headline":null})",
        R"({"phaseAssessment":{"momentum":"steady","momentum":"blocked"}})",
        R"({"watchItems":[1]})",
        R"(["headline"])",
    };
    for (char const* reply : unreadable) {
        auto report = parse_and_sanitize(reply);
        EXPECT_EQ(report.headline, kUnparsedReportHeadline) << reply;
        EXPECT_EQ(report.narrative, clamp_str(reply, 600)) << reply;
        EXPECT_EQ(report.phase_assessment.momentum, "unknown");
        EXPECT_EQ(report.schema_version, 1u);
        EXPECT_EQ(report.quality_assessment.trajectory, "unknown");
    }
    // Trimming comes first: of 702 characters 700 remain, then 600 are kept and the ellipsis is
    // added.
    std::string long_reply = "  " + repeat("x", 700);
    EXPECT_EQ(parse_and_sanitize(long_reply).narrative, repeat("x", 600) + "\u2026");
}

TEST(VozReportTest, FencesAndProseAroundTheObjectAreDropped) {
    // The fence is dropped when it has a line of its own; sharing a line with the object, it made
    // the reply unreadable above.
    char const* const readable[] = {
        "```json\n{\"headline\":\"H\"}\n```",
        "Here it is:\n{\"headline\":\"H\"}\nHope this helps.",
        "  {\"headline\":\"  H  \", \"extra\": {\"deep\": [1, null]}}  ",
    };
    for (char const* reply : readable) EXPECT_EQ(parse_and_sanitize(reply).headline, "H") << reply;
}

TEST(VozReportTest, AnEmptyObjectIsAWellFormedReportWrittenWithEveryKey) {
    // Missing keys take defaults, whereas a null headline is unreadable. Comparing text also pins
    // the key order.
    auto report = parse_and_sanitize("{}");
    EXPECT_EQ(dump_json(json::write(report)),
              R"({"schemaVersion":1,"headline":"","narrative":"","phaseAssessment":{"currentFocus":"",)"
              R"("momentum":"unknown","momentumRationale":""},"collaborationHealth":{"score":0,"trend":"unknown",)"
              R"("summary":"","frictionPoints":[]},"qualityAssessment":{"score":0,"trajectory":"unknown",)"
              R"("strengths":[],"risks":[]},"repairAnalysis":{"summary":"","rootCausePatterns":[],)"
              R"("mentorEffectiveness":"unknown","mentorEffectivenessRationale":""},"improvementAnalysis":)"
              R"({"summary":"","delivered":[],"preventedIssues":[]},"decisions":[],"recommendations":[],)"
              R"("watchItems":[],"confidence":0})");
}

TEST(VozReportTest, SanitisingBoundsScoresCategoriesTextsAndLists) {
    Json reply = {
        {"schemaVersion", 7},
        {"headline", repeat("h", 101)},
        {"narrative", repeat("\u00e9", 600)},
        {"confidence", 250},
        {"phaseAssessment", {{"momentum", "  Steady "}}},
        {"collaborationHealth", {{"score", 400}, {"trend", "slow"}, {"frictionPoints", {"a", "   ", "b"}}}},
        {"qualityAssessment", {{"trajectory", "REGRESSING"}}},
        {"decisions", {{{"title", "keep"}, {"outcome", "tie"}}, {{"title", " "}, {"outcome", "mentor"}}}},
        {"recommendations", {{{"priority", "urgent"}, {"action", "do it"}, {"audience", "team"}}}},
    };
    // Eight risks, with the second one blank. Blanks go before the limit of six applies, so r0 and
    // r2 to r6 stay and r7 is cut; limiting first would leave only five.
    Json risks = Json::array();
    for (int i = 0; i < 8; ++i)
        risks.push_back({{"severity", i == 0 ? "critical" : "HIGH"}, {"description", i == 1 ? "  " : "r" + std::to_string(i)}});
    reply["qualityAssessment"]["risks"] = risks;

    auto r = parse_and_sanitize(dump_json(reply));
    EXPECT_EQ(r.schema_version, 1u);
    EXPECT_EQ(r.headline, repeat("h", 100) + "\u2026");
    EXPECT_EQ(r.narrative, repeat("\u00e9", 600));
    // Too large a number is lowered to 100, while a negative one makes the reply unreadable.
    EXPECT_EQ(r.confidence, 100u);
    EXPECT_EQ(r.phase_assessment.momentum, "steady");
    EXPECT_EQ(r.collaboration_health.score, 100u);
    EXPECT_EQ(r.collaboration_health.trend, "unknown");
    EXPECT_EQ(r.collaboration_health.friction_points, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.quality_assessment.trajectory, "regressing");
    std::vector<std::string> kept;
    for (auto const& risk : r.quality_assessment.risks) kept.push_back(risk.description);
    EXPECT_EQ(kept, (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r6"}));
    // The word used for an unrecognised value depends on the field: low for severity, medium for
    // priority, user for audience, unknown for the others here.
    EXPECT_EQ(r.quality_assessment.risks[0].severity, "low");
    EXPECT_EQ(r.quality_assessment.risks[1].severity, "high");
    ASSERT_EQ(r.decisions.size(), 1u);
    EXPECT_EQ(r.decisions[0].outcome, "unknown");
    EXPECT_EQ(r.recommendations[0].priority, "medium");
    EXPECT_EQ(r.recommendations[0].audience, "user");
}

TEST(VozReportTest, ClampCountsCharactersAndIsStable) {
    EXPECT_EQ(clamp_str("  abc  ", 3), "abc");
    // The cut is not trimmed again, so the space before the ellipsis stays.
    EXPECT_EQ(clamp_str("ab cd", 3), "ab \u2026");
    // The first result has four characters, yet clamping it to three again must not change it.
    EXPECT_EQ(clamp_str(clamp_str("abcdef", 3), 3), "abc\u2026" "");
    EXPECT_EQ(clamp_str("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
    EXPECT_EQ(coerce_enum("", {"a"}, "d"), "d");
    EXPECT_EQ(coerce_enum("\u00a0A\u2003", {"a"}, "d"), "a");
    EXPECT_EQ(coerce_enum("H\u0130GH", {"high"}, "low"), "low");
}

}  // namespace
}  // namespace ravel::run_modes
