// Orchestration-managed starts against a scripted registry: reservation,
// claim, publication, and the settlement of every start that does not get
// published.
#include <gtest/gtest.h>

#include "orchestration/agent_session_registry.h"
#include "start_fixture.h"

namespace ravel::test {
namespace {

/// A frozen node that only accepts its model.
class FrozenModel final : public FrozenAgentSessionRuntime {
public:
    explicit FrozenModel(std::string model) : model_(std::move(model)) {}
    std::expected<void, std::string> validate_spawn(FrozenSpawnRequest const& request) const override {
        // The requested model is optional, and an absent one never equals the frozen model, so it
        // is refused and shown as "none".
        if (request.model != model_)
            return std::unexpected("Orchestration session model " + request.model.value_or("none") +
                                   " differs from frozen model " + model_);
        return {};
    }

private:
    std::string model_;
};

/// A registry that serves one step attempt and records its settlements.
class ScriptedRegistry final : public OrchestrationAgentSessionRegistry {
public:
    // Answered by the first frozen runtime load, before a claim exists. It is separate from
    // claim_model so that a test can let a request pass there and fail at the claim.
    std::string frozen_model = "opus";
    std::string claim_model = "opus";  ///< the frozen model seen again at the claim
    // Makes claim_for_spawn mark the run cancelled while still granting the claim.
    bool cancel_before_publication = false;
    // The latest reservation, null until one is made. Keeping it here lets tests inspect its flags
    // after a failed start, which returns no session info.
    std::shared_ptr<OrchestrationAgentSessionState> reservation;
    std::vector<std::string> settled;
    std::vector<std::string> closed_cancelled;

    // Knows the latest reservation only; an earlier id is no longer held once a new one is
    // reserved.
    bool holds_session(std::string const& id) override { return reservation && reservation->session_id() == id; }
    std::expected<void, std::string> validate_create_session_orchestration_boundary(
        AppState&, std::string const&, std::optional<OrchestrationAgentSessionOwner> const&,
        std::optional<OrchestrationManagedSessionPurpose>) override {
        return {};
    }
    FrozenRuntimeResult load_frozen_agent_session_runtime_for_purpose(AppState&, OrchestrationAgentSessionOwner const&,
                                                                      OrchestrationManagedSessionPurpose) override {
        return std::make_shared<FrozenModel const>(frozen_model);
    }
    std::expected<std::shared_ptr<OrchestrationAgentSessionState>, std::string>
    reserve_managed_orchestration_session_inner(AppState&, OrchestrationAgentSessionOwner const&,
                                                std::string const& id, OrchestrationManagedSessionPurpose) override {
        // Replaces the previous reservation, so each start in a loop is judged on its own flags.
        reservation = std::make_shared<OrchestrationAgentSessionState>(id);
        return reservation;
    }
    std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string> claim_for_spawn(
        std::string const&, OrchestrationAgentSessionOwner const&) override {
        // Relies on the reservation having been made first. Since the claim is still handed out,
        // the start goes on to spawn its process and meets the cancellation only when it tries to
        // publish.
        if (cancel_before_publication) reservation->mark_cancelled();
        // The outer layer says that the lookup worked, the inner one that there is a claim; this
        // registry always grants one.
        return std::optional<OrchestrationAgentSessionSpawnClaim>(OrchestrationAgentSessionSpawnClaim(reservation));
    }
    FrozenRuntimeResult load_frozen_spawn_session_runtime(AppState&,
                                                          OrchestrationAgentSessionSpawnClaim const&) override {
        return std::make_shared<FrozenModel const>(claim_model);
    }
    std::expected<void, std::string> settle_failed_prepublication_spawn_for_spawn_inner(
        AppState&, std::string const& id, std::shared_ptr<OrchestrationAgentSessionState> const& r) override {
        // Compares the object, not its id, so a settlement that passes another reservation with an
        // equal id is refused and never reaches settled.
        if (r != reservation) return std::unexpected(std::string("not the exact reservation"));
        settled.push_back(id);
        return {};
    }
    std::expected<void, std::string> close_and_settle_cancelled_spawn_for_spawn_inner(
        AppState&, std::string const& id, OrchestrationAgentSessionSpawnClaim&) override {
        // Kept apart from settled, so a test can tell a cancelled spawn from a failed one.
        closed_cancelled.push_back(id);
        return {};
    }
};

struct ManagedStartTest : SessionStartFixture {
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();

