#include <gtest/gtest.h>

#include <thread>

#include "json/json.h"
#include "orchestration/managed_session_owner_json.h"
#include "orchestration/managed_turn_capture.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/registry.h"

namespace ravel::orchestration_sessions {
namespace {

constexpr std::string_view kId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kOther = "1f0e0d0c-0b0a-4908-8706-050403020100";
using P = OrchestrationManagedSessionPurpose;

std::string error_of(std::expected<void, std::string> const& r) { return r ? "" : r.error(); }
template <class T>
std::string error_of(std::expected<T, std::string> const& r) {
    return r ? "" : r.error();
}

TEST(ManagedSessionNormalForms, SessionIdsAndOwners) {
    EXPECT_EQ(*normalized_session_id("  0F0E0D0C-0B0A-4908-8706-050403020100 "), kId);
    EXPECT_EQ(normalized_session_id(" \t").error(), "Orchestration sessionId cannot be empty");
    EXPECT_EQ(normalized_session_id("nope").error(), "Orchestration sessionId must be a valid UUID");
    struct Case {
        OrchestrationAgentSessionOwner owner;
        std::string error;
    };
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
    auto object = R::read(Json::parse(R"({"attempt": 2, "stepId": "s", "runId": "r", "extra": true})"));
    auto array = R::read(Json::parse(R"(["r", "s", 2])"));
    ASSERT_TRUE(object) << object.error();
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*object, *array);
    EXPECT_EQ(R::read(Json::parse(R"({"runId": "r", "stepId": "s"})")).error(), "missing field `attempt`");
    EXPECT_FALSE(R::read(Json::parse(R"({"runId": "r", "stepId": "s", "attempt": 2.0})")));
    EXPECT_FALSE(R::read(Json::parse(R"(["r", "s"])")));
    // Zero passes the reader; normalisation refuses it.
    EXPECT_TRUE(R::read(Json::parse(R"(["r", "s", 0])")));
}

class Registry : public ::testing::Test {
protected:
    LiveOrchestrationAgentSessionRegistry registry;
    OrchestrationAgentSessionOwner owner{"run", "step", 1};
    Handle reserve(std::string_view id = kId, P purpose = P::AgentTurn) {
        auto r = registry.reserve_generation_with_validation(id, owner, purpose, {});
        EXPECT_TRUE(r) << r.error();
        return r ? r->second : nullptr;
    }
};

TEST_F(Registry, ReservationReplaysAndRefusesOtherOwners) {
    Handle first = reserve(" 0F0E0D0C-0B0A-4908-8706-050403020100");
    auto again = registry.reserve_generation_with_validation(kId, owner, P::AgentTurn, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->first);
    EXPECT_EQ(again->second, first);
    std::string const different = "Session " + std::string(kId) + " already has a different orchestration owner";
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kId, {"run", "step", 2}, P::AgentTurn, {})), different);
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kId, owner, P::WorkspaceMaterialization, {})),
              different);
    EXPECT_EQ(error_of(registry.reserve_generation_with_validation(kOther, owner, P::AgentTurn, {})),
              "Orchestration attempt run/step/1 already owns active session " + std::string(kId) +
                  " for purpose AgentTurn");
    // A refused validation leaves nothing behind and settles the new state.
    auto refused = registry.reserve_generation_with_validation(kOther, owner, P::PrivateReview,
                                                               [] { return std::unexpected(std::string("store said no")); });
    EXPECT_EQ(error_of(refused), "store said no");
    EXPECT_FALSE(registry.holds_session(std::string(kOther)));
    // A settled generation is gone; a new reservation is a new state.
    registry.settle(std::string(kId));
    EXPECT_TRUE(first->settled());
    Handle second = reserve();
    EXPECT_NE(second, first);
    EXPECT_FALSE(registry.retire_if_same(std::string(kId), first));
    EXPECT_TRUE(registry.holds_session(std::string(kId)));
    EXPECT_TRUE(registry.retire_if_same(std::string(kId), second));
    EXPECT_TRUE(second->settled());
}

