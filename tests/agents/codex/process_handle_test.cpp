// The Codex process handle's own operations against a live fake app-server:
// refusals, detached settings, liveness through the child slot and the
// registration it is backed by.
#include "agents/codex/codex_session_fixture.h"

#include <future>
#include <thread>

namespace ravel::agents::codex::session_test {
namespace {

// Each refusal has to be an error carrying the fixed prefix and its own text, and the handle must
// look afterwards as if nothing had been called.
TEST_F(CodexSessionFixture, TheHandleRefusesWhatCodexDoesNotOfferAndChangesNothing) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    struct Refusal {
        char const* name;
        AgentResult<void> result;
        char const* text;
    };
    // The four calls run while this array is being built, so all of them are over before the first
    // check.
    Refusal const refusals[] = {
        {"send_tool_result", h.send_tool_result("tu1", true),
         "send_tool_result (Codex uses server-initiated approvals — see approvals::build_response_for)"},
        {"apply_mode", h.apply_mode(SessionMode::Plan), "apply_mode (Codex uses orthogonal sandbox + approval policy)"},
        {"set_model", h.set_model("gpt-x"), "set_model (default impl — negotiated over the control channel)"},
        {"initialize_capabilities", h.initialize_capabilities(),
         "initialize_capabilities (default impl — control-request path instead)"},
    };
    for (auto const& r : refusals) {
        ASSERT_FALSE(r.result) << r.name;
        EXPECT_EQ(r.result.error().message(), std::string("Capability not supported by Codex: ") + r.text) << r.name;
    }
    EXPECT_FALSE(h.model());
    EXPECT_FALSE(h.detached_apply_mode(SessionMode::Plan));
    // Two levels are checked: preparing the message succeeds, but the value inside is empty, so
    // there is nothing for the caller to run and no turn is started.
    auto managed = h.prepare_detached_managed_user_message("hello");
    ASSERT_TRUE(managed);
    EXPECT_FALSE(*managed);
    EXPECT_TRUE(requests("turn/start").empty());
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, DetachedSettingsOutliveTheBorrowAndLivenessFollowsTheSlot) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    CodexSessionPolicy const first{CodexSandbox::DangerFullAccess, CodexApproval::Never, true};
    CodexSessionPolicy const second{CodexSandbox::ReadOnly, CodexApproval::Untrusted, false};
    ASSERT_TRUE(h.set_codex_policy(first));
    // Making a detached setting changes nothing yet. The policy is still the first one after this
    // line and becomes the second only when the returned callable is run.
    auto later = h.detached_set_codex_policy(second);
    auto multi = h.detached_set_codex_multi_agent(true);
    ASSERT_TRUE(later && multi);
    EXPECT_EQ(h.policy(), first);
    EXPECT_TRUE((*later)());
    EXPECT_TRUE((*multi)());
    EXPECT_EQ(h.policy(), second);
    EXPECT_TRUE(h.multi_agent());

    std::string const generation = h.process_registry_generation();
    EXPECT_FALSE(generation.empty());
    EXPECT_TRUE(h.is_running());
    {
        // Another task holding the slot counts as running.
        std::promise<void> locked, release;
        // The slot is captured by value so that the thread holds its own reference to it. The
        // first promise makes sure the lock is taken before liveness is asked; the second keeps it
        // held until the answer is in.
        std::thread holder([&, slot = h.child().child()] {
            auto held = slot->lock();
            locked.set_value();
            release.get_future().wait();
        });
        locked.get_future().wait();
        EXPECT_TRUE(h.is_running());
        release.set_value();
        holder.join();
    }
    // Preparing the shutdown leaves the process alone; running the callable ends it.
    auto shutdown = h.prepare_detached_shutdown();
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(h.process_registry_generation(), generation);
    EXPECT_TRUE((*shutdown)());
    EXPECT_FALSE(h.is_running());
    // The generation can still be read after the process has ended, although its ledger record is
    // gone.
    EXPECT_EQ(h.process_registry_generation(), generation);
    EXPECT_EQ(ledger_records(), 0u);
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
