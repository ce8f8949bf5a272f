/*
 * Checks the steps that turn a run's stored config and event rows into material for the analyst:
 * agent labels, a text timeline, a per-turn series and counts by kind. All work on rows in memory.
 * Unreadable JSON in a row costs only the detail it would have supplied; the event still counts.
 */
#include "run_modes/voz_timeline.h"

#include <gtest/gtest.h>

namespace ravel::run_modes {
namespace {

VozEventRow ev(std::string kind, std::string payload = "{}", std::optional<std::string> diff = std::nullopt,
               std::int64_t ts = 1) {
    return {"id", "run", ts, std::move(kind), "primary", std::move(payload), std::move(diff)};
}

TEST(VozTimelineTest, AgentLabels) {
    struct Case {
        char const* config;
        char const* role;
        char const* label;
    };
    // A label is agentId, then a slash and the model if there is one. A missing agentId, or one
    // that is not a string, reads as unknown without hiding the model.
    Case const cases[] = {
        {R"({"primary":{"agentId":"codex","model":"gpt-5"}})", "primary", "codex/gpt-5"},
        {R"({"primary":{"agentId":"codex","model":""}})", "primary", "codex"},
        {R"({"voz":{"model":"opus"}})", "voz", "unknown/opus"},
        {R"({"voz":{"agentId":""}})", "voz", ""},
        {R"({"voz":{"agentId":7}})", "voz", "unknown"},
        {"null", "primary", "unknown"},
        {"[1]", "primary", "unknown"},
    };
    for (auto const& c : cases) EXPECT_EQ(agent_label(parse_run_config(c.config), c.role), c.label) << c.config;
    EXPECT_EQ(agent_label(parse_run_config("not json"), "primary"), "unknown");
}

TEST(VozTimelineTest, TimelineKeepsTheLastEightyWithTheirSummaries) {
    EXPECT_EQ(build_timeline({}), "");
    // Only an object with a string summary adds text after the role, and line breaks inside it are
    // kept.
    std::vector<VozEventRow> events{ev("turn", R"({"summary":"did a\nthing"})"), ev("concern", "not json"),
                                    ev("repair", R"({"summary":5})"), ev("dialogue", R"(["summary"])"),
                                    ev("drift", R"({"summary":""})")};
    EXPECT_EQ(build_timeline(events), "turn/primary: did a\nthing\nconcern/primary\nrepair/primary\n"
                                      "dialogue/primary\ndrift/primary");
    std::vector<VozEventRow> many;
    // k0 to k80 is one more than fits, so k0 is dropped; removing k80 below leaves exactly 80 and
    // k0 returns.
    for (int i = 0; i < 81; ++i) many.push_back(ev("k" + std::to_string(i)));
    auto timeline = build_timeline(many);
    EXPECT_TRUE(timeline.starts_with("k1/primary\n")) << timeline.substr(0, 20);
    many.pop_back();
    EXPECT_TRUE(build_timeline(many).starts_with("k0/"));
}

TEST(VozTimelineTest, SeriesCountsOnlyExactTurnsAndReadsOnlyWholeLineCounts) {
    // Kinds are compared exactly, so the capitalised one and the one with a trailing space yield
    // no point, and the row at time 13 becomes turn 2. Its -3 and 2.0 both read as 0.
    std::vector<VozEventRow> events{
        ev("turn", "{}", R"({"added":12,"removed":3})", 10),
        ev("Turn", "{}", R"({"added":1})", 11),
        ev("turn ", "{}", std::nullopt, 12),
        ev("agreement"),
        ev("turn", "{}", R"({"added":-3,"removed":2.0})", 13),
        ev("turn", "{}", "not json", 14),
        ev("turn", "{}", R"({"added":4294967297})", 15),
    };
    auto series = compute_series(events);
    ASSERT_EQ(series.size(), 4u);
    EXPECT_EQ(series[0].added, 12u);
    EXPECT_EQ(series[0].removed, 3u);
    EXPECT_EQ(series[1].turn, 2u);
    EXPECT_EQ(series[1].ts, 13);
    EXPECT_EQ(series[1].added + series[1].removed, 0u);
    EXPECT_EQ(series[2].added, 0u);
    // The count keeps its low 32 bits: 4294967297 - 4294967296 = 1.
    EXPECT_EQ(series[3].added, 1u);
    EXPECT_EQ(dump_json(json::write(series[0])),
              R"({"turn":1,"ts":10,"added":12,"removed":3,"stance":null,"costUsd":0.0})");

    EXPECT_EQ(dump_json(compute_aggregates(events)),
              R"({"turns":4,"agreements":1,"disagreements":0,"concerns":0,"repairs":0,"dialogueExchanges":0,)"
              R"("driftIncidents":0,"escalations":0})");
    // The plural agreements is not a known kind and is counted nowhere; the keys are written even
    // at zero.
    EXPECT_EQ(dump_json(compute_aggregates({ev("dialogue"), ev("drift"), ev("agreements"), ev("escalation")})),
              R"({"turns":0,"agreements":0,"disagreements":0,"concerns":0,"repairs":0,"dialogueExchanges":1,)"
              R"("driftIncidents":1,"escalations":1})");
}

}  // namespace
}  // namespace ravel::run_modes
