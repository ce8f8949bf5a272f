#include "project_context/tools/capabilities.h"

#include <gtest/gtest.h>

#include <set>

#include "project_context/tools/endpoint.h"

namespace ravel::project_context::tools::bridge {
namespace {

using namespace std::chrono_literals;

// A table whose clock the test moves.
struct ClockedTable {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    std::shared_ptr<BridgeState> state =
        std::make_shared<BridgeState>(std::weak_ptr<ProjectContextManager>{}, [this] { return now; });
    LoopbackMcpBridge bridge{state, nullptr, 50123};
};

CapabilityScope scope_of(std::string session) {
    return CapabilityScope{std::move(session), "pkey", "wkey", "/p", "/w", ""};
}

TEST(Capabilities, AreFortyThreeUrlSafeCharactersAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string const capability = new_capability();
        ASSERT_EQ(capability.size(), 43u);
        EXPECT_EQ(capability.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << capability;
        EXPECT_TRUE(seen.insert(capability).second);
    }
}

TEST(Capabilities, ExpireAfterADayIdleCountedFromTheirLastUse) {
    ClockedTable t;
    std::string const kept = t.bridge.mint_scoped(scope_of("s1"), "codex");
    std::string const dropped = t.bridge.mint_scoped(scope_of("s2"), "codex");

    t.now += 86'400s;
    auto scope = t.bridge.verify(kept);  // exactly a day: still valid, and refreshed
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->agent_id, "codex");
    t.now += 1ns;
    EXPECT_FALSE(t.state->resolve(dropped));  // a moment past the day: removed by this resolve
    EXPECT_FALSE(t.state->resolve(dropped));
    EXPECT_TRUE(t.state->resolve(" " + kept + "\n"));  // white space around it is ignored
}

TEST(Capabilities, MintingDropsRecordsIdleForMoreThanADay) {
    ClockedTable t;
    t.bridge.mint_scoped(scope_of("forgotten"), "grok");
    t.now += 86'400s;
    t.bridge.mint_scoped(scope_of("on-the-edge"), "grok");
    EXPECT_EQ(t.state->size(), 2u);  // the first is exactly a day idle: it stays
    t.now += 1ms;
    t.bridge.mint_scoped(scope_of("new"), "grok");
    EXPECT_EQ(t.state->size(), 2u);
    EXPECT_FALSE(t.bridge.descriptor_for_session("forgotten"));
    EXPECT_TRUE(t.bridge.descriptor_for_session("on-the-edge"));
}

TEST(Capabilities, DescriptorsRevocationAndShutdown) {
    ClockedTable t;
    EXPECT_EQ(descriptor(50123, "abc").url, "http://127.0.0.1:50123/pc-mcp/abc");
    EXPECT_EQ(descriptor(50123, "abc").name, "ravelthorn_project_context");

    std::string const a = t.bridge.mint_scoped(scope_of("s1"), "codex");
    t.bridge.mint_scoped(scope_of("s1"), "codex");
    t.bridge.mint_scoped(scope_of("s1"), "codex");
    std::string const other = t.bridge.mint_scoped(scope_of("s2"), "opencode");

    auto by_capability = t.bridge.descriptor_for_capability("  " + a + " ");
    ASSERT_TRUE(by_capability);
    EXPECT_EQ(by_capability->url, "http://127.0.0.1:50123/pc-mcp/" + a);
    EXPECT_FALSE(t.bridge.descriptor_for_capability("unknown"));
    EXPECT_FALSE(t.bridge.descriptor_for_capability(" "));

    // Describing a session does not count as use; revoking compares the id exactly.
    t.now += 86'400s + 1s;
    EXPECT_TRUE(t.bridge.descriptor_for_session("  s2 "));
    EXPECT_FALSE(t.bridge.verify(other));
    t.now -= 86'400s + 1s;

    EXPECT_EQ(t.bridge.revoke(" s1"), 0u);
    EXPECT_EQ(t.bridge.revoke("s1"), 3u);
    EXPECT_EQ(t.bridge.revoke("nobody"), 0u);
    EXPECT_FALSE(t.bridge.verify(a));

    std::string const b = t.bridge.mint_scoped(scope_of("s3"), "codex");
    t.bridge.shutdown();
    EXPECT_FALSE(t.bridge.port());
    EXPECT_EQ(t.bridge.mint_scoped(scope_of("s4"), "codex"), "");
    EXPECT_FALSE(t.bridge.verify(b));
    EXPECT_FALSE(t.bridge.descriptor_for_session("s3"));
    EXPECT_EQ(t.bridge.revoke("s3"), 0u);
    EXPECT_EQ(t.state->size(), 0u);
}

TEST(PermitPool, EightPermitsReturnedWhenTheLastHolderGoes) {
    auto pool = std::make_shared<PermitPool>();
    std::vector<Permit> held;
    for (int i = 0; i < 8; ++i) {
        auto permit = Permit::take(pool);
        ASSERT_TRUE(permit);
        held.push_back(*permit);
    }
    EXPECT_FALSE(Permit::take(pool));
    Permit copy = held.back();
    held.pop_back();
    EXPECT_FALSE(Permit::take(pool));  // a copy still holds it
    { Permit gone = std::move(copy); }
    EXPECT_TRUE(Permit::take(pool));
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
