/*
 * Exercises the shared state that links a waiting approval request to the decision made for it.
 * Registering a request yields a channel, resolving it puts the decision there and removes the
 * pending entries, and a receipt lets later calls for the same id be answered. Cancelling closes
 * the channel instead. The state also holds the tools shown per session and an access token, which
 * are tested apart from the request flow.
 */
#include "approval/approval_server_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace ravel {
namespace {

TEST(ApprovalServerState, DeliversADecisionOnceAndRefusesADifferentOne) {
    ApprovalServerState state;
    auto channel = state.register_pending("r1", "s1");
    auto first = state.resolve("r1", true, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ResolveOutcome::Delivered);
    auto got = channel->try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->approved);
    // The entries are gone with the delivery.
    EXPECT_TRUE(state.pending.lock()->empty());
    EXPECT_TRUE(state.pending_sessions.lock()->empty());

    // The pending entry is gone by now, so this answer has to come from the remembered decision.
    // Repeating the same decision is therefore harmless to a caller that retries.
    auto again = state.resolve("r1", true, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ResolveOutcome::Delivered);
    EXPECT_FALSE(channel->try_recv());  // nothing sent twice

    // A conflicting decision is an error, not NotPending, so the caller learns that its answer did
    // not take effect.
    auto other = state.resolve("r1", false, "no");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "approval r1 was already delivered with a different decision");
}

TEST(ApprovalServerState, ReportsRequestsThatNoLongerWait) {
    ApprovalServerState state;
    auto never = state.resolve("ghost", true, std::nullopt);
    ASSERT_TRUE(never);
    EXPECT_EQ(*never, ResolveOutcome::NotPending);
    // An unknown id must leave no receipt, or a later request with that id could look already
    // decided.
    EXPECT_EQ(state.decision_receipts.lock()->size(), 0u);

    // A waiter that closed its end (its wait ran out) refuses the decision and
    // keeps its entry for the waiting side to remove.
    auto channel = state.register_pending("late", "s1");
    channel->close();
    auto closed = state.resolve("late", true, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Claude approval waiter closed before accepting request late");
    EXPECT_TRUE(state.pending.lock()->contains("late"));
    // A refused delivery records nothing either, because the waiter never got the decision.
    EXPECT_EQ(state.decision_receipts.lock()->size(), 0u);
}

TEST(ApprovalServerState, CancelsEveryWaitingRequestOfOneSession) {
    ApprovalServerState state;
    auto a = state.register_pending("a", "s1");
    auto b = state.register_pending("b", "s1");
    auto c = state.register_pending("c", "s2");
    EXPECT_EQ(state.cancel_session("s1"), 2u);
    EXPECT_TRUE(a->is_closed());
    EXPECT_TRUE(b->is_closed());
    EXPECT_FALSE(c->is_closed());
    EXPECT_EQ(state.pending_for_session("s2"), std::vector<std::string>{"c"});
    EXPECT_TRUE(state.pending_for_session("s1").empty());
    // Cancelling leaves no receipt behind, so a late decision finds nothing waiting and is no
    // error.
    auto after = state.resolve("a", true, std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, ResolveOutcome::NotPending);
    EXPECT_TRUE(state.cancel_request("c"));
    // The first call removed the entry, so the second has nothing to cancel.
    EXPECT_FALSE(state.cancel_request("c"));
}

TEST(ApprovalServerState, KeepsTheFiftyNewestShownToolsPerSession) {
    ApprovalServerState state;
    // Sixty names against a limit of fifty push out tool0 to tool9, which makes tool10 the oldest
    // one kept.
    for (int i = 0; i < 60; ++i) state.record_shown("s1", "tool" + std::to_string(i));
    EXPECT_FALSE(state.was_shown("s1", "tool9"));
    EXPECT_TRUE(state.was_shown("s1", "tool10"));
    EXPECT_TRUE(state.was_shown("s1", "tool59"));
    EXPECT_FALSE(state.was_shown("s1", "TOOL59"));
    EXPECT_FALSE(state.was_shown("s2", "tool59"));
    state.clear_shown("s1");
    EXPECT_FALSE(state.was_shown("s1", "tool59"));
}

TEST(ApprovalServerState, MintsOneTokenPerRunAndComparesItExactly) {
    ApprovalServerState one;
    ApprovalServerState two;
    EXPECT_EQ(one.access_token().size(), 64u);
    EXPECT_NE(one.access_token(), two.access_token());
    EXPECT_TRUE(one.token_matches(one.access_token()));
    EXPECT_FALSE(one.token_matches(two.access_token()));
    EXPECT_FALSE(one.token_matches(""));
    // Dropping the first character leaves a 63-character suffix, which must not pass as a partial
    // match.
    EXPECT_FALSE(one.token_matches(one.access_token().substr(1)));
}

TEST(ApprovalServerState, ConcurrentDeliveriesOfOneRequestReachItOnce) {
    ApprovalServerState state;
    auto channel = state.register_pending("r", "s");
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = state.resolve("r", true, std::nullopt);
            // Repeats of the same decision also report Delivered, so all eight threads count,
            // whichever one comes first.
            if (r && *r == ResolveOutcome::Delivered) ++delivered;
        });
    // Joining first makes the counter final and keeps the captured locals alive while threads use
    // them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 8);
    // Eight successes but one queued message: the waiter sees a single decision.
    EXPECT_EQ(channel->size(), 1u);
}

}  // namespace
}  // namespace ravel
