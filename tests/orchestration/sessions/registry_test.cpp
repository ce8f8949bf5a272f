/*
 * Drives a LiveOrchestrationAgentSessionRegistry in process, checking which owner and purpose may
 * act on a session at each stage of its life, mostly by comparing exact error texts. An agent
 * session moves from reservation to a spawn claim, publication, frozen policy configuration and
 * one armed turn, and may then be cancelled or settled. The handle returned by a reservation
 * shares state with the registry: the tests mark stages on the handle and watch registry calls
 * change their answers, or the reverse. Two tests use real threads, for competing spawn claims and
 * for waking waiters. The first tests cover the input rules for session ids and owners.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "json/json.h"
#include "orchestration/managed_session_owner_json.h"
#include "orchestration/managed_turn_capture.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/registry.h"

namespace ravel::orchestration_sessions {
namespace {

// Both ids are in the lower-case, unpadded form that normalisation yields, so they can be compared
// directly with results and error texts.
constexpr std::string_view kId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kOther = "1f0e0d0c-0b0a-4908-8706-050403020100";
using P = OrchestrationManagedSessionPurpose;

// Success maps to an empty string, so one EXPECT_EQ can check either outcome without calling
// error() on an expected that holds a value, which is undefined behaviour.
std::string error_of(std::expected<void, std::string> const& r) { return r ? "" : r.error(); }
template <class T>
std::string error_of(std::expected<T, std::string> const& r) {
    return r ? "" : r.error();
}

TEST(ManagedSessionNormalForms, SessionIdsAndOwners) {
    // Surrounding blanks are trimmed and hex digits lowered, so differently typed forms of one
    // UUID lead to the same session.
    EXPECT_EQ(*normalized_session_id("  0F0E0D0C-0B0A-4908-8706-050403020100 "), kId);
    EXPECT_EQ(normalized_session_id(" \t").error(), "Orchestration sessionId cannot be empty");
    EXPECT_EQ(normalized_session_id("nope").error(), "Orchestration sessionId must be a valid UUID");
    struct Case {
        OrchestrationAgentSessionOwner owner;
        std::string error;
    };
    // The rows also fix the order of checks: runId, then stepId, then attempt. {" ", "s", 0}
    // breaks two rules but reports only the blank runId, and {"r", "", 0} reports stepId before
    // the zero attempt.
    for (auto const& c : std::vector<Case>{{{" r ", " s ", 1}, ""},
                                           {{" ", "s", 0}, "Orchestration session runId cannot be empty"},
                                           {{"r", "", 0}, "Orchestration session stepId cannot be empty"},
                                           {{"r", "s", 0}, "Orchestration session attempt must be positive"},
                                           {{"r", "s", -3}, "Orchestration session attempt must be positive"}})
        EXPECT_EQ(error_of(normalized_owner(c.owner)), c.error);
    EXPECT_EQ(*normalized_owner({" r ", " s ", 2}), (OrchestrationAgentSessionOwner{"r", "s", 2}));
}

TEST(ManagedSessionNormalForms, OwnerReadsObjectAndArrayAlike) {
    using R = json::Reader<OrchestrationAgentSessionOwner>;
    // In object form the key order is free and unknown keys such as "extra" are ignored.
    auto object = R::read(Json::parse(R"({"attempt": 2, "stepId": "s", "runId": "r", "extra": true})"));
    // In array form position decides the field: runId, stepId, attempt. That is why the
    // two-element array below is refused.
    auto array = R::read(Json::parse(R"(["r", "s", 2])"));
    ASSERT_TRUE(object) << object.error();
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*object, *array);
    EXPECT_EQ(R::read(Json::parse(R"({"runId": "r", "stepId": "s"})")).error(), "missing field `attempt`");
    // A number written with a fraction is refused for attempt even when its value is whole.
    EXPECT_FALSE(R::read(Json::parse(R"({"runId": "r", "stepId": "s", "attempt": 2.0})")));
    EXPECT_FALSE(R::read(Json::parse(R"(["r", "s"])")));
    // Zero passes the reader; normalisation refuses it.
    EXPECT_TRUE(R::read(Json::parse(R"(["r", "s", 0])")));
}

// GoogleTest builds a new fixture object for each test, so reservations made in one test can't
// clash with those of another.
class Registry : public ::testing::Test {
protected:
    LiveOrchestrationAgentSessionRegistry registry;
    OrchestrationAgentSessionOwner owner{"run", "step", 1};
    // Reserves with an empty validation callback and returns the handle. ASSERT macros need a
    // function returning void, so a failure is recorded with EXPECT and yields a null handle,
    // while the test carries on. The error text is read only when the check fails.
    Handle reserve(std::string_view id = kId, P purpose = P::AgentTurn) {
        auto r = registry.reserve_generation_with_validation(id, owner, purpose, {});
        EXPECT_TRUE(r) << r.error();
        return r ? r->second : nullptr;
    }
};

TEST_F(Registry, ReservationReplaysAndRefusesOtherOwners) {
    // The padded, upper-case id must land on the same generation as kId in the next call.
    Handle first = reserve(" 0F0E0D0C-0B0A-4908-8706-050403020100");
    auto again = registry.reserve_generation_with_validation(kId, owner, P::AgentTurn, {});
    ASSERT_TRUE(again);
    // The first member of the pair tells a replay from a new reservation; the second is then the
    // very handle handed out before.
    EXPECT_TRUE(again->first);
    EXPECT_EQ(again->second, first);
    std::string const different = "Session " + std::string(kId) + " already has a different orchestration owner";
    // Attempt is part of ownership: run/step/2 can't take over a session held by run/step/1.
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kId, {"run", "step", 2}, P::AgentTurn, {})), different);
    // Purpose is bound as firmly as the owner. The same run/step/1 asking for another purpose gets
    // the same refusal.
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kId, owner, P::WorkspaceMaterialization, {})),
              different);
    // The rule also holds in the other direction: kOther is free, but one attempt may hold only
    // one active session per purpose.
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kOther, owner, P::AgentTurn, {})),
              "Orchestration attempt run/step/1 already owns active session " + std::string(kId) +
                  " for purpose AgentTurn");
    // A refused validation leaves nothing behind and settles the new state.
    auto refused = registry.reserve_generation_with_validation(kOther, owner, P::PrivateReview,
                                                               [] { return std::unexpected(std::string("store said no")); });
    // This request reuses run/step/1 under PrivateReview, a purpose it does not yet hold, so it
    // gets past the per-purpose check and reaches the callback.
    EXPECT_EQ(error_of(refused), "store said no");
    EXPECT_FALSE(registry.holds_session(std::string(kOther)));
    // A settled generation is gone; a new reservation is a new state.
    registry.settle(std::string(kId));
    // The test's handle stays usable after the registry has let the generation go, so late holders
    // can still see that it ended.
    EXPECT_TRUE(first->settled());
    Handle second = reserve();
    EXPECT_NE(second, first);
    // Retirement compares the handle as well as the id. Without that, a late holder of the first
    // generation could end its successor.
    EXPECT_FALSE(registry.retire_if_same(std::string(kId), first));
    EXPECT_TRUE(registry.holds_session(std::string(kId)));
    EXPECT_TRUE(registry.retire_if_same(std::string(kId), second));
    EXPECT_TRUE(second->settled());
}

TEST_F(Registry, LiveOwnerChecksAndTheOneAttestedTurn) {
    std::string const id(kId), other(kOther);
    // With no reservation at all the answer differs from the one for a wrong owner.
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, owner)), "Session " + id + " is not owned by the orchestrator");
    Handle turn = reserve();
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, {"run", "step", 2})),
              "Session " + id + " is owned by a different orchestration attempt");
    // Step names are compared with case, unlike session ids: "Step" is not "step".
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, {"run", "Step", 1})),
              "Session " + id + " is owned by a different orchestration attempt");
    // Nothing may act for a reservation before its agent is published.
    for (auto const& [name, error] : std::vector<std::pair<std::string, std::string>>{
             {"teardown", error_of(registry.live_owner_teardown(id, owner))},
             {"close", error_of(registry.owner_teardown_for_close(id, owner))},
             {"validate", error_of(registry.validate_live_owner(id, owner))},
             {"configure", error_of(registry.mark_frozen_policy_configured(id, owner))},
             {"arm", error_of(registry.begin_attested_turn(id, owner))},
             {"snapshot", error_of(registry.managed_claude_policy_snapshot(id))}})
        EXPECT_NE(error, "") << name;
    // From here on, refusals come from purpose, policy or cancellation, no longer from the missing
    // agent.
    turn->mark_published();

    OrchestrationAgentSessionOwner review_owner{"run", "review", 1};
    // A different step and purpose let this session exist beside the first one in the same run.
    ASSERT_TRUE(registry.reserve_generation_with_validation(other, review_owner, P::PrivateReview, {}));
    registry.current(other).value()->mark_published();
    // Publication alone is not enough: a private review session refuses owner teardown and turn
    // validation even for its rightful owner.
    EXPECT_EQ(error_of(registry.live_owner_teardown(other, review_owner)),
              "Session " + other + " is a private review capability and requires backend cleanup");
    EXPECT_EQ(error_of(registry.validate_live_owner(other, review_owner)),
              "Session " + other + " is a private review capability, not an agent-turn session");
    EXPECT_EQ(error_of(registry.validate_configured_owner(other, review_owner)),
              "Session " + other + " cannot bind a writer turn from a private review capability");

    // Arming needs publication first and configuration second; this session has only the first.
    EXPECT_EQ(error_of(registry.begin_attested_turn(id, owner)),
              "Session " + id + " cannot dispatch before its frozen provider policy is configured");
    EXPECT_EQ(error_of(registry.validate_configured_owner(id, owner)),
              "Session " + id + " has not completed its frozen provider configuration");
    // A failed dispatch before the turn is armed records nothing.
    ASSERT_TRUE(registry.fail_attested_turn_dispatch(id, owner, "early"));
    // The early failure call returns success yet leaves no terminal result, so the turn can still
    // be configured and armed below.
    EXPECT_FALSE(turn->with_capture([](auto& c) { return c.terminal().has_value(); }));
    ASSERT_TRUE(registry.mark_frozen_policy_configured(id, owner));
    EXPECT_TRUE(registry.validate_configured_owner(id, owner));
    EXPECT_TRUE(registry.begin_attested_turn(id, owner));
    // Arming works once per generation; a repeat by the same owner is an error, not a replay.
    EXPECT_EQ(error_of(registry.begin_attested_turn(id, owner)),
              "Session " + id + " already dispatched its managed orchestration turn");

    turn->mark_cancelled();
    // Cancellation splits the two teardown paths: the ordinary one now refuses, while the close
    // path still accepts the owner, so a session being cancelled can still be closed.
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, owner)),
              "Session " + id + " orchestration cancellation is in progress");
    EXPECT_TRUE(registry.owner_teardown_for_close(id, owner));
    EXPECT_EQ(error_of(registry.validate_live_owner(id, owner)), "Session " + id + " is not a live orchestration session");
    EXPECT_EQ(error_of(registry.mark_frozen_policy_configured(id, owner)),
              "Session " + id + " cannot publish its frozen provider policy");
    // A dispatch that fails while teardown is under way ends the turn cancelled.
    ASSERT_TRUE(registry.fail_attested_turn_dispatch(id, owner, "pipe closed"));
    // The turn was armed and then cancelled, so the same call that recorded nothing earlier now
    // stores a terminal result, with the reason appended to the cancellation text.
    EXPECT_EQ(turn->with_capture([](auto& c) { return c.terminal()->outcome; }), ManagedTurnOutcome::Cancelled);
    EXPECT_EQ(turn->with_capture([](auto& c) { return *c.terminal()->error; }),
              "Managed agent prompt dispatch was cancelled by orchestration teardown: pipe closed");
    // The run id is trimmed before matching. Both sessions are listed, including the cancelled
    // one.
    auto listed = registry.entries_for_run(" run ");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // kId was reserved first and also sorts before kOther, so index 0 fits either ordering.
    EXPECT_EQ((*listed)[0].first, id);
    EXPECT_EQ(error_of(registry.entries_for_run(" ")), "Orchestration session runId cannot be empty");
}

TEST_F(Registry, AWorkspaceMaterializationIsTornDownButNeverArmed) {
    std::string const id(kId);
    reserve(kId, P::WorkspaceMaterialization)->mark_published();
    // Teardown by the owner succeeds here, where a PrivateReview session was refused.
    EXPECT_TRUE(registry.live_owner_teardown(id, owner));
    EXPECT_EQ(error_of(registry.begin_attested_turn(id, owner)),
              "Session " + id + " cannot arm writer attestation from a private review capability");
    EXPECT_EQ(error_of(registry.mark_frozen_policy_configured(id, owner)),
              "Session " + id + " cannot publish writer policy from a private review capability");
    // No spawn was claimed either, yet the error speaks of the capability: purpose is checked
    // before the active spawn.
    EXPECT_EQ(error_of(registry.record_managed_claude_policy_attestation(id, std::nullopt)),
              "Session " + id + " cannot attest Claude policy for a non-writer capability");
    EXPECT_EQ(error_of(registry.fail_managed_claude_policy_rejection(id, "x")),
              "Session " + id + " cannot fail a writer turn from a private review capability");
}

TEST_F(Registry, TheOneSpawnClaim) {
    std::string const id(kId);
    EXPECT_EQ(error_of(registry.claim_for_spawn(id, owner)),
              "Session " + id + " has no orchestration ownership reservation");
    Handle turn = reserve();
    // Each thread writes its own preallocated slot, so the vector needs no lock. A slot starts as
    // a success holding an empty optional, so one left unwritten would count as granted.
    std::vector<std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string>> results(8);
    {
        std::vector<std::thread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = registry.claim_for_spawn(id, owner); });
        // Joining makes the writes visible before the results are counted.
        for (auto& t : threads) t.join();
    }
    int granted = 0;
    for (auto const& r : results) {
        if (r) {
            ++granted;
        } else {
            EXPECT_EQ(r.error(), "Session " + id + " orchestration spawn is already claimed");
        }
    }
    EXPECT_EQ(granted, 1);
    // Blocks on the handle until the generation is cancelled. If dropping the claim did not cancel
    // it, the join below would hang.
    std::thread waiter([&] { turn->wait_for_cancellation(); });
    // Dropping the unpublished claim revokes the generation.
    results.clear();
    waiter.join();
    EXPECT_TRUE(turn->cancelled());
    // A revoked reservation does not become claimable again, and its error differs from that of a
    // claim still held.
    EXPECT_EQ(error_of(registry.claim_for_spawn(id, owner)),
              "Session " + id + " orchestration spawn reservation was revoked");
}

TEST_F(Registry, ClaudePolicyIsAttestedOnceWithinTheActiveSpawn) {
    std::string const id(kId);
    Handle turn = reserve();
    std::string const outside = "Session " + id + " cannot publish Claude policy outside its active spawn";
    EXPECT_EQ(error_of(registry.record_managed_claude_policy_attestation(id, std::nullopt)), outside);
    // The claim is moved out of the expected and the optional into a local. Left in the temporary,
    // it would be dropped unpublished at the end of the statement and revoke the generation.
    auto claim = std::move(**registry.claim_for_spawn(id, owner));
    // A claim without publication is still too early for a policy snapshot.
    EXPECT_EQ(error_of(registry.managed_claude_policy_snapshot(id)),
              "Session " + id + " has no live managed Claude policy capability");
    turn->mark_published();
    claim.disarm();
    EXPECT_EQ(error_of(registry.require_managed_claude_policy_attested(id)), "Managed Claude policy attestation is pending");

    std::string const contradiction = "Session " + id + " emitted contradictory Claude policy attestations";
    std::string const long_reason(20'000, 'r');
    // A null report means the policy was accepted, a string gives the rejection reason.
    // second_error is the answer to the second report, and required is what the gate says after
    // both.
    struct Case {
        std::optional<std::string> first, second;
        std::string second_error;
        std::string required;
    };
    // An identical repeat is accepted, a differing one is an error, and the first report stands.
    // With "mode" then "model", the second call fails and the gate still names "mode".
    std::vector<Case> const cases = {
        {std::nullopt, std::nullopt, "", ""},
        {std::nullopt, std::string("mode"), contradiction, ""},
        {std::string("mode"), std::string("mode"), "", "Managed Claude policy attestation was rejected: mode"},
        {std::string("mode"), std::string("model"), contradiction, "Managed Claude policy attestation was rejected: mode"},
        {std::string("mode"), std::nullopt, contradiction, "Managed Claude policy attestation was rejected: mode"},
        // Cut to 16,384 characters both times, so the same long reason agrees.
        {long_reason, long_reason, "",
         "Managed Claude policy attestation was rejected: " + long_reason.substr(0, 16'384)},
    };
    for (auto const& c : cases) {
        // The verdict sticks to its generation, so each row needs a registry of its own.
        LiveOrchestrationAgentSessionRegistry fresh;
        auto state = fresh.reserve_generation_with_validation(kId, owner, P::AgentTurn, {})->second;
        auto held = std::move(**fresh.claim_for_spawn(id, owner));
        state->mark_published();
        held.disarm();
        ASSERT_TRUE(fresh.record_managed_claude_policy_attestation(id, c.first));
        EXPECT_EQ(error_of(fresh.record_managed_claude_policy_attestation(id, c.second)), c.second_error);
        EXPECT_EQ(error_of(fresh.require_managed_claude_policy_attested(id)), c.required);
    }

    // A rejection before the turn was dispatched revokes the session and
    // wakes a waiting authorization, which then finds no live capability.
    std::promise<void> waiting;
    auto woke = std::async(std::launch::async, [&] {
        waiting.set_value();
        return turn->wait_for_policy_attestation(std::chrono::steady_clock::now() + std::chrono::seconds(30)).kind;
    });
    // This only shows that the task has started; it may not be blocked in the wait yet. The
    // expected result is the same either way.
    waiting.get_future().wait();
    auto failed = registry.fail_managed_claude_policy_rejection(id, "mode is default");
    ASSERT_TRUE(failed);
    // False means that no turn was ended: none had been armed on this session.
    EXPECT_FALSE(*failed);
    // The cases above ran on other registries, so this generation never got a report, and revoking
    // it does not record one.
    EXPECT_EQ(woke.get(), ManagedClaudePolicyAttestation::Kind::Pending);
    EXPECT_EQ(error_of(registry.require_managed_claude_policy_attested(id)),
              "Session " + id + " has no live managed Claude policy capability");
    EXPECT_EQ(error_of(registry.record_managed_claude_policy_attestation(id, std::nullopt)), outside);
}

TEST_F(Registry, APolicyRejectionDuringTheTurnFailsItOnce) {
    std::string const id(kId);
    Handle turn = reserve();
    auto claim = std::move(**registry.claim_for_spawn(id, owner));
    turn->mark_published();
    claim.disarm();
    ASSERT_TRUE(registry.mark_frozen_policy_configured(id, owner));
    ASSERT_TRUE(registry.begin_attested_turn(id, owner));
    // True means that this call ended the armed turn. The comparison also fails if the expected
    // holds an error.
    EXPECT_EQ(registry.fail_managed_claude_policy_rejection(id, "mode is default"), true);
    EXPECT_EQ(turn->with_capture([](auto& c) { return *c.terminal()->error; }),
              "Managed Claude policy attestation failed mid-turn: mode is default");
    // The turn already has its terminal result, so a repeat succeeds but reports false.
    EXPECT_EQ(registry.fail_managed_claude_policy_rejection(id, "again"), false);
    // The rejection cancels the generation as well as failing its turn.
    EXPECT_TRUE(turn->cancelled());
}

}  // namespace
}  // namespace ravel::orchestration_sessions
