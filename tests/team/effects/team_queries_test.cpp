// Reading a Team: the combined state with its refreshes, the turn ledger,
// the economic benchmark samples (recorded and listed), and the credit
// balance of account-usage events.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "json/json.h"
#include "storage/team_metrics.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_queries.h"
#include "team/effects/team_services.h"

namespace ravel::team_effects::test {
namespace {

struct TeamQueries : TeamEffectsFixture {};

// Builds the keyed form of a benchmark input with fourteen of its fifteen fields; creditsSpent is
// left out because that key may be absent. Tests copy the result and damage one field at a time,
// so the rest must stay valid here or a refusal would no longer point at the damaged field.
Json benchmark_input(std::string const& fingerprint, std::uint32_t multiplier) {
    return Json{{"cohortId", "c1"},
                {"workloadFingerprint", fingerprint},
                {"committedDiffFingerprint", "diff"},
                {"multiplier", multiplier},
                {"workloadShape", "parallel"},
                {"acceptedCriteria", 3},
                {"totalCriteria", 4},
                {"elapsedMs", 60000},
                {"modelTurns", 9},
                {"knownTokens", 1200},
                {"unknownUsageTurns", 0},
                {"duplicateFullSuites", 0},
                {"verificationRuns", 2},
                {"verificationCacheHits", 1}};
}

TEST_F(TeamQueries, StateIsNullUnlessLiveAndRefreshesAStoredRunFirst) {
    // An unknown run is not an error: the outer result succeeds and holds an empty value. Callers
    // have to check both layers, which is why the later cases test `live && *live` before reading
    // the JSON.
    auto none = team_state(db(), *teams, "nowhere");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    store_run();
    // Stored but not live: the economics cannot be refreshed, the
    // observability figures already were.
    auto stored_only = team_state(db(), *teams, "run");
    ASSERT_FALSE(stored_only);
    EXPECT_EQ(stored_only.error(), "Team run run has no live economic controller");

    go_live();
    // The turn goes into the ledger after go_live, so the 15 known tokens expected below (10 input
    // + 5 output) can only come from team_state reading the ledger again during the call, not from
    // figures taken when the run went live.
    sql("INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, member_role, task_id, "
        "assignment_generation, turn_kind, model, effort, mode, rework, status, input_tokens, output_tokens, "
        "cancellation_epoch, started_at) VALUES ('t1', 'run', 'w1', 'p', 'worker', 'A', 1, 'assignment', 'm', 'e', "
        "'fast', 0, 'completed', 10, 5, 0, 1)");
    auto live = team_state(db(), *teams, "run");
    ASSERT_TRUE(live && *live) << (live ? "" : live.error());
    EXPECT_EQ((**live)["runtime"]["observability"]["knownTokens"], 15);
    EXPECT_EQ((**live)["runId"], "run");

    // Live without a stored row: the snapshot as it is.
    go_live("ephemeral");
    auto ephemeral = team_state(db(), *teams, "ephemeral");
    ASSERT_TRUE(ephemeral && *ephemeral);
}

TEST_F(TeamQueries, TurnsOfAStoredRunOnly) {
    // Unlike team_state, which answers an unknown run with an empty value, team_turns refuses it.
    // A stored run without turns is a success with an empty list, so the two situations stay
    // distinguishable.
    EXPECT_EQ(refusal(team_turns(db(), "nowhere")), "Unknown Team run nowhere");
    store_run();
    auto empty = team_turns(db(), "run");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
}

TEST(TeamBenchmarkInput, ReadsByKeyOrByPosition) {
    auto by_key = read_economic_benchmark_input(benchmark_input("wf", 3));
    ASSERT_TRUE(by_key) << by_key.error();
    // An absent creditsSpent key reads as no value rather than as zero credits.
    EXPECT_FALSE(by_key->credits_spent);
    EXPECT_EQ(by_key->workload_shape, storage::WorkloadShape::Parallel);

    // The positional form follows the field order of the struct. The counts run from 1 to 9 so
    // that a shifted field shows up: 5 is the fourth element (multiplier), 9 the fourteenth (cache
    // hits) and 1.5 the last (credits).
    Json positional = Json::array({"c1", "wf", "diff", 5, "serial", 1, 2, 3, 4, 5, 6, 7, 8, 9, 1.5});
    auto by_position = read_economic_benchmark_input(positional);
    ASSERT_TRUE(by_position) << by_position.error();
    EXPECT_EQ(by_position->multiplier, 5u);
    EXPECT_EQ(by_position->verification_cache_hits, 9u);
    EXPECT_EQ(by_position->credits_spent, 1.5);

    struct Case {
        std::string name;
        Json value;
        std::string error;
    };
    Json missing = benchmark_input("wf", 3);
    missing.erase("cohortId");
    Json fraction = benchmark_input("wf", 3);
    fraction["elapsedMs"] = 1.5;
    Json shape = benchmark_input("wf", 3);
    shape["workloadShape"] = "wide";
    Json credits = benchmark_input("wf", 3);
    credits["creditsSpent"] = "3";
    // Dropping the last element removes the credits, which the keyed form may omit. By position
    // all fifteen elements are required, so 14 is refused as too short and 16 as too long.
    Json short_array = positional;
    short_array.erase(short_array.size() - 1);
    Json long_array = positional;
    long_array.push_back(0);
    Case const cases[] = {
        {"missing", missing, "missing field `cohortId`"},
        {"short", short_array, "invalid length 14, expected struct TeamEconomicBenchmarkInput with 15 elements"},
        {"long", long_array, "invalid length 16, expected fewer elements in array"},
    };
    for (auto const& c : cases) {
        auto read = read_economic_benchmark_input(c.value);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.error) << c.name;
    }
    // These three have every required key but a value of the wrong kind: 1.5 for a whole number of
    // milliseconds, a workload shape outside the known names, and credits given as text. Only the
    // refusal is checked, not its wording.
    for (auto const& bad : {fraction, shape, credits}) EXPECT_FALSE(read_economic_benchmark_input(bad)) << bad.dump();
    Json unknown = benchmark_input("wf", 3);
    unknown["note"] = "ignored";
    EXPECT_TRUE(read_economic_benchmark_input(unknown));
}

TEST_F(TeamQueries, BenchmarksAreRecordedValidatedAndListedByTheExactFingerprint) {
    // A fingerprint of blanks counts as empty and is refused, yet a fingerprint with content is
    // not trimmed before matching: " wf" further down is accepted and finds nothing, although "wf"
    // has a sample.
    EXPECT_EQ(refusal(list_economic_benchmarks(db(), "  ")), "Team benchmark workload fingerprint cannot be empty");
    auto input = read_economic_benchmark_input(benchmark_input("wf", 3));
    ASSERT_TRUE(input);
    auto const sample = economic_benchmark_sample(*input, 1234);
    EXPECT_TRUE(sample.id.starts_with("teb-"));
    // The prefix takes 4 characters, which leaves 36 for the generated part of the id. The
    // creation time is the one passed in, so the caller controls the clock.
    EXPECT_EQ(sample.id.size(), 40u);
    EXPECT_EQ(sample.created_at, 1234);

    // The returned JSON describes the stored sample: its id is compared with the listed row below,
    // so the id must not be generated a second time between storing and answering.
    auto recorded = record_economic_benchmark_inner(app, db(), *teams, *input);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ((*recorded)["cohortId"], "c1");
    EXPECT_TRUE(shell->events("team:state").empty());  // no live run of that workload
    auto listed = list_economic_benchmarks(db(), "wf");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], (*recorded)["id"]);
    EXPECT_EQ(list_economic_benchmarks(db(), " wf")->size(), 0u);

    // The multiplier is changed on the struct, past the JSON reader, so the refusal has to come
    // from the storage step, as its "Database error" prefix shows. The list still has one sample
    // afterwards: a refused sample leaves no row behind.
    auto invalid = *input;
    invalid.multiplier = 2;
    EXPECT_EQ(refusal(record_economic_benchmark_inner(app, db(), *teams, invalid)),
              "Database error: Invalid Team economic benchmark sample");
    EXPECT_EQ(list_economic_benchmarks(db(), "wf")->size(), 1u);
}

