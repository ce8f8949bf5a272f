/*
 * Checks over real loopback connections what LoopbackMcpBridge answers to JSON-RPC requests: HTTP
 * status, exact body text and session header. Served starts a bridge on a task pool, mints a
 * capability for session s1 and hands out clients; tests then post either to a path ending in the
 * capability or to the bare route with a bearer token. The tool "slow" lets one test fill the
 * limit on concurrent calls, and raw sockets serve where the answer must come before the body is
 * complete. Teardown has an order: open the gate, stop the bridge, then stop the pool.
 */
#include "project_context/tools/endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/unique_fd.h"

#include "runtime/task_pool.h"
#include "support/loopback_socket.h"
#include "support/sync.h"

namespace ravel::project_context::tools::bridge {
namespace {

using namespace std::chrono_literals;

// A started bridge whose "tools/call" runs the real dispatch, except for the
// tool "slow", which holds its call until the gate opens.
struct Served {
    // The pool, the gate and the counters are declared before the bridge because the bridge's
    // handler uses them through this: they exist before it starts and are destroyed after the
    // bridge pointer is released.
    TaskPool pool{TaskPool::Options{.name = "mcp"}};
    test::Gate gate;
    std::atomic<int> slow_running{0};
    std::atomic<int> slow_finished{0};
    std::shared_ptr<LoopbackMcpBridge> bridge;
    std::string capability;

