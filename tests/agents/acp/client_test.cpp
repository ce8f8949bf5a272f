/*
 * Exercises AcpClient without a child process. Outgoing messages are taken from the queue the
 * client writes to, and the test plays the agent by passing lines to handle_incoming_line. Two
 * callbacks record the agent's notifications and requests. The tests follow a request from its
 * entry in the waiting table to its end by answer, timeout, cancellation or failed send, and check
 * that an ended request leaves no entry behind.
 */
#include "agents/acp/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/text.h"
#include "core/time_format.h"
#include "support/warning_capture.h"

namespace ravel::agents::acp {
namespace {

using namespace std::chrono_literals;

struct AcpClientFixture : ::testing::Test {
    // Members are initialised in declaration order, so the queue must stay above the client, which
    // receives it, and the two vectors above the callbacks that fill them.
    std::shared_ptr<AcpOutgoingQueue> queue = std::make_shared<AcpOutgoingQueue>();
    std::vector<std::pair<std::string, Json>> notifications;
    std::vector<std::pair<RpcId, std::string>> requests;
    AcpClient client{queue, 0, [this](std::string const& m, Json p) { notifications.emplace_back(m, std::move(p)); },
                     [this](RpcId id, std::string const& m, Json) { requests.emplace_back(std::move(id), m); }};

    // Takes one message without waiting, so the send must already have happened. An empty queue
    // records a failure and yields a null Json, which lets the caller's comparison fail instead of
    // reading an empty optional. The newline check holds the framing: one message, one line.
    Json next_line() {
        auto line = queue->try_recv();
        EXPECT_TRUE(line);
        if (!line) return Json();
        EXPECT_EQ(line->back(), '\n');
        return parse_json(*line).value_or(Json());
    }
};

TEST_F(AcpClientFixture, NumbersRequestsFromZeroAndDeliversAnswers) {
    auto first = client.begin_request_before_deadline("initialize", Json::object(), std::nullopt);
    auto second = client.begin_request_before_deadline("session/new", Json::object(), std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(next_line()["id"], 0);
    EXPECT_EQ(next_line()["id"], 1);

    // The answers come in reverse order, 1 before 0, so the test passes only if they are matched
    // by id and not by arrival.
    client.handle_incoming_line(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}})", "t");
    client.handle_incoming_line(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32602,"message":"bad","data":{"k":[1]}}})",
                                "t");
    // Both answers are already in, so neither wait depends on another thread. wait is called on an
    // rvalue and uses up the pending request.
    auto answer = std::move(*second).wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["sessionId"], "s");
    auto failed = std::move(*first).wait();
    ASSERT_FALSE(failed);
    // The text joins code, message and the compact JSON of data.
    EXPECT_EQ(failed.error().message(), R"(rpc error -32602: bad (data: {"k":[1]}))");

    // Requests and notifications of the agent reach the handlers in order.
    client.handle_incoming_line(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{}})", "t");
    client.handle_incoming_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"u":1}})", "t");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, RpcId("r1"));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].second["u"], 1);
}

TEST_F(AcpClientFixture, TimesOutAndDropsTheLateAnswerAndAnswersOfTheOtherIdKind) {
    // An answer under the text "0" is not the answer to the number 0.
    std::thread agent([&] {
        // The mismatched answer lands about 20 ms into a 150 ms limit. If ids were compared as
        // text, it would end the request early with a result and the timeout check below would
        // fail.
        std::this_thread::sleep_for(20ms);
        client.handle_incoming_line(R"({"id":"0","result":{}})", "t");
    });
    auto reply = client.send_request_with_timeout("session/set_model", Json::object(), 150ms);
    agent.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "session/set_model timed out after 150ms");
    // The timeout itself must remove the entry; otherwise the answer on the next line would still
    // find a waiter.
    EXPECT_TRUE(client.inner().pending.lock()->waiting.empty());
    client.handle_incoming_line(R"({"id":0,"result":{}})", "t");  // logged and dropped
    // Whole seconds are printed as 30s, while the shorter limit above stays in milliseconds as
    // 150ms.
    EXPECT_EQ(AcpClientError::timed_out("m", 30s).message(), "m timed out after 30s");
}

