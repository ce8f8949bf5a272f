/*
 * Checks how a task plan is reduced to a workload fingerprint and shape, and how benchmark rows
 * for that workload decide how far work may fan out. Small builders supply a consistent baseline,
 * and the tests then alter a few values to reach each verdict. Data runs from a profile and its
 * rows through evaluate_economic_gate(), whose result enforce_live_five_x_retention() can later
 * downgrade. The last test pins the JSON text of the records, member order included.
 */
#include "team/team_economics.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel::team {
namespace {

using Tasks = std::vector<std::pair<EconomicTaskDescriptor, bool>>;

// B comes first although it depends on A, so the input is in neither id nor wave order. Each wave
// holds a single task, which is what makes the shape serial.
Tasks two_tasks() {
    return {{{"B", "Build", "goal", {"src/**", "lib"}, {"A"}, 1}, false},
            {{"A", "Api", "", {"api/**"}, {}, 0}, true}};
}

TEST(WorkloadProfileTest, FingerprintIgnoresOrderAndBlanks) {
    auto const base = workload_profile(two_tasks());
    ASSERT_TRUE(base.fingerprint.has_value());
    EXPECT_EQ(base.fingerprint->size(), 7u + 64u);
    EXPECT_TRUE(base.fingerprint->starts_with("sha256:"));
    EXPECT_EQ(base.task_count, 2u);
    EXPECT_EQ(base.done_count, 1u);
    EXPECT_EQ(base.shape, WorkloadShape::Serial);

    Tasks same = {{{" A ", "Api ", " ", {"api/**", "api/**"}, {}, 0}, false},
                  {{"B", "Build", "goal ", {"src/** ", "lib"}, {"A"}, 1}, false}};
    EXPECT_EQ(workload_profile(same).fingerprint, base.fingerprint);

    auto changed = [&](auto edit) {
        Tasks t = two_tasks();
        edit(t);
        return workload_profile(t).fingerprint != base.fingerprint;
    };
    EXPECT_TRUE(changed([](Tasks& t) { t[0].first.title = "Other"; }));
    EXPECT_TRUE(changed([](Tasks& t) { t[0].first.wave_index = 2; }));
    EXPECT_TRUE(changed([](Tasks& t) { t[1].first.goal = "g"; }));
    EXPECT_TRUE(changed([](Tasks& t) {
        t[1].first.files.clear();
        t[1].first.dependencies = {"api/**"};
    }));

    Tasks parallel = two_tasks();
    // B still depends on A, but both are now in wave 0, and that turns the shape to parallel: the
    // wave index decides, not the dependency list.
    parallel[0].first.wave_index = 0;
    EXPECT_EQ(workload_profile(parallel).shape, WorkloadShape::Parallel);
    auto empty = workload_profile({});
    EXPECT_FALSE(empty.fingerprint.has_value());
    EXPECT_EQ(empty.shape, WorkloadShape::Unknown);
}

TEST(WorkloadProfileTest, ShapeReader) {
    EXPECT_EQ(read_workload_shape(Json("serial")).value(), WorkloadShape::Serial);
    // A shape may also come as an object with one member, where the key names the shape. Two
    // members are refused below although both keys are known shapes.
    EXPECT_EQ(read_workload_shape(Json{{"parallel", nullptr}}).value(), WorkloadShape::Parallel);
    EXPECT_FALSE(read_workload_shape(Json(3)).has_value());
    EXPECT_FALSE(read_workload_shape(Json{{"serial", 1}, {"parallel", 2}}).has_value());
    EXPECT_FALSE(read_workload_shape(Json("wide")).has_value());
}

EconomicBenchmarkSample sample(std::uint32_t multiplier, std::uint64_t accepted, std::uint64_t elapsed_ms,
                               std::optional<double> credits, std::string cohort = "c1", std::int64_t created = 100) {
    EconomicBenchmarkSample s;
    // The id has to be built before cohort is moved from, since the string's content is
    // unspecified afterwards.
    s.id = cohort + "-" + std::to_string(multiplier);
    s.cohort_id = std::move(cohort);
    s.workload_fingerprint = "sha256:w";
    s.committed_diff_fingerprint = "sha256:d";
    s.multiplier = multiplier;
    s.workload_shape = WorkloadShape::Parallel;
    s.accepted_criteria = accepted;
    s.total_criteria = 10;
    s.elapsed_ms = elapsed_ms;
    s.model_turns = 10;
    s.known_tokens = 1000 * multiplier;
    s.credits_spent = credits;
    s.created_at = created;
    return s;
}

WorkloadProfile profile(WorkloadShape shape = WorkloadShape::Parallel) {
    return {"sha256:w", 3, 0, shape};
}

// 3x at 2.0 criteria/min, 5x at 2.5 criteria/min.
std::vector<EconomicBenchmarkSample> cohort(double credits3, double credits5) {
    return {sample(1, 10, 600'000, 8.0), sample(3, 10, 300'000, credits3), sample(5, 10, 240'000, credits5)};
}

// A parallel plan compares 5x with 3x: going from 2.0 to 2.5 criteria a minute is +25.0%, which is
// promoted when credits rise by 10.0% (10 to 11) and rejected when they rise by 40.0% (10 to 14),
// where usage outgrows the speedup. A serial plan compares usage with 1x instead and stays at 2x
// in these cases, as more workers cannot shorten its critical path.
TEST(EconomicGateTest, Verdicts) {
    struct Case {
        std::string name;
        std::uint32_t requested;
        WorkloadProfile profile;
        std::vector<EconomicBenchmarkSample> samples;
        EconomicEvidenceState state;
        // The multiplier the evidence allows, kept within the requested one: a promoted cohort
        // still gives 1 when 1 was requested, while a request for 5 without promotion gives 3, or
        // 2 on a serial plan.
        std::uint32_t max;
        std::string reason;
    };
    auto nine_of_ten = cohort(10, 11);
    nine_of_ten[2].accepted_criteria = 9;
    auto zero = cohort(10, 11);
    // Leaves the 1x row with a rate of 0. The row is incomplete too, yet the expected reason is
    // undefined productivity and not the one nine_of_ten gets.
    zero[0].accepted_criteria = 0;
    // The 5x credits of 11.2 are 12.0% above the 10.0 of 1x, within the 15% limit. Against the
    // 11.0 of 3x they would be about 1.8%, so the expected text proves which row is the base.
    auto serial12 = std::vector<EconomicBenchmarkSample>{sample(1, 10, 600'000, 10.0), sample(3, 10, 300'000, 11.0),
                                                         sample(5, 10, 240'000, 11.2)};
    for (auto& s : serial12) s.workload_shape = WorkloadShape::Serial;
    auto serial20 = serial12;
    serial20[2].credits_spent = 12.0;
    auto slower = cohort(10, 11);
    // 400'000 ms is 6.67 minutes, so 5x drops to 1.5 criteria a minute against 2.0 for 3x, or
    // -25.0%.
    slower[2].elapsed_ms = 400'000;
    auto no_credit3 = cohort(10, 11);
    // One missing credit value is enough to switch units: 5x still has its credits, but both rows
    // are now compared by known tokens, 5000 against 3000, or +66.7%.
    no_credit3[1].credits_spent.reset();
    Case const cases[] = {
        {"no plan", 5, {}, {}, EconomicEvidenceState::NoPlan, 3,
         "waiting for a Team plan before evaluating economic fan-out"},
        {"no samples", 5, profile(), {}, EconomicEvidenceState::AwaitingBenchmark, 3,
         "5x locked: waiting for one comparable 1x/3x/5x benchmark cohort"},
        {"no samples, serial", 5, profile(WorkloadShape::Serial), {}, EconomicEvidenceState::SerialGuard, 2,
         "serial DAG: one worker is sufficient; 5x cannot shorten its critical path"},
        {"odd multipliers", 5, profile(), {sample(1, 10, 1, 1.0), sample(2, 10, 1, 1.0), sample(4, 10, 1, 1.0)},
         EconomicEvidenceState::AwaitingBenchmark, 3, "5x locked: waiting for one comparable 1x/3x/5x benchmark cohort"},
        {"incomplete acceptance", 5, profile(), nine_of_ten, EconomicEvidenceState::InvalidBenchmark, 3,
         "5x locked: benchmark rows are incomplete, contain unknown usage/duplicates, or produced different committed "
         "diffs"},
        {"undefined productivity", 5, profile(), zero, EconomicEvidenceState::InvalidBenchmark, 3,
         "5x locked: benchmark productivity is undefined"},
        {"promoted", 5, profile(), cohort(10, 11), EconomicEvidenceState::Promoted, 5,
         "5x promoted: +25.0% accepted criteria/min versus 3x, versus +10.0% provider_credits"},
        {"promoted but requested 1", 1, profile(), cohort(10, 11), EconomicEvidenceState::Promoted, 1,
         "5x promoted: +25.0% accepted criteria/min versus 3x, versus +10.0% provider_credits"},
        {"rejected", 5, profile(), cohort(10, 14), EconomicEvidenceState::Rejected, 3,
         "5x rejected: +25.0% accepted criteria/min versus 3x, versus +40.0% provider_credits"},
        {"slower 5x", 5, profile(), slower, EconomicEvidenceState::Rejected, 3,
         "5x rejected: -25.0% accepted criteria/min versus 3x, versus +10.0% provider_credits"},
        {"known tokens", 5, profile(), no_credit3, EconomicEvidenceState::Rejected, 3,
         "5x rejected: +25.0% accepted criteria/min versus 3x, versus +66.7% known_tokens"},
        {"serial within budget", 5, profile(WorkloadShape::Serial), serial12, EconomicEvidenceState::SerialGuard, 2,
         "serial DAG held at 2x; measured 5x usage overhead is 12.0% (limit 15%)"},
        {"serial over budget", 5, profile(WorkloadShape::Serial), serial20, EconomicEvidenceState::SerialGuard, 2,
         "serial DAG held at 2x; measured 5x usage overhead is 20.0% and exceeds the 15% limit"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = evaluate_economic_gate(c.requested, c.profile, c.samples);
        EXPECT_EQ(gate.evidence_state, c.state);
        EXPECT_EQ(gate.evidence_max_multiplier, c.max);
        EXPECT_EQ(gate.reason, c.reason);
    }
    auto serial = evaluate_economic_gate(5, profile(WorkloadShape::Serial), serial12);
    EXPECT_EQ(serial.serial_usage_within_budget, true);
    EXPECT_FALSE(serial.marginal_speedup_percent.has_value());
}

TEST(EconomicGateTest, CohortChoice) {
    std::vector<EconomicBenchmarkSample> samples;
    for (auto const& id : {"b", "a"}) {
        // The row ids stay those made for c1, so both cohorts hold the same three ids and
        // cohort_id alone tells them apart.
        for (auto s : cohort(10, 11)) {
            s.cohort_id = id;
            s.created_at = 500;
            samples.push_back(s);
        }
    }
    samples[5].accepted_criteria = 0;  // cohort "a" is broken, but "b" sorts last and wins the tie
    auto gate = evaluate_economic_gate(5, profile(), samples);
    EXPECT_EQ(gate.benchmark_cohort_id, "b");
    EXPECT_EQ(gate.evidence_state, EconomicEvidenceState::Promoted);
    samples.push_back(sample(1, 10, 600'000, 8.0, "a", 501));  // "a" is now the latest
    // Cohort a now has two 1x rows and a 5x row with nothing accepted, yet it is chosen: recency
    // picks the cohort before its quality is judged.
    EXPECT_EQ(evaluate_economic_gate(5, profile(), samples).benchmark_cohort_id, "a");
}

TEST(EconomicGateTest, LiveRetention) {
    auto promoted = evaluate_economic_gate(5, profile(), cohort(10, 11));
    ASSERT_EQ(promoted.evidence_state, EconomicEvidenceState::Promoted);
    auto slow = enforce_live_five_x_retention(promoted, 3, 120'000);
    EXPECT_EQ(slow.evidence_state, EconomicEvidenceState::Rejected);
    EXPECT_EQ(slow.evidence_max_multiplier, 3u);
    EXPECT_FALSE(slow.promotion_eligible);
    EXPECT_EQ(slow.reason,
              "5x downgraded: live acceptance throughput 1.50/min does not beat the comparable 3x baseline 2.00/min");
    // Nothing accepted after 2 minutes does not yet cost the promotion, although the live rate is
    // 0; after 5 minutes it does. The 5 criteria in 2 minutes below are 2.50 a minute and beat the
    // baseline of 2.00.
    EXPECT_EQ(enforce_live_five_x_retention(promoted, 0, 120'000).evidence_state, EconomicEvidenceState::Promoted);
    EXPECT_EQ(enforce_live_five_x_retention(promoted, 0, 300'000).evidence_state, EconomicEvidenceState::Rejected);
    EXPECT_EQ(enforce_live_five_x_retention(promoted, 5, 120'000).evidence_state, EconomicEvidenceState::Promoted);
}

TEST(EconomicRecords, SampleAndSnapshotJson) {
    auto s = sample(3, 10, 300'000, std::nullopt);
    Json const json = benchmark_sample_json(s);
    // An exact text comparison, so a renamed, added or reordered member fails here. Missing
    // credits are written as null, which keeps an unknown cost apart from a cost of 0.
    EXPECT_EQ(dump_json(json),
              R"({"id":"c1-3","cohortId":"c1","workloadFingerprint":"sha256:w","committedDiffFingerprint":"sha256:d",)"
              R"("multiplier":3,"workloadShape":"parallel","acceptedCriteria":10,"totalCriteria":10,"elapsedMs":300000,)"
              R"("modelTurns":10,"knownTokens":3000,"unknownUsageTurns":0,"duplicateFullSuites":0,"verificationRuns":0,)"
              R"("verificationCacheHits":0,"creditsSpent":null,"createdAt":100})");
    auto back = read_benchmark_sample(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->known_tokens, 3000u);
    std::string const eco = dump_json(economics_snapshot_json(initial_economics(3)));
    EXPECT_TRUE(eco.starts_with(R"({"acceptedCriteria":0,"totalCriteria":0,"elapsedMs":0,"criteriaPerMinute":null,)"));
    EXPECT_TRUE(eco.ends_with(R"("serialUsageWithinBudget":null,"oneX":null,"threeX":null,"fiveX":null})"));
}

}  // namespace
}  // namespace ravel::team