    Served() {
        bridge = LoopbackMcpBridge::start(
                     {}, pool, {},
                     [this](BridgeState const& state, CapabilityScope const& scope, Json const& params) {
                         // The is_object test comes first because value() looks up a member, and
                         // params may arrive as another kind of JSON. Such params go on to
                         // call_tool, which does its own checking.
                         if (params.is_object() && params.value("name", "") == "slow") {
                             ++slow_running;
                             // The wait is bounded so that a forgotten gate cannot hold a pool
                             // thread for good. It must stay longer than the bridge's request
                             // deadline, or slow_finished would already have risen when the
                             // concurrency test expects it to be 0.
                             gate.wait(20s);
                             ++slow_finished;
                             return ToolCallOutcome{Json{{"slow", true}}};
                         }
                         return call_tool(state, scope, params, pool);
                     })
                     .value();
        // The session id "s1" is what the tests later pass to revoke, and capability is the token
        // that path() and the bearer headers carry.
        capability = bridge->mint_scoped(CapabilityScope{"s1", "pkey", "wkey", "/p", "/p", ""}, "claude_code");
    }
    // The gate opens first so that a held call of "slow" can end at once instead of sitting out
    // its 20 seconds. The bridge stops before the pool, since its calls run there.
    ~Served() {
        gate.open();
        bridge->shutdown();
        pool.shutdown();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", *bridge->port());
        // Paths go out as written, so the %20 that one test puts around the capability reaches the
        // server in exactly that form.
        c.set_url_encode(false);
        c.set_tcp_nodelay(true);
        // Ten seconds has to exceed the bridge's request deadline: callers of "slow" wait for the
        // deadline's own reply, and a client that gave up earlier would leave their status at 0.
        c.set_read_timeout(10, 0);
        return c;
    }
    std::string path() const { return "/pc-mcp/" + capability; }
};

// A failed request and an empty body both give a null Json. Json::parse is kept away from empty
// text, which is not valid JSON.
Json body_json(httplib::Result const& r) { return r && !r->body.empty() ? Json::parse(r->body) : Json(); }

// Replies are compared as whole strings, so the order of members and the absence of spaces are
// part of what is pinned here.
TEST(McpEndpoint, AnswersEachRequestAsItsTableSays) {
    Served s;
    struct Row {
        char const* name;
        std::string body;
        httplib::Headers headers;
        int status;
        char const* reply;  // compact JSON; "" for an empty body
    };
    // An id that is null or absent makes the request a notification, answered with 204 and no body
    // whatever its method. A request that cannot be read is answered with id null, even where the
    // text held an id, as in the row with a numeric method. An array is read as the members in
    // order, version, id, method: ["2.0",4,"ping"] answers id 4, while an array holding a request
    // object is refused. Half a surrogate pair comes back as U+FFFD, the bytes EF BF BD.
    Row const rows[] = {
        {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", {}, 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"ping without version", R"({"id":7,"method":"ping"})", {}, 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"old version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", {}, 200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"unsupported jsonrpc version"}})"},
        {"string id", R"({"id":"a","method":"ping"})", {}, 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
        {"object id", R"({"id":{"k":[1]},"method":"ping"})", {}, 200,
         R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
        {"capital method", R"({"id":1,"method":"Ping"})", {}, 200,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method 'Ping'"}})"},
        {"no method", R"({"id":1})", {}, 200,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method ''"}})"},
        {"empty object", "{}", {}, 204, ""},
        {"null id", R"({"id":null,"method":"tools/call"})", {}, 204, ""},
        {"initialized with id", R"({"id":3,"method":"notifications/initialized"})", {}, 204, ""},
        {"batch", R"([{"id":1,"method":"ping"}])", {}, 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})"},
        {"numeric method", R"({"id":1,"method":5})", {}, 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})"},
        {"repeated member", R"({"id":1,"method":"ping","id":2})", {}, 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})"},
        {"trailing text", R"({"id":1,"method":"ping"} x)", {}, 200,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})"},
        {"positional", R"(["2.0",4,"ping"])", {}, 200, R"({"jsonrpc":"2.0","id":4,"result":{}})"},
        {"a lone surrogate half", R"({"id":"a\ud83d","method":"ping"})", {}, 200,
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\xEF\xBF\xBD\",\"result\":{}}"},
        {"missing params", R"({"id":1,"method":"tools/call"})", {}, 200,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing params"}})"},
        {"unknown tool", R"({"id":1,"method":"tools/call","params":{"name":"Ravelthorn_project_context_query"}})", {},
         200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})"},
        {"event stream", R"({"id":7,"method":"ping"})", {{"Accept", "application/json, TEXT/EVENT-STREAM"}}, 200,
         "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"},
        {"plain json accept", R"({"id":7,"method":"ping"})", {{"Accept", "application/json"}}, 200,
         R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"session header", R"({"id":7,"method":"ping"})", {{"mcp-session-id", "abc-1"}}, 200,
         R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"session header on 204", R"({"method":"ping"})", {{"mcp-session-id", "abc-1"}}, 204, ""},
    };
    // One client sends the rows one after another, so the limit on concurrent calls is not met
    // here.
    auto c = s.client();
    for (auto const& row : rows) {
        auto r = c.Post(s.path(), row.headers, row.body, "application/json");
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->status, row.status) << row.name;
        EXPECT_EQ(r->body, row.reply) << row.name;
        // The session header must come back only when the client sent one, on a 204 as well as on
        // a 200. Checking for equality with sent_session also catches a server that makes up a
        // session id of its own.
        bool const sent_session = row.headers.count("mcp-session-id") > 0;
        EXPECT_EQ(r->has_header("mcp-session-id"), sent_session) << row.name;
        if (sent_session) EXPECT_EQ(r->get_header_value("mcp-session-id"), "abc-1") << row.name;
    }
}

