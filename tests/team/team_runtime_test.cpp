/*
 * Drives TeamRuntimeControl, which counts the lead, the workers and their native children against
 * one shared pool of turn slots and also gathers token and quota usage. Tests take slots by
 * admitting roots or marking children as started, give them back through the finishing calls, and
 * read the outcome from public fields or snapshot(). Limits and usage live in the same object, so
 * quota pressure can lower the parallelism. Usage times are passed in as milliseconds rather than
 * read from a clock.
 */
#include "team/team_runtime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"

namespace ravel::team {
namespace {

// create() gives an evidence limit of 3 for a request of 5, so the field is overwritten to let a
// test go beyond that. The smallest of the three numbers bounds the slots: 5, 5 and 3 leave room
// for 3.
TeamRuntimeControl control(std::uint64_t cap, std::uint64_t requested, std::uint64_t evidence) {
    auto c = TeamRuntimeControl::create("lead", cap, requested, true);
    c.evidence_limit = evidence;
    return c;
}

TEST(TeamRuntimeControl, CreationDefaults) {
    auto c = TeamRuntimeControl::create("lead", 5, 5, true);
    EXPECT_EQ(c.model_turn_cap, 5u);
    EXPECT_EQ(c.evidence_limit, 3u);
    EXPECT_EQ(c.recommended_multiplier, 2u);
    EXPECT_EQ(c.worker_parallelism_limit, 1u);
    EXPECT_EQ(c.adaptive_reason, "lazy start; waiting for ready DAG work");
    EXPECT_EQ(c.economics.evidence_max_multiplier, 3u);
    auto tiny = TeamRuntimeControl::create("lead", 0, 0, true);
    EXPECT_EQ(tiny.model_turn_cap, 1u);
    // The cap is raised from 0 to 1, and that one slot is the lead's, which leaves none for
    // workers.
    EXPECT_EQ(tiny.worker_parallelism_limit, 0u);
}

TEST(TeamRuntimeControl, AdmissionKeepsTheLeadReserve) {
    auto c = control(5, 5, 3);
    EXPECT_TRUE(c.try_admit_root("w1"));
    EXPECT_TRUE(c.try_admit_root("w2"));
    EXPECT_FALSE(c.try_admit_root("w1"));  // already active
    EXPECT_FALSE(c.can_admit_root("w3"));  // 2 < 3 - 1 is false
    EXPECT_TRUE(c.can_admit_root("lead"));
    EXPECT_TRUE(c.try_admit_root("lead"));
    EXPECT_FALSE(c.can_admit_root("w3"));  // 3 roots fill the limit
    c.mark_root_finished("w1");
    EXPECT_TRUE(c.can_admit_root("w3"));  // the lead works, so the reserve is not held

    auto cancelling = control(5, 5, 3);
    cancelling.cancellation = CancellationState::Requested;
    EXPECT_FALSE(cancelling.can_admit_root("lead"));
    // Cancellation closes admission, even for the lead, but a child start is still recorded. It
    // reports a child as running, and dropping it would make the occupancy too low.
    cancelling.mark_child_started("w1", "c1");
    EXPECT_EQ(cancelling.active_native_children.size(), 1u);

    // With a limit of 1 the lead's reserve is the whole pool, so a worker is refused even when
    // nothing runs.
    auto single = control(1, 5, 3);
    EXPECT_FALSE(single.can_admit_root("w1"));
    EXPECT_TRUE(single.can_admit_root("lead"));
}

TEST(TeamRuntimeControl, CapShrinksBackAsTurnsEnd) {
    auto c = control(8, 8, 8);
    for (auto id : {"lead", "w1", "w2", "w3"}) ASSERT_TRUE(c.try_admit_root(id));
    // Four roots are active when the cap is lowered to 2, so it stays at the occupancy of 4 and
    // follows it down: 4, 3, 2. The last finish leaves one root, but the cap stops at the
    // configured 2. The requested multiplier changes at once.
    c.configure_limits(2, 2);
    EXPECT_EQ(c.model_turn_cap, 4u);
    EXPECT_EQ(c.requested_multiplier, 2u);
    c.mark_root_finished("w3");
    EXPECT_EQ(c.model_turn_cap, 3u);
    c.mark_root_finished("w2");
    EXPECT_EQ(c.model_turn_cap, 2u);
    c.mark_root_finished("w1");
    EXPECT_EQ(c.model_turn_cap, 2u);

    auto zero = control(5, 5, 3);
    zero.configure_limits(0, 0);
    EXPECT_EQ(zero.model_turn_cap, 1u);
    EXPECT_EQ(zero.requested_multiplier, 1u);
    EXPECT_EQ(zero.evidence_limit, 1u);
    EXPECT_EQ(zero.worker_parallelism_limit, 0u);

    auto full = control(2, 2, 2);
    full.mark_child_started("w1", "a");
    full.mark_child_started("w1", "b");
    full.mark_child_started("w1", "c");  // ignored at full occupancy
    EXPECT_EQ(full.occupancy(), 2u);
    // The start of c was not recorded, so its finish must not free a slot that a or b holds.
    // Finishing the member then drops both children in one call.
    full.mark_child_finished("w1", "c");
    EXPECT_EQ(full.occupancy(), 2u);
    full.mark_member_finished("w1");
    EXPECT_EQ(full.occupancy(), 0u);
}

// Five slots less one for the lead allow 4 workers. Account use of 85.0% lowers that to 3 and
// 96.5% to 2, unless adaptive mode is off, where 96.5% still leaves 4. The recommendation adds the
// lead back, 4 + 1 = 5, but with no work it is 2 although the worker limit is 0.
TEST(TeamRuntimeControl, AdaptParallelism) {
    struct Case {
        std::string name;
        std::uint64_t evidence;
        std::optional<double> account;
        bool adaptive;
        std::uint64_t ready, busy, live;
        std::uint64_t limit, recommended;
        std::string reason;
    };
    Case const cases[] = {
        {"no work", 3, std::nullopt, true, 0, 0, 3, 0, 2, "no ready work; keep workers idle"},
        {"matched", 5, std::nullopt, true, 5, 2, 5, 4, 5, "parallelism matched ready DAG work"},
        {"hard pressure", 5, 96.5, true, 5, 2, 5, 2, 3, "quota pressure reduced new parallel work"},
        {"soft pressure", 5, 85.0, true, 5, 2, 5, 3, 4, "quota pressure reduced new parallel work"},
        {"pressure ignored", 5, 96.5, false, 5, 2, 5, 4, 5, "parallelism matched ready DAG work"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctl = control(5, 5, c.evidence);
        ctl.adaptive_enabled = c.adaptive;
        ctl.account_used_percent = c.account;
        EXPECT_EQ(ctl.adapt_parallelism(c.ready, c.busy, c.live), c.limit);
        EXPECT_EQ(ctl.recommended_multiplier, c.recommended);
        EXPECT_EQ(ctl.adaptive_reason, c.reason);
    }
    auto children = control(5, 5, 5);
    children.mark_child_started("w1", "c1");
    children.adapt_parallelism(3, 0, 3);
    EXPECT_EQ(children.adaptive_reason, "native children consume global model-turn slots");
}

TEST(TeamRuntimeControl, RestoreAndTurnIds) {
    auto c = control(3, 3, 3);
    // w1 is named twice and counts once, so the three roots fit the cap of 3.
    EXPECT_TRUE(c.restore_active_roots({"lead", "w1", "w2", "w1"}).has_value());
    EXPECT_EQ(c.active_roots.size(), 3u);
    // Three roots would fit by number, but the lead is not among them, so its reserved slot would
    // be taken. A refusal leaves the earlier set untouched.
    auto refused = c.restore_active_roots({"w1", "w2", "w3"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Recovered Team occupancy (3) exceeds global cap 3 or consumes the lead reserve");
    EXPECT_EQ(c.active_roots.size(), 3u);

    auto ids = control(5, 5, 5);
    ids.try_admit_root("lead");
    ids.try_admit_root("s2");
    ids.try_admit_root("s1");
    ids.mark_child_started("s1", "c9");
    // Roots and children come out as one list sorted by text, not by admission: s2 was admitted
    // before s1.
    EXPECT_EQ(ids.active_turn_ids(), (std::vector<std::string>{"lead", "native:s1:c9", "s1", "s2"}));
}

TEST(TeamRuntimeUsage, MaxMergeBurnAndForecast) {
    auto c = control(5, 5, 3);
    UsageObservation turn;
    turn.turn_completed = true;
    turn.turn_input = 1200;
    c.observe_usage("a-2", turn, 0);
    UsageObservation cumulative;
    cumulative.cumulative_input = 1000;
    // Turn figures and running totals cover the same tokens, so the larger wins and they are not
    // added: 1200 against 1000 stays 1200, then 1500 replaces it. A sum would count tokens twice.
    c.observe_usage("a-2", cumulative, 1);
    EXPECT_EQ(c.member_usage.at("a-2").input_tokens, 1200u);
    cumulative.cumulative_input = 1500;
    c.observe_usage("a-2", cumulative, 2);
    EXPECT_EQ(c.member_usage.at("a-2").input_tokens, 1500u);
    UsageObservation bare;
    bare.turn_completed = true;
    c.observe_usage("a-2", bare, 3);
    // A completed turn counts even without token figures, while the two cumulative reports in
    // between completed no turn and add nothing.
    EXPECT_EQ(c.member_usage.at("a-2").observed_turns, 2u);
    c.observe_member_runtime("b-1", std::string("gpt"), std::string(" "), std::nullopt);

    auto snap = c.snapshot();
    ASSERT_EQ(snap.usage.members.size(), 2u);
    EXPECT_EQ(snap.usage.members[0].session_id, "a-2");
    EXPECT_EQ(snap.usage.members[1].usage.model, "gpt");
    EXPECT_FALSE(snap.usage.members[1].usage.effort.has_value());

    auto burn = control(5, 5, 3);
    UsageObservation total;
    total.cumulative_input = 10'000;
    burn.observe_usage("m", total, 1'000'000);
    // A rate needs two samples. Going from 10'000 to 16'000 tokens in 60'000 ms then gives 6000 a
    // minute.
    EXPECT_FALSE(burn.snapshot().usage.burn_tokens_per_minute.has_value());
    total.cumulative_input = 16'000;
    burn.observe_usage("m", total, 1'060'000);
    EXPECT_DOUBLE_EQ(burn.snapshot().usage.burn_tokens_per_minute.value(), 6000.0);
    burn.observe_usage("m", total, 1'060'000 + 3'600'001);  // older samples leave the hour
    EXPECT_EQ(burn.usage_samples.size(), 1u);

    auto quota = control(5, 5, 3);
    quota.observe_account_window_usage("5h", 0, 30.0);
    quota.observe_account_window_usage("5h", 600'000, 40.0);
    // From 30.0 to 40.0 in 10 minutes is 1 point a minute, so the 60 points left up to 100 take 60
    // minutes.
    EXPECT_EQ(quota.snapshot().usage.forecast_minutes_to_limit, 60u);
    quota.observe_account_window_usage("weekly", 600'000, 130.0);
    EXPECT_EQ(quota.account_used_percent, 100.0);
    EXPECT_FALSE(quota.snapshot().usage.forecast_minutes_to_limit.has_value());
    // Neither value may open a window. NaN compares false with every number and would slip through
    // a plain clamp, and infinity would pass as 100.
    quota.observe_account_window_usage("x", 700'000, std::nan(""));
    quota.observe_account_window_usage("y", 700'000, INFINITY);
    EXPECT_EQ(quota.account_windows.size(), 2u);
}

TEST(TeamRuntimeUsage, SnapshotOfAFreshControl) {
    auto c = control(5, 5, 3);
    c.try_admit_root("lead");
    c.try_admit_root("w1");
    c.mark_child_started("w1", "k");
    auto snap = c.snapshot();
    EXPECT_EQ(snap.concurrency.occupied_slots, 3u);
    // Two roots and one child fill the limit of 3. Free slots are counted from that limit and not
    // from the cap of 5.
    EXPECT_EQ(snap.concurrency.available_slots, 0u);
    std::string const text = dump_json(runtime_snapshot_json(TeamRuntimeControl::create("l", 5, 5, true).snapshot()));
    EXPECT_TRUE(text.starts_with(R"({"phase":"planning","cancellation":"active","cancellationEpoch":0,"concurrency":)"))
        << text;
    EXPECT_NE(text.find(R"("burnTokensPerMinute":null,"forecastMinutesToLimit":null,"members":[]})"), std::string::npos);
    EXPECT_NE(text.find(R"("quotaPressure":false,"evidenceMaxMultiplier":3,"evidenceState":"no_plan")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("observability":{"totalTurns":0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("reworkPercent":null)"), std::string::npos);
}

TEST(TeamRuntimeUsage, ObservationFromEvents) {
    auto parsed = [](std::string_view text) { return parse_json(text).value(); };
    auto turn = usage_observation_from_event(parsed(
        R"({"type":"turn_complete","usage":{"input_tokens":12,"output_tokens":-3,"reasoning_output_tokens":1.5,)"
        R"("cache_read_input_tokens":"7","cumulative_input_tokens":40}})"));
    // A negative, fractional or quoted number is left unset without spoiling the event, so 12 and
    // 40 are still read.
    ASSERT_TRUE(turn.has_value());
    EXPECT_TRUE(turn->turn_completed);
    EXPECT_EQ(turn->turn_input, 12u);
    EXPECT_FALSE(turn->turn_output.has_value());
    EXPECT_FALSE(turn->turn_reasoning.has_value());
    EXPECT_FALSE(turn->turn_cache_read.has_value());
    EXPECT_EQ(turn->cumulative_input, 40u);
    // An empty usage object still makes an observation, while a missing one does not. A text_delta
    // gives none even with usage present.
    auto update = usage_observation_from_event(parsed(R"({"type":"usage_update","usage":{}})"));
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE(update->turn_completed);
    EXPECT_FALSE(usage_observation_from_event(parsed(R"({"type":"usage_update"})")).has_value());
    EXPECT_FALSE(usage_observation_from_event(parsed(R"({"type":"text_delta","usage":{}})")).has_value());
}

}  // namespace
}  // namespace ravel::team