TEST_F(AcpClientFixture, EndOfOutputCancelsEveryWaiterAndLaterRequestsAtOnce) {
    std::vector<std::future<std::expected<Json, AcpClientError>>> waiters;
    for (int i = 0; i < 3; ++i) {
        auto pending = client.begin_request_before_deadline("m", Json::object(), std::nullopt);
        ASSERT_TRUE(pending);
        // Each wait blocks, so it gets a thread of its own. The lambda is mutable because it moves
        // its captured request into wait.
        waiters.push_back(std::async(std::launch::async, [p = std::move(*pending)]() mutable { return std::move(p).wait(); }));
    }
    // Some threads may not have reached wait yet. Those must see the cancellation too, so the
    // outcome cannot depend on who comes first.
    client.fail_in_flight();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "request was cancelled");
    }
    // The request has a 5 s limit but must return within 1 s, which tells an immediate refusal
    // from a wait that ran out.
    auto const started = std::chrono::steady_clock::now();
    auto late = client.send_request_with_timeout("m", Json::object(), 5s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, AcpClientError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Answers to the agent still go out while the writer lives.
    EXPECT_TRUE(client.respond(RpcId(9), Json::object()));
}

// Covers two ways to fail before anything is sent. The deadline is a Unix time in milliseconds, so
// now minus 1 has already expired and reads as a cancellation, while a closed queue reads as a
// transport error. Neither may leave a waiter, as no answer could ever arrive for it.
TEST_F(AcpClientFixture, SendFailuresLeaveNoEntryBehind) {
    // A deadline already passed sends nothing.
    auto late = client.begin_request_before_deadline("session/prompt", Json::object(), unix_millis() - 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "request was cancelled");
    EXPECT_EQ(queue->size(), 0u);
    queue->close();
    auto closed = client.begin_request_before_deadline("session/prompt", Json::object(), std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "transport closed before send");
    EXPECT_EQ(client.send_notification("session/cancel", Json::object()).error().message(),
              "transport closed before send");
    EXPECT_TRUE(client.inner().pending.lock()->waiting.empty());
}

TEST_F(AcpClientFixture, AnAnswerThatDoesNotParseLeavesItsRequestWaiting) {
    auto pending = client.begin_request_before_deadline("session/new", Json::object(), std::nullopt);
    ASSERT_TRUE(pending);
    // The bad lines are an error without a message, a result together with an error, a null id,
    // and an answer wrapped in an array. Three of them mention id 0, yet none may settle request
    // 0.
    for (char const* bad : {R"({"id":0,"error":{"code":-1}})", R"({"id":0,"result":{},"error":{"code":1,"message":"m"}})",
                            R"({"id":null,"result":{}})", R"([{"id":0,"result":{}}])"}) {
        client.handle_incoming_line(bad, "t");
        // The id is spelled as std::int64_t because a bare 0 can also convert to a null pointer,
        // and RpcId is built from text as well.
        EXPECT_EQ(client.inner().pending.lock()->waiting.count(RpcId(std::int64_t{0})), 1u) << bad;
    }
    client.handle_incoming_line(R"({"id":0,"result":{"sessionId":"s"}})", "t");
    auto answer = pending->wait_until(std::chrono::steady_clock::now() + 2s);
    // Two layers are checked: that an answer came before the time limit, and that it is a result
    // and not an error.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer)["sessionId"], "s");
}

TEST_F(AcpClientFixture, AHugeLineThatDoesNotParseIsLoggedByItsStartAndLength) {
    test::WarningCapture warnings;
    // The string and the object are never closed, so parsing must fail. The opening text is 37
    // bytes, and with 200,000 letters that gives the 200037 expected in the log.
    client.handle_incoming_line("{\"method\":\"session/update\",\"params\":\"" + std::string(200'000, 'a'), "t");
    std::string const logged = warnings.text();
    // The bound is a multiple of the excerpt size to leave room for the prefix and the parser's
    // own message, while still far below the full line.
    EXPECT_LT(logged.size(), 4 * kLogExcerptBytes);
    EXPECT_NE(logged.find("[acp t] parse error: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("(line: {\"method\":\"session/update\",\"params\":\"aaa"), std::string::npos) << logged;
    EXPECT_NE(logged.find("a\u2026 (200037 bytes))"), std::string::npos) << logged;
}

TEST_F(AcpClientFixture, AnswersTheAgentsRequests) {
    // The absent data must vanish from the output instead of appearing as null. The text id and
    // the numeric id below must each go back in the kind they came in.
    ASSERT_TRUE(client.respond_error(RpcId("q"), RpcError{-32601, "x is not supported", std::nullopt}));
    ASSERT_TRUE(client.respond(RpcId(4), Json{{"outcome", {{"outcome", "cancelled"}}}}));
    EXPECT_EQ(dump_json(next_line()), R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"x is not supported"}})");
    EXPECT_EQ(dump_json(next_line()), R"({"jsonrpc":"2.0","id":4,"result":{"outcome":{"outcome":"cancelled"}}})");
    // Parse failures never reach a handler.
    client.handle_incoming_line(R"({"id":1,"error":{"code":1}})", "t");
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(notifications.empty());
}

}  // namespace
}  // namespace ravel::agents::acp