TEST(McpEndpoint, LimitsCapabilitiesAndMethodsOfTheRoutes) {
    Served s;
    auto c = s.client();
    std::string const ping = R"({"id":1,"method":"ping"})";
    std::string const unauthorized = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized"}})";

    // The handler's limit comes before the capability check.
    std::string exact(kHandlerBodyLimit, ' ');
    // Replacing as many spaces as ping is long keeps the length at exactly kHandlerBodyLimit. The
    // rest stays trailing whitespace, which JSON allows, so the largest accepted body still
    // answers as an ordinary ping.
    exact.replace(0, ping.size(), ping);
    auto at_limit = c.Post(s.path(), exact, "application/json");
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->status, 200);
    // One byte more tips it over. The 413 holds here although the capability is unknown; on the
    // bare route the same size without a bearer gives 401 instead, as the bearer test shows.
    auto over = c.Post("/pc-mcp/not-a-capability", exact + " ", "application/json");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"request body too large"}})");
    auto server_limit = c.Post(s.path(), std::string(kServerBodyLimit + 1, ' '), "application/json");
    ASSERT_TRUE(server_limit);
    EXPECT_EQ(server_limit->status, 413);

    auto unknown = c.Post("/pc-mcp/not-a-capability", ping, "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 401);
    EXPECT_EQ(unknown->body, unauthorized);
    auto bare = c.Post("/pc-mcp/", ping, "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(bare->body, unauthorized);
    // The path is decoded and the spaces around the capability are dropped before the lookup, so
    // this finds the same capability as s.path() does.
    auto padded = c.Post("/pc-mcp/%20" + s.capability + "%20", ping, "application/json");
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->status, 200);

    std::string const post_only =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"this endpoint accepts POST only"}})";
    // A GET is answered alike for a valid, an unknown and an empty capability: the method is
    // judged first, and the reply does not tell whether a capability exists.
    for (std::string const path : {s.path(), std::string("/pc-mcp/whatever"), std::string("/pc-mcp/")}) {
        auto get = c.Get(path);
        ASSERT_TRUE(get) << path;
        EXPECT_EQ(get->status, 405) << path;
        EXPECT_EQ(get->body, post_only) << path;
    }
}

// A browser names the page's site in Origin, and a foreign name that resolves to loopback still
// shows in Host, so these two headers tell a web page from a local client. The path carries a
// valid capability throughout, which leaves the headers as the only ground for a refusal.
TEST(McpEndpoint, RequestsAWebPageCouldHaveSentAreRefused) {
    Served s;
    auto c = s.client();
    std::string const port = std::to_string(*s.bridge->port());
    std::string const ping = R"({"id":1,"method":"ping"})";
    std::string const pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    std::string const bad_origin =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32004,"message":"origin not allowed"}})";
    std::string const bad_host = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32004,"message":"host not allowed"}})";
    struct Row {
        char const* name;
        httplib::Headers headers;  // the client sends Host 127.0.0.1:{port} unless one is given
        int status;
        std::string reply;
    };
    // Host must be a loopback name, in either case, with or without a port. Origin may be absent;
    // if present it must be plain http to a loopback name, on whatever port, with no path or user
    // info. The whole name is compared, so a loopback name with a suffix fails. Origin is judged
    // before Host: with both foreign the reply is bad_origin, and bad_host appears only when
    // Origin is absent or acceptable.
    Row const rows[] = {
        {"an agent CLI: no Origin", {}, 200, pong},
        {"localhost Host", {{"Host", "localhost:" + port}}, 200, pong},
        {"IPv6 loopback Host", {{"Host", "[::1]:" + port}}, 200, pong},
        {"Host without a port", {{"Host", "127.0.0.1"}}, 200, pong},
        {"Host in capitals", {{"Host", "LOCALHOST:" + port}}, 200, pong},
        {"loopback Origin", {{"Origin", "http://127.0.0.1:" + port}}, 200, pong},
        {"localhost Origin of another port", {{"Origin", "http://localhost:5173"}}, 200, pong},
        {"IPv6 loopback Origin", {{"Origin", "http://[::1]"}}, 200, pong},
        {"foreign Host and Origin",
         {{"Host", "evil.example.com"}, {"Origin", "http://evil.example.com"}},
         403,
         bad_origin},
        {"foreign Origin", {{"Origin", "http://evil.example.com"}}, 403, bad_origin},
        {"foreign Host alone", {{"Host", "evil.example.com:" + port}}, 403, bad_host},
        {"rebound name", {{"Host", "127.0.0.1.evil.example.com"}}, 403, bad_host},
        {"loopback name with a suffix", {{"Origin", "http://localhost.evil.example.com"}}, 403, bad_origin},
        {"opaque Origin", {{"Origin", "null"}}, 403, bad_origin},
        {"https Origin", {{"Origin", "https://localhost"}}, 403, bad_origin},
        {"Origin with a path", {{"Origin", "http://127.0.0.1:80/x"}}, 403, bad_origin},
        {"Origin with user info", {{"Origin", "http://evil@127.0.0.1"}}, 403, bad_origin},
        {"loopback Origin, foreign Host", {{"Origin", "http://localhost"}, {"Host", "evil.example.com"}}, 403,
         bad_host},
    };
    for (auto const& row : rows) {
        auto r = c.Post(s.path(), row.headers, ping, "application/json");
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->status, row.status) << row.name;
        EXPECT_EQ(r->body, row.reply) << row.name;
    }
    // Every route refuses before anything else: the bearer route, GET, a
    // body over the handler's limit.
    httplib::Headers const foreign = {{"Origin", "http://evil.example.com"},
                                      {"Authorization", "Bearer " + s.capability}};
    // The bearer here is valid, the GET would otherwise give 405 and the large body 413. Each 403
    // therefore shows that the origin was judged before the token, the method and the size.
    auto bearer = c.Post("/pc-mcp/", foreign, ping, "application/json");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->status, 403);
    auto get = c.Get(s.path(), foreign);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 403);
    auto large = c.Post(s.path(), foreign, std::string(kHandlerBodyLimit + 1, ' '), "application/json");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 403);
    EXPECT_EQ(large->body, bad_origin);
}