TEST_F(TeamQueries, RecordingRefreshesEveryLiveRunOfTheSameWorkload) {
    for (auto run : {"r1", "r2", "r3"}) {
        store_run(run);
        go_live(run);
    }
    // The match is made on the fingerprint held in the live runtime, so it is set there through
    // with_run. r3 is live and stored as well but does not get "wf", which makes it the control
    // case.
    for (auto run : {"r1", "r2"})
        teams->with_run(run, [](team::RunRuntime& r) { r.control.economics.workload_fingerprint = "wf"; });
    auto input = read_economic_benchmark_input(benchmark_input("wf", 1));
    ASSERT_TRUE(input);
    ASSERT_TRUE(record_economic_benchmark_inner(app, db(), *teams, *input));
    std::vector<std::string> announced;
    for (auto const& e : shell->events("team:state")) announced.push_back(e.payload["runId"].get<std::string>());
    // Comparing the whole list checks three things at once: r1 and r2 are each announced exactly
    // once, they come in this order, and r3 is not announced.
    EXPECT_EQ(announced, (std::vector<std::string>{"r1", "r2"}));
}

// No value means that no amount could be read, which is kept apart from a real balance of 0.0. A
// negative amount is refused as well, both as text and as a number.
TEST(TeamCreditBalance, ReadsProviderAmounts) {
    struct Case {
        Json event;
        std::optional<double> want;
    };
    // Text may have outer blanks, a leading dollar or pound sign and commas, but the commas must
    // form proper groups: "12,345,678" reads as 12345678, while "1,23" has a short last group and
    // "1234,567" a first group of four digits. A decimal point needs digits on both sides.
    // Exponents are refused in text, though the JSON number 1e3 is fine. The pound literal is
    // split in two because the hex escape would otherwise swallow the 7. When credits_balance is
    // present but null, it still wins over creditsBalance, so the 7 is not used.
    Case const cases[] = {
        {Json{{"credits_balance", 12.5}}, 12.5},
        {Json{{"creditsBalance", "$1,234.50"}}, 1234.5},
        {Json{{"credits_balance", "0"}}, 0.0},
        {Json{{"credits_balance", "0012"}}, 12.0},
        {Json{{"credits_balance", " \xC2\xA3" "7.25 "}}, 7.25},
        {Json{{"credits_balance", "\xE2\x82\xAC 5"}}, std::nullopt},
        {Json{{"credits_balance", "1,23"}}, std::nullopt},
        {Json{{"credits_balance", "1234,567"}}, std::nullopt},
        {Json{{"credits_balance", "12,345,678"}}, 12345678.0},
        {Json{{"credits_balance", "12."}}, std::nullopt},
        {Json{{"credits_balance", ".5"}}, std::nullopt},
        {Json{{"credits_balance", "1.2.3"}}, std::nullopt},
        {Json{{"credits_balance", "-5"}}, std::nullopt},
        {Json{{"credits_balance", "1e3"}}, std::nullopt},
        {Json{{"credits_balance", "$"}}, std::nullopt},
        {Json{{"credits_balance", -1}}, std::nullopt},
        {Json{{"credits_balance", 1e3}}, 1000.0},
        {Json{{"credits_balance", nullptr}, {"creditsBalance", 7}}, std::nullopt},
        {Json{{"creditsBalance", 7}}, 7.0},
        {Json{{"other", 1}}, std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(provider_credit_balance(c.event), c.want) << c.event.dump();
    // Negative zero compares equal to 0.0, so the table above could not tell them apart. The sign
    // bit is checked to make sure the balance cannot be displayed as "-0".
    auto const zero = provider_credit_balance(Json{{"credits_balance", -0.0}});
    ASSERT_TRUE(zero);
    EXPECT_FALSE(std::signbit(*zero));
}

}  // namespace
}  // namespace ravel::team_effects::test
