#include <gtest/gtest.h>

#include <thread>

#include "agents/codex/client.h"
#include "core/time_format.h"

namespace ravel::agents::codex {
namespace {

using namespace std::chrono_literals;

struct ClientFixture : ::testing::Test {
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    CodexClient client{outgoing, 0, nullptr, nullptr};

    Json next_line() {
        auto line = outgoing->recv_until(std::chrono::steady_clock::now() + 2s);
        EXPECT_TRUE(line);
        return line ? parse_json(*line).value_or(Json()) : Json();
    }
};

TEST_F(ClientFixture, NumbersRequestsFromZeroEvenAfterFailures) {
    auto first = client.start_request("a", Json::object());
    ASSERT_TRUE(first);
    EXPECT_EQ(next_line()["id"], 0);
    auto late = client.start_request_before_deadline("b", Json::object(), unix_millis() - 1);
    EXPECT_EQ(late.error().kind, ClientError::Kind::OrchestrationEffectDeadlineExceeded);
    auto third = client.start_request("c", Json::object());
    EXPECT_EQ(next_line(), (Json{{"id", 2}, {"method", "c"}, {"params", Json::object()}}));
    EXPECT_TRUE(outgoing->size() == 0) << "the late request reached the queue";
}

TEST_F(ClientFixture, DeliversAnswersOnlyToTheMatchingIdKind) {
    auto pending = client.start_request("m", Json::object());
    ASSERT_TRUE(pending);
    client.complete_pending(jsonrpc::Id("0"), RequestOutcome(Json(1)));  // a text id is another id
    client.complete_pending(jsonrpc::Id(std::int64_t{9}), RequestOutcome(Json(1)));
    client.complete_pending(jsonrpc::Id(std::int64_t{0}), RequestOutcome(Json{{"ok", true}}));
    auto answer = std::move(*pending).response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}}));
    client.complete_pending(jsonrpc::Id(std::int64_t{0}), RequestOutcome(Json(2)));  // answered twice: dropped
}

TEST_F(ClientFixture, ErrorAnswersAndTheirDisplay) {
    auto pending = client.start_request("m", Json::object());
    client.complete_pending(jsonrpc::Id(std::int64_t{0}),
                            RequestOutcome(jsonrpc::RpcError{-32601, "method not found: m", std::nullopt}));
    auto answer = std::move(*pending).response();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "rpc error -32601: method not found: m");
    EXPECT_EQ(ClientError::rpc(-1, "x", Json{{"a", 1}}).message(), "rpc error -1: x (data: {\"a\":1})");
    EXPECT_EQ(ClientError::closed().message(), "transport closed before send");
    EXPECT_EQ(ClientError::cancelled().message(), "request was cancelled");
    EXPECT_EQ(ClientError::deadline_exceeded().message(),
              "orchestration effect deadline elapsed before provider enqueue");
}

TEST_F(ClientFixture, ClosedQueueFailsSendsAndLeavesNoEntry) {
    outgoing->close();
    EXPECT_EQ(client.start_request("m", Json::object()).error().kind, ClientError::Kind::Closed);
    EXPECT_EQ(client.respond(jsonrpc::Id(std::int64_t{1}), Json::object()).error().kind, ClientError::Kind::Closed);
    EXPECT_TRUE(client.inner().pending.lock()->empty());
}

TEST(CodexClient, DroppingTheLastCopyCancelsWaitersAndClosesTheQueue) {
    auto outgoing = std::make_shared<OutgoingQueue>();
    std::vector<PendingCodexRequest> waiting;
    {
        CodexClient client(outgoing, 0, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) waiting.push_back(*client.start_request("m", Json::object()));
    }
    for (auto& w : waiting) {
        auto answer = std::move(w).response();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "request was cancelled");
    }
    EXPECT_TRUE(outgoing->is_closed());
}

TEST_F(ClientFixture, AWaiterThatGaveUpLeavesItsEntryUntilTheAnswer) {
    auto answer = client.send_request_within("slow", Json::object(), 20ms);
    EXPECT_FALSE(answer);  // timed out
    EXPECT_EQ(client.inner().pending.lock()->size(), 1u);
    client.complete_pending(jsonrpc::Id(std::int64_t{0}), RequestOutcome(Json(1)));
    EXPECT_TRUE(client.inner().pending.lock()->empty());
}

}  // namespace
}  // namespace ravel::agents::codex