// The bare route reads the capability from the Authorization header, and must otherwise behave as
// the route with the capability in its path.
TEST(McpEndpoint, TheBareRouteTakesTheCapabilityAsItsBearerToken) {
    Served s;
    auto c = s.client();
    std::string const ping = R"({"id":1,"method":"ping"})";
    std::string const pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    std::string const unauthorized = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized"}})";
    std::string const other =
        s.bridge->mint_scoped(CapabilityScope{"s2", "pkey", "wkey", "/p", "/p", ""}, "claude_code");
    // It begins with a valid ping and is one byte over the limit, so its size is the only thing
    // wrong with it.
    std::string over_limit(kHandlerBodyLimit + 1, ' ');
    over_limit.replace(0, ping.size(), ping);
    struct Row {
        char const* name;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
        std::string reply;
    };
    // A well-formed bearer is exactly one Authorization header holding the scheme in either case,
    // one or more spaces and a single token. Form is checked before size, and size before the
    // lookup: an oversized body gives 413 with an unknown but well-formed token, yet 401 with no
    // token at all. Headers can hold a name twice, which is how the row with two of them sends
    // both; it is refused although the two agree.
    Row const rows[] = {
        {"bearer", "/pc-mcp/", {{"Authorization", "Bearer " + s.capability}}, ping, 200, pong},
        {"another session's bearer", "/pc-mcp/", {{"Authorization", "Bearer " + other}}, ping, 200, pong},
        {"scheme in any case, several spaces", "/pc-mcp/", {{"authorization", "bEARER   " + s.capability}}, ping,
         200, pong},
        {"no Authorization", "/pc-mcp/", {}, ping, 401, unauthorized},
        {"no token", "/pc-mcp/", {{"Authorization", "Bearer "}}, ping, 401, unauthorized},
        {"another scheme", "/pc-mcp/", {{"Authorization", "Basic " + s.capability}}, ping, 401, unauthorized},
        {"the bare token", "/pc-mcp/", {{"Authorization", s.capability}}, ping, 401, unauthorized},
        {"no space after the scheme", "/pc-mcp/", {{"Authorization", "Bearer" + s.capability}}, ping, 401,
         unauthorized},
        {"a tab after the scheme", "/pc-mcp/", {{"Authorization", "Bearer\t" + s.capability}}, ping, 401,
         unauthorized},
        {"padding", "/pc-mcp/", {{"Authorization", "Bearer " + s.capability + "="}}, ping, 401, unauthorized},
        {"two tokens", "/pc-mcp/", {{"Authorization", "Bearer " + s.capability + " " + s.capability}}, ping, 401,
         unauthorized},
        {"two Authorization headers",
         "/pc-mcp/",
         {{"Authorization", "Bearer " + s.capability}, {"Authorization", "Bearer " + s.capability}},
         ping,
         401,
         unauthorized},
        {"unknown capability", "/pc-mcp/", {{"Authorization", "Bearer not-a-capability"}}, ping, 401, unauthorized},
        {"the handler's limit after a well-formed bearer", "/pc-mcp/",
         {{"Authorization", "Bearer not-a-capability"}}, over_limit, 413,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"request body too large"}})"},
        {"the handler's limit without one", "/pc-mcp/", {}, over_limit, 401, unauthorized},
        // A capability in the path decides alone, whatever the bearer says.
        {"path with a wrong bearer", s.path(), {{"Authorization", "Bearer not-a-capability"}}, ping, 200, pong},
        {"wrong path with a right bearer", "/pc-mcp/not-a-capability", {{"Authorization", "Bearer " + s.capability}},
         ping, 401, unauthorized},
    };
    for (auto const& row : rows) {
        auto r = c.Post(row.path, row.headers, row.body, "application/json");
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->status, row.status) << row.name;
        EXPECT_EQ(r->body, row.reply) << row.name;
    }

    // The bearer's answers are the path's.
    httplib::Headers const bearer = {{"Authorization", "Bearer " + s.capability}};
    // The requests cover results, an unknown method and a notification, so replies with a result,
    // with an error and with an empty body are each compared between the two routes.
    for (std::string_view const text :
         {R"({"id":1,"method":"initialize"})", R"({"id":2,"method":"tools/list"})",
          R"({"id":3,"method":"tools/call","params":{"name":"ravelthorn_project_context_query","arguments":{}}})",
          R"({"id":4,"method":"nope"})", R"({"method":"notifications/initialized"})"}) {
        std::string const body(text);
        auto by_path = c.Post(s.path(), body, "application/json");
        auto by_bearer = c.Post("/pc-mcp/", bearer, body, "application/json");
        ASSERT_TRUE(by_path && by_bearer) << body;
        EXPECT_EQ(by_bearer->status, by_path->status) << body;
        EXPECT_EQ(by_bearer->body, by_path->body) << body;
    }

    // A revoked capability is refused as a bearer too.
    ASSERT_EQ(s.bridge->revoke("s1"), 1u);
    // The revoke above answered 1 although two capabilities had been minted, because other belongs
    // to session s2. The header that gave 200 a moment ago must now give 401.
    auto revoked = c.Post("/pc-mcp/", bearer, ping, "application/json");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 401);
}

