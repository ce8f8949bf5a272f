/*
 * Checks how sessions owned by orchestration are recognised and kept out of generic handling. The
 * fixture puts two fakes into the shared state, a live registry and a review gate registry, and a
 * test fills or poisons them before it calls a guard function. The verdict draws on a durable row,
 * the live registry and the review gates, and a poisoned registry can turn it into an error
 * instead of a yes or no. List filtering and refusal are then tested on top of that verdict.
 */
#include "session/orchestration_guard.h"

#include "close_fixture.h"
#include "orchestration/agent_session_registry.h"

namespace ravel::session::close_test {
namespace {

// A live orchestration registry that holds the ids given (normalised).
class LiveRegistry final : public OrchestrationAgentSessionRegistry {
public:
    std::set<std::string> held;
    bool poisoned = false;
    // The poison check comes first, so a broken registry reports an error even for an id it holds.
    // Otherwise the base class does the lookup; the kUpper case passes only if the id is
    // lowercased before the exact match in holds_session.
    std::expected<bool, std::string> is_orchestration_agent_session(std::string const& id) override {
        if (poisoned) return std::unexpected(std::string("Orchestration session registry is unavailable"));
        return OrchestrationAgentSessionRegistry::is_orchestration_agent_session(id);
    }
    bool holds_session(std::string const& id) override { return held.contains(id); }
};

// Review gates bound to exact ids.
class Gates final : public ReviewGateEventRegistry {
public:
    std::set<std::string> bound;
    bool poisoned = false;
    bool publish(std::string const&, Json) override { return false; }
    std::expected<bool, std::string> is_active(std::string const& id) override {
        if (poisoned) return std::unexpected(std::string(kReviewEventRegistryUnavailable));
        return bound.contains(id);
    }
};

struct GuardTest : CloseFixture {
    std::shared_ptr<LiveRegistry> registry = std::make_shared<LiveRegistry>();
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    void SetUp() override {
        CloseFixture::SetUp();
        state->orchestration_agent_sessions = registry;
        state->review_gate_sinks = gates;
    }
};

std::string const kLower = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
std::string const kUpper = "9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D";

TEST_F(GuardTest, TheThreeSourcesDecideInTheirOrder) {
    own_by_orchestration("durable");
    registry->held.insert(kLower);
    gates->bound.insert("gated");
    gates->bound.insert("  ");

    struct Case {
        char const* name;
        std::string id;
        bool registry_poisoned;
        bool gates_poisoned;
        std::expected<bool, std::string> want;
    };
    // The rows isolate one source at a time. For kUpper, held contains just the lower-case form;
    // for "not-a-uuid" the live registry is poisoned, so the answer false proves that it was not
    // asked.
    Case const cases[] = {
        {"durable row wins over broken registries", "durable", true, true, true},
        {"live registry normalises the id", kUpper, false, false, true},
        {"a review gate matches the exact id", "gated", false, false, true},
        {"blank id looked up only by the gates", "  ", false, false, true},
        {"generic session", "plain", false, false, false},
        {"a broken gate registry fails even a live session", kLower, false, true,
         std::unexpected(std::string("Review event registry is unavailable"))},
        {"a broken live registry fails the check", kLower, true, false,
         std::unexpected(std::string("Orchestration session registry is unavailable"))},
        {"a non-UUID id skips the live registry", "not-a-uuid", true, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        registry->poisoned = c.registry_poisoned;
        gates->poisoned = c.gates_poisoned;
        EXPECT_EQ(is_orchestration_managed_session(*state, c.id), c.want);
    }
}

TEST_F(GuardTest, GenericListsDropWorkersAndOwnedSessionsInOrder) {
    std::vector<PersistedSession> rows(4);
    rows[0].id = "a";
    rows[1].id = "worker";
    rows[1].team_role = "worker";
    rows[2].id = "gated";
    rows[3].id = "b";
    gates->bound.insert("gated");
    // "worker" goes because of its role and "gated" because of its bound gate, which leaves "a"
    // and "b" in their given order.
    auto kept = retain_generic_sessions(*state, rows);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].id, "a");
    EXPECT_EQ((*kept)[1].id, "b");

    gates->poisoned = true;
    std::vector<PersistedSession> only_worker(1);
    only_worker[0].id = "w";
    only_worker[0].team_role = "worker";
    EXPECT_TRUE(retain_generic_sessions(*state, only_worker));  // never asked for a worker
    // Here "a" needs a lookup while the gates are poisoned, so the whole call fails rather than
    // returning a shortened list.
    auto failed = retain_generic_sessions(*state, rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Review event registry is unavailable");
}

TEST_F(GuardTest, TheRefusalCarriesTheActionWord) {
    gates->bound.insert("gated");
    // The third argument is set into a fixed sentence as it stands, which is why the expected text
    // has "through the generic" twice.
    auto refused = reject_orchestration_owned_session(*state, "gated", "finalized through the generic Merge Queue");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "An orchestration-owned session cannot be finalized through the generic Merge Queue through the generic "
              "session lifecycle; manage or cancel its orchestration run instead");
    EXPECT_TRUE(reject_orchestration_owned_session(*state, "plain", "closed"));
}

}  // namespace
}  // namespace ravel::session::close_test
