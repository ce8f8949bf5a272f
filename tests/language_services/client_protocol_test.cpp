/*
 * Plays the language server by hand over pipes and checks what the client writes and how it takes
 * the answers, with no child process. A test calls the client, reads the resulting frame from the
 * server's end, sends a reply or a notification back, and looks at the result, at the client's
 * inner state or at the logged events. Covered are request ids and their limit, timeouts and
 * cancelling, requests from the server, document versions, diagnostics and closing. The last two
 * tests hold the client's writer on a full pipe to check how a stop gets its "exit" out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "language_services/client.h"
#include "language_services/document_uris.h"
#include "language_services/lsp_fixture.h"
#include "support/temp_dir.h"

// The client's protocol work over pipes whose server side the test plays.

namespace ravel::language_services {
namespace {

using namespace std::chrono_literals;
using ravel::test::answer;
using ravel::test::eventually;


class ClientProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        ws = std::filesystem::canonical(dir.path());
        pipe.emplace(ravel::test::connect_pipe_client(rt.runtime, ws, log.events()));
    }
    // The client's reader needs the end of its input to finish, so the server's writing end is
    // closed before the client is stopped. A test that has already closed that end loses nothing
    // by the second reset.
    void TearDown() override {
        pipe->server.writes.reset();  // the reader ends
        pipe->client.force_stop();
    }
    LanguageServerClient& client() { return pipe->client; }
    ravel::test::ServerEnd& server() { return pipe->server; }

    // Members are destroyed in reverse order, so the pipe client goes before the event log, the
    // runtime and the directory it works with. Keep pipe last.
    ravel::test::TempDir dir;
    std::filesystem::path ws;
    ravel::test::TestRuntime rt;
    ravel::test::EventLog log;
    std::optional<ravel::test::PipeClient> pipe;
};

TEST(RpcNumericId, AcceptsIntegersAndDecimalTexts) {
    // The limits are those of a signed 64-bit integer: 9223372036854775807 fits and one more does
    // not, whether as number or text, while the text of the lowest value still does. A text may
    // have a sign but no space or fraction, and the number 7.0 is refused although it is whole.
    struct Case {
        Json id;
        std::optional<std::int64_t> value;
    } const cases[] = {
        {Json(7), 7},
        {Json(-3), -3},
        {Json(9223372036854775807ull), 9223372036854775807LL},
        {Json(9223372036854775808ull), std::nullopt},
        {Json("12"), 12},
        {Json("+12"), 12},
        {Json("-3"), -3},
        {Json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {Json("9223372036854775808"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("+"), std::nullopt},
        {Json("1.0"), std::nullopt},
        {Json(" 1"), std::nullopt},
        {Json(7.0), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(rpc_numeric_id(c.id), c.value) << dump_json(c.id);
}

TEST_F(ClientProtocol, RequestsCarryRisingIdsAndEndByTheirAnswer) {
    // Ids start at 1 and rise in the order the requests are begun, whatever their method.
    auto first = client().begin_request("textDocument/hover", Json{{"a", 1}});
    auto second = client().begin_request("workspace/symbol", nullptr);
    auto third = client().begin_request("textDocument/definition", nullptr);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(dump_json(*server().read()),
              R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"a":1}})");
    EXPECT_EQ(dump_json(*server().read()), R"({"jsonrpc":"2.0","id":2,"method":"workspace/symbol","params":null})");
    EXPECT_EQ(server().read()->at("id"), 3);

    // A fractional id completes nothing; a decimal text does.
    server().send(answer(2.0, "wrong"));
    // Had the fractional id been taken as 2, the second request would have ended with "wrong" and
    // this answer would have come too late.
    server().send(answer("2", Json{{"a", 1}}));
    // The code 1.5 is no integer and there is no message, so both fall back to the defaults,
    // -32603 and "unknown language server error".
    server().send(Json{{"id", 1}, {"error", Json{{"code", 1.5}}}});
    // An "error" key decides the outcome even when it is null: the result 1 beside it is ignored.
    server().send(Json{{"id", 3}, {"error", nullptr}, {"result", 1}});
    // The second request is finished first because answers are matched by id, not by order. Each
    // receiver is moved in and serves for one wait.
    auto got2 = client().finish_request(second->first, std::move(second->second), 5s);
    auto got1 = client().finish_request(first->first, std::move(first->second), 5s);
    auto got3 = client().finish_request(third->first, std::move(third->second), 5s);
    EXPECT_EQ(dump_json(*got2), R"({"a":1})");
    EXPECT_EQ(got1.error().message(), "language server RPC error -32603: unknown language server error");
    EXPECT_EQ(got3.error().message(), "language server RPC error -32603: unknown language server error");

    auto fourth = client().begin_request("textDocument/hover", nullptr);
    ASSERT_TRUE(fourth);
    server().read();
    server().send(Json{{"id", 4}});  // no result: a null answer
    auto got4 = client().finish_request(fourth->first, std::move(fourth->second), 5s);
    ASSERT_TRUE(got4);
    EXPECT_TRUE(got4->is_null());
}

TEST_F(ClientProtocol, RefusesTheTwoHundredFiftySeventhWaitingRequest) {
    std::vector<std::pair<std::int64_t, PendingReceiver>> waiting;
    for (int i = 0; i < 256; ++i) {
        auto begun = client().begin_request("textDocument/hover", nullptr);
        ASSERT_TRUE(begun) << i;
        waiting.push_back(std::move(*begun));
    }
    auto refused = client().begin_request("textDocument/hover", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "language server has too many pending requests");
    // The server reads nothing until here, so the 256 requests were accepted without waiting for
    // it. They arrive in the order of their ids.
    for (int i = 1; i <= 256; ++i) ASSERT_EQ(server().read()->at("id"), i);
    EXPECT_TRUE(server().quiet_for(100ms));  // the refused one was never written

    server().send(answer(1, nullptr));
    // The answer is awaited before the next request begins, so that the place it frees is free by
    // then.
    ASSERT_TRUE(client().finish_request(waiting[0].first, std::move(waiting[0].second), 5s));
    auto next = client().begin_request("textDocument/hover", nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 258);  // the refused request spent id 257
}

TEST_F(ClientProtocol, ATimedOutRequestIsCancelledAtTheServer) {
    auto begun = client().begin_request("textDocument/hover", nullptr);
    ASSERT_TRUE(begun);
    server().read();
    auto timed_out = client().finish_request(begun->first, std::move(begun->second), 50ms);
    EXPECT_EQ(timed_out.error().message(), "language server request timed out");
    // The cancelled id travels in the params, since the message is itself a notification and has
    // no id of its own.
    EXPECT_EQ(dump_json(*server().read()), R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":1}})");
    server().send(answer(1, "late"));  // dropped: nobody waits for it any more
    EXPECT_TRUE(eventually([&] { return client().inner().pending.with([](auto& p) { return p.empty(); }); }));

    // Cancelling what does not wait sends nothing; cancelling what waits
    // ends it as cancelled.
    EXPECT_FALSE(client().cancel(99));
    EXPECT_TRUE(server().quiet_for(100ms));
    auto waiting = client().begin_request("textDocument/hover", nullptr);
    server().read();
    EXPECT_TRUE(client().cancel(waiting->first));
    EXPECT_EQ(server().read()->at("method"), "$/cancelRequest");
    // The cancel has already settled the request, so the receiver yields that outcome and does not
    // wait out the five seconds.
    EXPECT_EQ(client().finish_request(waiting->first, std::move(waiting->second), 5s).error().message(),
              "language server request was cancelled");
}

TEST_F(ClientProtocol, AnswersServerRequestsFromItsTable) {
    // A null id still makes this a request to be answered, and the answer carries the null back.
    // The result holds one null for each of the three items; the next request, with null params,
    // gets an empty list.
    server().send(Json{{"jsonrpc", "2.0"},
                       {"id", nullptr},
                       {"method", "workspace/configuration"},
                       {"params", Json{{"items", Json::array({Json::object(), Json::object(), Json::object()})}}}});
    server().send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "workspace/configuration"}, {"params", nullptr}});
    // A text id must come back as text, not turned into a number.
    server().send(Json{{"jsonrpc", "2.0"}, {"id", "f"}, {"method", "workspace/workspaceFolders"}});
    server().send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "workspace/applyEdit"}, {"params", Json::object()}});
    server().send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "client/registerCapability"}});
    server().send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "window/showMessageRequest"}});
    std::string const folder_uri = *path_to_file_uri(ws) + "/";
    std::string const folder_name = ws.filename().string();
    // The replies stand in the order the requests were sent, and the loop below depends on that. A
    // method the client does not know is answered with the JSON-RPC error -32601, so the server is
    // not left waiting.
    std::string const replies[] = {
        R"({"jsonrpc":"2.0","id":null,"result":[null,null,null]})",
        R"({"jsonrpc":"2.0","id":1,"result":[]})",
        R"({"jsonrpc":"2.0","id":"f","result":[{"uri":")" + folder_uri + R"(","name":")" + folder_name + R"("}]})",
        R"({"jsonrpc":"2.0","id":2,"result":{"applied":false,"failureReason":"Ravelthorn does not permit server-initiated workspace edits"}})",
        R"({"jsonrpc":"2.0","id":3,"result":null})",
        R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Unsupported server request: window/showMessageRequest"}})",
    };
    for (auto const& reply : replies) EXPECT_EQ(dump_json(*server().read()), reply);
}

TEST_F(ClientProtocol, DocumentVersionsOnlyRiseAndTheLastCloserClosesIt) {
    std::string const uri = *path_to_file_uri(ws / "a.lua");
    // The version sent is the larger of the one offered and one more than the server holds, with 1
    // as the least. So 0 goes out as 1 here, 5 then goes out as 5, and the second session's 3 goes
    // out as 6.
    ASSERT_TRUE(client().open_document("s1", uri, "lua", 0, "x"));
    EXPECT_EQ(dump_json(*server().read()),
              R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")" + uri +
                  R"(","languageId":"lua","version":1,"text":"x"}}})");
    ASSERT_TRUE(client().change_document("s1", uri, "lua", 5, "y"));
    EXPECT_EQ(server().read()->at("params").at("textDocument").at("version"), 5);
    // A second session opening it older: one more than the server holds.
    ASSERT_TRUE(client().open_document("s2", uri, "lua", 3, "z"));
    auto change = *server().read();
    // The server already has this document, so a second session's open is sent as a change with
    // the whole text.
    EXPECT_EQ(dump_json(change),
              R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":")" + uri +
                  R"(","version":6},"contentChanges":[{"text":"z"}]}})");
    ASSERT_TRUE(client().change_document("s1", uri, "lua", std::numeric_limits<std::int64_t>::max(), "m"));
    server().read();
    // One more than the largest 64-bit version would overflow, so the version stays at that
    // maximum.
    ASSERT_TRUE(client().change_document("s1", uri, "lua", 1, "m"));
    EXPECT_EQ(server().read()->at("params").at("textDocument").at("version"), std::numeric_limits<std::int64_t>::max());

    // A change of a document the server does not hold opens it.
    std::string const other = *path_to_file_uri(ws / "b.lua");
    ASSERT_TRUE(client().change_document("s2", other, "lua", -4, "b"));
    auto opened = *server().read();
    EXPECT_EQ(opened.at("method"), "textDocument/didOpen");
    EXPECT_EQ(opened.at("params").at("textDocument").at("version"), 1);

    ASSERT_TRUE(client().close_document("s1", uri));
    EXPECT_TRUE(server().quiet_for(100ms));  // s2 still holds it
    // Session s2 is by now the last holder of a.lua and the sole holder of b.lua, so the server
    // gets two closes. They are gathered in a set because their order does not matter.
    client().close_session_documents("s2");
    std::set<std::string> closed;
    for (int i = 0; i < 2; ++i) closed.insert(server().read()->at("params").at("textDocument").at("uri"));
    EXPECT_EQ(closed, (std::set<std::string>{uri, other}));
    EXPECT_EQ(client().open_document_count(), 0u);
    // Closing a session's documents also takes the session itself off the client's list.
    EXPECT_FALSE(client().inner().sessions.with([](auto& s) { return s.contains("s2"); }));
}

TEST_F(ClientProtocol, CachesAndAddressesPublishedDiagnostics) {
    std::filesystem::create_directories(ws / "src");
    std::ofstream(ws / "src" / "a.lua") << "x\n";
    std::string const uri = *path_to_file_uri(ws / "src/a.lua");
    // The second session has another language id, so that the check on the unopened file can tell
    // whose language was used.
    client().add_session("s2", "luau");
    ASSERT_TRUE(client().open_document("s1", uri, "lua", 5, "x"));
    server().read();
    // A null version leaves the key out of the params instead of sending null, as a server without
    // versions would.
    auto publish = [&](std::string const& target, Json version, std::size_t count) {
        Json params = Json::object();
        params["uri"] = target;
        if (!version.is_null()) params["version"] = version;
        params["diagnostics"] = Json::array();
        for (std::size_t i = 0; i < count; ++i) params["diagnostics"].push_back(Json{{"n", i}});
        server().send(Json{{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", params}});
    };
    publish(uri, 3, 1);      // older than the document: dropped
    publish(uri, 5, 2500);   // capped at 2000
    // Messages are handled in the order they were sent, so a single event after the second
    // publication shows that the first, version 3 against the document's 5, was dropped.
    ASSERT_TRUE(eventually([&] { return log.diagnostics().size() == 1; }));
    auto first = log.diagnostics()[0];
    // Only s1 has the file open, so s2 is not told, and the URI it gets is built from its own
    // session id and the path within the workspace.
    EXPECT_EQ(first.session_id, "s1");
    EXPECT_EQ(first.uri, "ravelthorn-file://s1/file/src/a.lua");
    EXPECT_EQ(first.relative_path, "src/a.lua");
    EXPECT_EQ(first.version, 5);
    EXPECT_EQ(first.diagnostics.size(), 2000u);
    EXPECT_EQ(client().cached_diagnostics(uri)->diagnostics.size(), 2000u);

    // A file nobody opened goes to every session, under the first language.
    std::string const unopened = *path_to_file_uri(ws / "src/b.lua");
    publish(unopened, nullptr, 1);
    ASSERT_TRUE(eventually([&] { return log.diagnostics().size() == 3; }));
    std::set<std::string> sessions;
    auto const records = log.diagnostics();
    // Record 0 is the earlier event for a.lua, so the two for the unopened file start at 1.
    for (std::size_t i = 1; i < 3; ++i) {
        auto const& d = records[i];
        sessions.insert(d.session_id);
        EXPECT_EQ(d.language_id, "lua");
        EXPECT_EQ(d.uri, "ravelthorn-file://" + d.session_id + "/file/src/b.lua");
    }
    EXPECT_EQ(sessions, (std::set<std::string>{"s1", "s2"}));

    // Outside the workspace: the server's URI, no relative path.
    publish("file:///usr/include/x.h", nullptr, 1);
    ASSERT_TRUE(eventually([&] { return log.diagnostics().size() == 5; }));
    EXPECT_EQ(log.diagnostics()[4].uri, "file:///usr/include/x.h");
    EXPECT_EQ(log.diagnostics()[4].relative_path, std::nullopt);

    // Eviction follows first publication: 513 more URIs push the first out.
    for (int i = 0; i < 512; ++i) publish("file:///other/" + std::to_string(i), nullptr, 0);
    // The cache held three URIs, a.lua, b.lua and x.h, so 512 more make 515 and the three oldest
    // go, leaving 512. Waiting for the last one sent means that the others were handled too. An
    // empty list of diagnostics still takes a place.
    ASSERT_TRUE(eventually([&] { return client().cached_diagnostics("file:///other/511").has_value(); }));
    EXPECT_FALSE(client().cached_diagnostics(uri));
    EXPECT_FALSE(client().cached_diagnostics(unopened));
    EXPECT_EQ(client().inner().diagnostics.with([](auto& c) { return c.size(); }), 512u);

    // Closing the last holder drops the document's diagnostics.
    publish(uri, 5, 1);
    // The entry must be back in the cache before the close, or its absence afterwards would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return client().cached_diagnostics(uri).has_value(); }));
    ASSERT_TRUE(client().close_document("s1", uri));
    EXPECT_FALSE(client().cached_diagnostics(uri));
}

TEST_F(ClientProtocol, ClosingFailsWaitingRequestsAndTellsEverySession) {
    client().add_session("s2", "lua");
    auto waiting = client().begin_request("textDocument/hover", nullptr);
    ASSERT_TRUE(waiting);
    server().send_stderr("first\nlast words\n");
    // Both stderr lines must have been taken in before the output ends, because the failure
    // message quotes the last of them.
    ASSERT_TRUE(eventually([&] { return client().inner().stderr_tail.with([](auto& t) { return t.size() == 2; }); }));
    server().writes.reset();  // the server's output ends
    // The request fails at once with the closing, not by its timeout, and from then on new
    // requests and notifications are refused with the same message.
    EXPECT_EQ(client().finish_request(waiting->first, std::move(waiting->second), 5s).error().message(),
              "language server transport is closed");
    EXPECT_EQ(client().begin_request("textDocument/hover", nullptr).error().message(),
              "language server transport is closed");
    EXPECT_EQ(client().notify("x", nullptr).error().message(), "language server transport is closed");
    ASSERT_TRUE(eventually([&] { return log.statuses().size() == 2; }));
    for (auto const& status : log.statuses()) {
        EXPECT_EQ(status.state, LanguageServiceState::Failed);
        EXPECT_EQ(status.message, "language server output closed: last words");
        EXPECT_EQ(status.server_id, "lua");
    }
    client().mark_closed("again");  // only the first close reports
    EXPECT_EQ(log.statuses().size(), 2u);
    // A closed client takes no more work: its writer has ended with the queue.
    EXPECT_TRUE(client().inner().outbound->is_closed());
}

TEST_F(ClientProtocol, AnOrderlyStopSendsShutdownAndExitAndReportsNoFailure) {
    auto waiting = client().begin_request("textDocument/hover", nullptr);
    // The server's part runs on its own thread because shutdown() blocks until its request is
    // answered or given up.
    std::thread server_side([&] {
        server().read();  // the hover
        auto shutdown = server().read();
        ASSERT_TRUE(shutdown);
        EXPECT_EQ(shutdown->at("method"), "shutdown");
        // The server answers "shutdown" with an error, and the client must still send "exit" and
        // report the stop as done.
        server().send(Json{{"id", shutdown->at("id")}, {"error", Json{{"code", 1}, {"message", "no"}}}});
        auto exit = server().read();
        ASSERT_TRUE(exit);
        EXPECT_EQ(dump_json(*exit), R"({"jsonrpc":"2.0","method":"exit","params":null})");
    });
    EXPECT_TRUE(client().shutdown());
    server_side.join();
    // The hover request was left unanswered, so the stop has to end it.
    EXPECT_EQ(client().finish_request(waiting->first, std::move(waiting->second), 5s).error().message(),
              "language server transport is closed");
    EXPECT_FALSE(client().is_open());
    EXPECT_TRUE(log.statuses().empty());
    EXPECT_TRUE(client().shutdown());  // after a finished stop
}

// A stop whose "exit" meets a busy writer: the server reads nothing until the
// test lets it, so what reached the pipe by the time the stop ended shows.
class ClientStop : public ClientProtocol {
protected:
    // This replaces the base set-up rather than adding to it, since the client has to be connected
    // with a runtime whose bounds are 10 and 30 seconds.
    void SetUp() override {
        ws = std::filesystem::canonical(dir.path());
        auto runtime = std::make_shared<ClientRuntime const>(
            ClientRuntime{rt.pool, rt.timers, rt.runtime->reaper, std::chrono::seconds(10), std::chrono::seconds(30)});
        pipe.emplace(ravel::test::connect_pipe_client(runtime, ws, log.events()));
    }
    // Reads the server's input to its end, counting the bytes as they come:
    // the count lags what left the pipe by one chunk at most.
    static constexpr std::size_t kChunk = 16384;
    // The raw bytes are read here, not whole frames, until the client's end of the pipe is closed.
    // The count is updated after the read, so it can be too low but not too high.
    std::string read_to_end() {
        std::string all;
        char chunk[kChunk];
        for (;;) {
            ssize_t n = ::read(server().reads.get(), chunk, sizeof chunk);
            if (n <= 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
            bytes_read = all.size();
        }
    }
    // This is the body of the frame without its header, which is enough for a check of how the
    // stream ends.
    static constexpr std::string_view kExitFrame = "{\"jsonrpc\":\"2.0\",\"method\":\"exit\",\"params\":null}";
    // The test's thread writes the count while the stopping thread reads it, so it is atomic.
    std::atomic<std::size_t> bytes_read{0};
};

TEST_F(ClientStop, ExitIsWrittenBeforeTheStopEndsEvenBehindALargeMessage) {
    std::size_t const pipe_capacity = static_cast<std::size_t>(::fcntl(server().reads.get(), F_GETPIPE_SZ));
    std::atomic<std::size_t> read_when_stopped{0};
    std::thread stop([&] {
        EXPECT_TRUE(client().shutdown());
        // The count is taken the moment the stop returns. Had it returned after 500,000 bytes with
        // a pipe of 65,536, the last check would add 16,384 for a chunk and reach 581,920, short
        // of the more than 1,048,576 sent, and fail.
        read_when_stopped = bytes_read.load();
    });
    auto request = server().read();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->at("method"), "shutdown");
    // The writer is held on a message larger than the pipe while "exit" waits behind it.
    ASSERT_TRUE(client().notify("$/large", Json{{"text", std::string(1 << 20, 'x')}}));
    // An empty queue means that the writer has taken the large message and is now stuck writing
    // it, as nobody reads.
    ASSERT_TRUE(eventually([&] { return client().inner().outbound->size() == 0; }));
    // Only now is "shutdown" answered, so that "exit" is queued while the writer is still held.
    server().send(answer(request->at("id"), nullptr));
    ASSERT_TRUE(eventually([&] { return client().inner().outbound->size() >= 1; }));

    // Reading starts once "exit" is waiting in the queue, and this is what lets the writer move
    // on.
    std::string const all = read_to_end();
    stop.join();
    ASSERT_TRUE(all.ends_with(kExitFrame)) << all.substr(all.size() - std::min<std::size_t>(all.size(), 200));
    // The stop ended only once every byte up to "exit" was in the pipe (or
    // in a chunk read but not yet counted).
    EXPECT_GE(read_when_stopped.load() + pipe_capacity + kChunk, all.size());
}

TEST_F(ClientStop, ExitHasItsOwnBoundAfterAShutdownThatCouldNotBeQueued) {
    // A message larger than the pipe holds the writer; the queue behind it fills.
    ASSERT_TRUE(client().notify("$/large", Json{{"text", std::string(1 << 20, 'x')}}));
    // The large message must have left the queue first, so that the loop below fills exactly the
    // places there are.
    ASSERT_TRUE(eventually([&] { return client().inner().outbound->size() == 0; }));
    for (std::size_t i = 0; i < kOutboundCapacity; ++i) ASSERT_TRUE(client().notify("$/filler", Json{{"i", i}}));
    std::thread stop([&] { EXPECT_TRUE(client().shutdown()); });
    // The "shutdown" request took an id, then gave up waiting for room.
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed: nothing is pending before the stop begins either, and the
        // next id being 2 shows that "shutdown" did take id 1.
        return client().inner().next_request_id.load() == 2 &&
               client().inner().pending.with([](auto const& p) { return p.empty(); });
    }));
    // Draining the pipe makes room in the queue at last, and "exit" must still be waiting for it,
    // although the wait for "shutdown" has run out.
    std::string const all = read_to_end();
    stop.join();
    // The request that was given up must not slip out later, once there is room.
    EXPECT_EQ(all.find("\"method\":\"shutdown\""), std::string::npos);
    EXPECT_TRUE(all.ends_with(kExitFrame)) << all.substr(all.size() - std::min<std::size_t>(all.size(), 200));
}

}  // namespace
}  // namespace ravel::language_services