// Sends head and the first bytes of its body, then reads what the server
// answers until it closes (nothing when it waits past the deadline instead).
std::string answer_before_body(std::uint16_t port, std::string const& head, std::size_t sent) {
    UniqueFd const fd = test::connect_loopback(port);
    // A failed connect returns the same empty text as a timeout, so the caller's check of the
    // status line fails and names the row.
    if (!fd) return {};
    // Only part of the declared body is sent and the connection stays open. A server that waited
    // for the rest would not answer, and the read would run into its 20 seconds.
    test::send_all(fd.get(), head + std::string(sent, ' '));
    auto const answer = test::read_until_closed(fd.get(), 20s);
    return answer.closed ? answer.text : std::string();
}

// A refusal that depends on the request's head alone must not wait for the body, so a client
// without a capability cannot make the server take in a large one.
TEST(McpEndpoint, AClientWithoutACapabilityIsAnsweredBeforeItsBody) {
    Served s;
    // The declared length is exactly the limit and therefore allowed, which makes 401 or 403 the
    // expected refusal rather than 413. The last row declares one byte more, with a valid
    // capability and Host, and is refused on the declared number alone.
    std::string const length = "Content-Length: " + std::to_string(kHandlerBodyLimit) + "\r\n\r\n";
    struct Row {
        char const* name;
        std::string head;
        char const* status;
        char const* code;
    } const rows[] = {
        {"unknown capability in the path",
         "POST /pc-mcp/not-a-capability HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, "HTTP/1.1 401", "-32001"},
        {"no bearer on the bare route", "POST /pc-mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, "HTTP/1.1 401",
         "-32001"},
        {"a page of another site", "POST " + s.path() + " HTTP/1.1\r\nHost: evil.example\r\n" + length,
         "HTTP/1.1 403", "-32004"},
        {"a declared body over the handler's limit",
         "POST " + s.path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(kHandlerBodyLimit + 1) + "\r\n\r\n",
         "HTTP/1.1 413", "-32002"},
    };
    for (auto const& row : rows) {
        // The 1000 bytes sent must stay below kHandlerBodyLimit. Otherwise the body would be
        // complete and the rows would no longer show an early answer.
        std::string const answer = answer_before_body(*s.bridge->port(), row.head, 1000);
        EXPECT_TRUE(answer.starts_with(row.status)) << row.name << ": " << answer;
        EXPECT_NE(answer.find(row.code), std::string::npos) << row.name << ": " << answer;
    }
}

TEST(McpEndpoint, TheObserverSeesABearerRequestUnderItsCapabilitysScope) {
    TaskPool pool{TaskPool::Options{.name = "mcp"}};
    // The observer is called from the bridge's side, not from the test's thread, so both the mutex
    // and the list must outlive the bridge's work.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // session id, method
    auto bridge = LoopbackMcpBridge::start({}, pool, {}, {},
                                           [&](CapabilityScope const& scope, RpcRequest const& request) {
                                               std::lock_guard lock(mutex);
                                               seen.emplace_back(scope.session_id, request.method);
                                           })
                      .value();
    std::string const capability =
        bridge->mint_scoped(CapabilityScope{"s7", "pkey", "wkey", "/p", "/p", ""}, "codex");
    httplib::Client c("127.0.0.1", *bridge->port());
    c.set_read_timeout(10, 0);
    auto ok = c.Post("/pc-mcp/", {{"Authorization", "Bearer " + capability}}, R"({"id":1,"method":"tools/list"})",
                     "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto refused = c.Post("/pc-mcp/", {{"Authorization", "Bearer nope"}}, R"({"id":2,"method":"ping"})",
                          "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Both shutdowns come before seen is read, which is why the comparison below takes no lock.
    // The refused ping is missing from the expected list: the observer hears of a request only
    // once its capability has been accepted.
    bridge->shutdown();
    pool.shutdown();
    std::vector<std::pair<std::string, std::string>> const expected = {{"s7", "tools/list"}};
    EXPECT_EQ(seen, expected);
}

TEST(McpEndpoint, InitializeListAndCallAnswerTheirResults) {
    Served s;
    auto c = s.client();
    // The client asks for protocol version "1999" and is given the server's own version instead of
    // an error.
    auto init = body_json(c.Post(s.path(), R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
                                 "application/json"));
    EXPECT_EQ(dump_json(init["result"]["protocolVersion"]), "\"2025-06-18\"");
    EXPECT_EQ(dump_json(init["result"]["capabilities"]), R"({"tools":{}})");
    EXPECT_EQ(dump_json(init["result"]["serverInfo"]), R"({"name":"ravelthorn_project_context","version":"1"})");
    // This pins the length of the instructions in bytes, so an edit that changes their length has
    // to change the number too.
    EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 725u);
    // Using the same id lets the whole replies be compared: leaving params out must make no
    // difference.
    auto again = body_json(c.Post(s.path(), R"({"id":1,"method":"initialize"})", "application/json"));
    EXPECT_EQ(again, init);

    auto list = body_json(c.Post(s.path(), R"({"id":2,"method":"tools/list"})", "application/json"));
    ASSERT_EQ(list["result"]["tools"].size(), 2u);
    EXPECT_EQ(list["result"]["tools"][0]["name"], "ravelthorn_project_context_query");

    // Without a project-context manager the query tool answers, not fails.
    auto call = body_json(c.Post(
        s.path(),
        R"({"id":3,"method":"tools/call","params":{"name":"  ravelthorn_project_context_query ","arguments":{}}})",
        "application/json"));
    Json const& result = call["result"];
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["structuredContent"]["status"], "unavailable");
    EXPECT_EQ(result["structuredContent"]["reason"], "manager_unavailable");
    EXPECT_EQ(result["structuredContent"]["phase"], "lookup");
    // The text item carries the structured content once more as serialized JSON, for clients that
    // read only text. Parsing it before comparing leaves formatting out of the check.
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    // The tool is found under its name with the mcp__ server prefix as well, and a call without
    // arguments still gets an answer. The query call above shows that spaces around a name are
    // dropped.
    auto report = body_json(c.Post(
        s.path(),
        R"({"id":4,"method":"tools/call","params":{"name":"mcp__ravelthorn_project_context__ravelthorn_project_context_report"}})",
        "application/json"));
    EXPECT_EQ(dump_json(report["result"]["structuredContent"]),
              R"({"status":"unavailable","acceptedObservationIds":[],"discarded":[],"verifiedProofIds":[],"provisionalProofIds":[]})");
}