TEST_F(Registry, LiveOwnerChecksAndTheOneAttestedTurn) {
    std::string const id(kId), other(kOther);
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, owner)), "Session " + id + " is not owned by the orchestrator");
    Handle turn = reserve();
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, {"run", "step", 2})),
              "Session " + id + " is owned by a different orchestration attempt");
    OrchestrationAgentSessionOwner review_owner{"run", "review", 1};
    ASSERT_TRUE(registry.reserve_generation_with_validation(other, review_owner, P::PrivateReview, {}));
    EXPECT_EQ(error_of(registry.live_owner_teardown(other, review_owner)),
              "Session " + other + " is a private review capability and requires backend cleanup");
    EXPECT_EQ(error_of(registry.validate_live_owner(other, review_owner)),
              "Session " + other + " is a private review capability, not an agent-turn session");

    EXPECT_EQ(error_of(registry.begin_attested_turn(id, owner)),
              "Session " + id + " cannot dispatch before its frozen provider policy is configured");
    ASSERT_TRUE(registry.mark_frozen_policy_configured(id, owner));
    EXPECT_TRUE(registry.begin_attested_turn(id, owner));
    EXPECT_EQ(error_of(registry.begin_attested_turn(id, owner)),
              "Session " + id + " already dispatched its managed orchestration turn");
    ASSERT_TRUE(registry.fail_attested_turn_dispatch(id, owner, "pipe closed"));
    EXPECT_EQ(turn->with_capture([](auto& c) { return *c.terminal()->error; }),
              "Managed agent prompt dispatch failed: pipe closed");

    turn->mark_cancelled();
    EXPECT_EQ(error_of(registry.live_owner_teardown(id, owner)),
              "Session " + id + " orchestration cancellation is in progress");
    EXPECT_TRUE(registry.owner_teardown_for_close(id, owner));
    EXPECT_EQ(error_of(registry.mark_frozen_policy_configured(id, owner)),
              "Session " + id + " cannot publish its frozen provider policy");
    auto listed = registry.entries_for_run(" run ");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].first, id);
    EXPECT_EQ(error_of(registry.entries_for_run(" ")), "Orchestration session runId cannot be empty");
}

TEST_F(Registry, PolicyAttestationAndSpawnClaim) {
    std::string const id(kId);
    Handle turn = reserve();
    EXPECT_EQ(error_of(registry.require_managed_claude_policy_attested(id)), "Managed Claude policy attestation is pending");
    ASSERT_TRUE(registry.record_managed_claude_policy_attestation(id, std::string("mode is default")));
    EXPECT_EQ(error_of(registry.require_managed_claude_policy_attested(id)),
              "Managed Claude policy attestation was rejected: mode is default");
    ASSERT_TRUE(registry.record_managed_claude_policy_attestation(id, std::nullopt));
    EXPECT_TRUE(registry.require_managed_claude_policy_attested(id));

    {
        auto claim = registry.claim_for_spawn(id, owner);
        ASSERT_TRUE(claim && *claim);
        EXPECT_FALSE(registry.claim_for_spawn(id, owner));  // exactly one spawn
        std::thread waiter([&] { turn->wait_for_cancellation(); });
        // Dropping an unpublished claim requests cancellation.
        claim->reset();
        waiter.join();
    }
    EXPECT_TRUE(turn->cancelled());
}

TEST(TurnCapture, FirstFailureWinsAndOutputJoinsNonEmptyMessages) {
    EXPECT_EQ(bounded_terminal_error(std::string(16384, 'a')).size(), 16384u);
    EXPECT_EQ(bounded_terminal_error(std::string(16385, 'a')).size(), 16384u);
    std::string wide;
    for (int i = 0; i < 16385; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(bounded_terminal_error(wide), wide.substr(0, 2 * 16384));

    OrchestrationAgentTurnCapture capture;
    capture.complete_message("A");
    capture.complete_message("");
    capture.append_delta("B");
    capture.complete_message();
    EXPECT_EQ(capture.output(), "A\nB");
    capture.append_delta(" ");
    EXPECT_EQ(capture.output(), "A\nB\n ");
    capture.mark_dispatched();
    capture.note_failure("first");
    capture.terminal_failure(ManagedTurnOutcome::Failed, "second");
    ASSERT_TRUE(capture.terminal());
    EXPECT_EQ(*capture.terminal()->error, "first");
    EXPECT_TRUE(capture.terminal()->unattested_usage);  // no usage was reported
    capture.terminal_failure(ManagedTurnOutcome::Cancelled, "third");
    EXPECT_EQ(capture.terminal()->outcome, ManagedTurnOutcome::Failed);

    OrchestrationAgentTurnCapture big;
    big.append_delta(std::string(kManagedTurnOutputLimit, 'x'));
    big.append_delta("y");
    EXPECT_EQ(big.first_failure(), std::string(kManagedOutputLimitFailure));
    big.mark_dispatched();
    big.record_usage({0.25, 10, 20});
    big.finish_terminal(ManagedTurnOutcome::Succeeded, std::nullopt);
    EXPECT_FALSE(big.terminal()->unattested_usage);
    EXPECT_EQ(big.terminal()->output.size(), kManagedTurnOutputLimit);
}

}  // namespace
}  // namespace ravel::orchestration_sessions