    void SetUp() override {
        SessionStartFixture::SetUp();
        // Must follow the base SetUp, which provides the state. Starts made through this state now
        // use the scripted registry.
        state->orchestration_agent_sessions = registry;
    }
    session::CreateSessionRequest managed_request() {
        auto r = request("shared");
        r.orchestration_owner = OrchestrationAgentSessionOwner{"run", "step", 1};
        // Matches the default frozen_model and claim_model, so an unchanged request passes both
        // model checks.
        r.model = "opus";
        return r;
    }
};

TEST_F(ManagedStartTest, APublishedManagedSessionIsConnectedAndItsClaimConsumed) {
    auto info = start(managed_request());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status, SessionStatus::Connected);
    ASSERT_TRUE(registry->reservation);
    EXPECT_TRUE(registry->reservation->published());
    // The release flag marks a claim given back by an undo; a published start must leave it unset.
    EXPECT_FALSE(registry->reservation->claim_released());
    EXPECT_TRUE(registry->settled.empty());
    // The stored row has to agree with the status returned to the caller.
    EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = '" + info->id + "'"),
              (std::vector<std::string>{"connected"}));
}

TEST_F(ManagedStartTest, UnpublishedStartsAreUndoneAndTheirReservationSettled) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string error;
        bool settled;
    };
    // The cases build on one another: the second puts claim_model back to "opus" and the third
    // clears spawn_error. Reordering them, or adding one that does not undo its predecessor,
    // changes which error is seen. In the first case the request's "opus" passes the early check
    // and meets "haiku" only at the claim.
    Case const cases[] = {
        {"frozen runtime differs at the claim", [&] { registry->claim_model = "haiku"; },
         "Orchestration session model opus differs from frozen model haiku", true},
        {"spawn fails",
         [&] {
             registry->claim_model = "opus";
             agent->spawn_error = "no CLI";
         },
         agents::AgentError::spawn_failed("no CLI").message(), true},
        {"the agent ended before publication",
         [&] {
             agent->spawn_error.reset();
             agent->exits_at_once = true;
         },
         "The agent process exited while the session was starting; it was not published", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry is shared by all cases, so earlier ids must be dropped before the exact
        // comparison below.
        registry->settled.clear();
        c.arrange();
        auto r = managed_request();
        auto failed = start(r);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        ASSERT_TRUE(registry->reservation);
        // A failed start returns only an error, so the id it used is taken from the reservation.
        std::string const id = registry->reservation->session_id();
        EXPECT_EQ(registry->settled, c.settled ? std::vector<std::string>{id} : std::vector<std::string>{});
        EXPECT_FALSE(registry->reservation->published());
        // Every undo succeeded: the claim was given back.
        EXPECT_TRUE(registry->reservation->claim_released());
        // The undo has to reach all three places: the live sessions, the process handles and the
        // stored row.
        EXPECT_FALSE(live(id));
        EXPECT_FALSE(state->process_handles.lock()->contains(id));
        EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id = '" + id + "'").empty());
    }
}

TEST_F(ManagedStartTest, ARunCancelledBeforePublicationStopsTheProcessAndSettlesTheSpawn) {
    registry->cancel_before_publication = true;
    auto failed = start(managed_request());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Orchestration run was cancelled before the session could be published");
    std::string const id = registry->reservation->session_id();
    // The cancelled spawn is settled through its own call, with the id that was reserved.
    EXPECT_EQ(registry->closed_cancelled, std::vector<std::string>{id});
    // Exactly one shutdown shows that the process had been spawned and was then stopped once.
    EXPECT_EQ(agent->shutdowns.load(), 1);
    EXPECT_FALSE(state->process_handles.lock()->contains(id));
}

TEST_F(ManagedStartTest, OnlyTheTwoStartPurposesAreAccepted) {
    auto r = managed_request();
    r.orchestration_purpose = "private_review";
    auto refused = start(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown orchestration session purpose: private_review");
    // The purpose is checked before anything is reserved or spawned, so this refusal leaves
    // nothing to settle.
    EXPECT_FALSE(registry->reservation);
    EXPECT_TRUE(agent->spawned.empty());

    // The same request with an accepted purpose now starts, so the refusal left nothing behind
    // that blocks it.
    r.orchestration_purpose = "workspace_materialization";
    EXPECT_TRUE(start(r));
}

}  // namespace
}  // namespace ravel::test