// A permit belongs to the work and not to the HTTP reply: eight calls fill one capability, the
// deadline answers them, and the capability stays full until the work itself ends.
TEST(McpEndpoint, EightCallsPerCapabilityAndPermitsHeldUntilTheWorkEnds) {
    Served s;
    std::string const other =
        s.bridge->mint_scoped(CapabilityScope{"s2", "pkey", "wkey", "/p", "/p", ""}, "claude_code");
    std::string const slow = R"({"id":9,"method":"tools/call","params":{"name":"slow"}})";
    std::vector<std::thread> callers;
    // Each thread writes only the element of its own index, and the test reads them after join, so
    // no lock is needed. A status left at 0 means that the request failed.
    std::vector<int> statuses(8, 0);
    std::vector<std::string> bodies(8);
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            // Each thread needs its own client, because one httplib client sends one request at a
            // time and the calls would queue up instead of overlapping.
            auto c = s.client();
            if (auto r = c.Post(s.path(), slow, "application/json")) {
                statuses[i] = r->status;
                bodies[i] = r->body;
            }
        });
    // Waiting until all eight are inside the tool makes sure the next request meets a full
    // capability and not one that is still filling.
    ASSERT_TRUE(test::eventually([&] { return s.slow_running == 8; }));

    auto c = s.client();
    // A plain ping is refused too, so the limit counts requests of other methods and not just tool
    // calls. Its id "n" comes back, so the body is read before the refusal is written.
    auto ninth = c.Post(s.path(), R"({"id":"n","method":"ping"})", "application/json");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->status, 429);
    EXPECT_EQ(ninth->body, R"({"jsonrpc":"2.0","id":"n","error":{"code":-32003,"message":"too many concurrent calls"}})");
    // A notification has no reply to carry the error, so it gets 204 even when the capability is
    // full.
    auto ninth_notification = c.Post(s.path(), R"({"method":"ping"})", "application/json");
    ASSERT_TRUE(ninth_notification);
    EXPECT_EQ(ninth_notification->status, 204);
    // The count is kept per capability: session s2 still answers while s1 is full.
    auto elsewhere = c.Post("/pc-mcp/" + other, R"({"id":1,"method":"ping"})", "application/json");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 200);

    // The deadline answers the eight calls while their work still runs.
    for (auto& t : callers) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(statuses[i], 200);
        EXPECT_EQ(bodies[i],
                  R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"request deadline elapsed"}})");
    }
    EXPECT_EQ(s.slow_finished, 0);
    // All eight callers have their replies by now, yet the ninth place is still refused, because
    // the gate is closed and the work goes on.
    auto still_full = c.Post(s.path(), R"({"id":1,"method":"ping"})", "application/json");
    ASSERT_TRUE(still_full);
    EXPECT_EQ(still_full->status, 429);

    s.gate.open();
    ASSERT_TRUE(test::eventually([&] { return s.slow_finished == 8; }));
    // slow_finished rises just before the tool returns, so the permits may be given back a little
    // later. Polling with ping allows for that gap where a single request might still see 429.
    ASSERT_TRUE(test::eventually([&] {
        auto r = c.Post(s.path(), R"({"id":1,"method":"ping"})", "application/json");
        return r && r->status == 200;
    }));
}

TEST(McpEndpoint, ARevokedSessionIsRefused) {
    Served s;
    auto c = s.client();
    auto before = c.Post(s.path(), R"({"id":1,"method":"ping"})", "application/json");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    // The route with the capability in its path must notice the revoke at once: the same client
    // and the same path go from 200 to 401.
    EXPECT_EQ(s.bridge->revoke("s1"), 1u);
    auto after = c.Post(s.path(), R"({"id":1,"method":"ping"})", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
