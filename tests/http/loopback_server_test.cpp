/*
 * Runs a real server on a loopback port and checks how it routes, limits and ends connections.
 * Ordinary requests go through httplib clients; raw sockets send what such a client would not,
 * such as unfinished heads or a body that never comes. A test binds through Served, sets routes,
 * limits and hooks, calls start and then connects to the port the server reports. Handlers run
 * while the test thread goes on, so results come back through captured variables. Waits carry a
 * time limit, so a server that fails to react fails the test instead of hanging it.
 */
#include "http/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "process/subprocess.h"
#include "support/loopback_socket.h"
#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so tests can run side by side. The destructor stops the
// server even when an ASSERT leaves the test early, and it may follow an explicit stop, so stop
// has to bear being called twice.
struct Served {
    std::shared_ptr<LoopbackServer> server = LoopbackServer::bind(0).value();
    ~Served() { server->stop(); }
};

using test::send_all;

// What the server sends until it closes the connection, or until the
// deadline passes.
std::string text_until_closed(int fd) { return test::read_until_closed(fd, 20s).text; }

// One request over a socket of our own; the raw answer.
std::string raw_request(std::uint16_t port, std::string const& request) {
    // A failed connection gives an empty text, which no expected status line matches.
    UniqueFd fd = test::connect_loopback(port);
    if (!fd) return {};
    // After sending, only the write side is shut: the server sees that no more will come, while
    // its answer can still be read.
    send_all(fd.get(), request);
    ::shutdown(fd.get(), SHUT_WR);
    return text_until_closed(fd.get());
}

// Whether the server has ended the connection (with an answer or without);
// what it sent is dropped.
bool ended_by_server(int fd) {
    char buf[4096];
    for (;;) {
        // Never blocks. Zero means the server closed the connection; no data yet, or an
        // interrupted call, means it is still open; another error, such as a reset, counts as
        // ended. Once closed, a socket keeps reporting so, which lets callers poll it repeatedly.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// The threads of this process.
std::size_t thread_count() {
    // Linux lists one entry per thread in this folder. Threads may end during the walk, so errors
    // go into ec instead of being thrown, and the count reached so far is returned.
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

TEST(LoopbackServer, ServesKeptAliveConnectionsAndTellsMethodFromPath) {
    Served s;
    int calls = 0;
    s.server->get("/ping", [&](HttpRequest const&, HttpResponse& res) {
        ++calls;
        res.set_content("pong", "text/plain");
    });
    s.server->start(nullptr);
    httplib::Client c("127.0.0.1", s.server->port());
    // With keep-alive the three requests below can share one connection, so the server has to go
    // on reading after its first answer.
    c.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        auto r = c.Get("/ping");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "pong");
    }
    EXPECT_EQ(calls, 3);
    // A known path with the wrong method is 405, an unknown path 404.
    EXPECT_EQ(c.Post("/ping", "", "text/plain")->status, 405);
    EXPECT_EQ(c.Get("/other")->status, 404);
    // A request line of a single word cannot be parsed. Searching backwards from position 0 finds
    // the text only at the very start, so the result 0 means that the answer begins with it.
    EXPECT_EQ(raw_request(s.server->port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    // Asked outside any handler, where there is no current client, the probe must still be
    // callable and answer false.
    EXPECT_FALSE(LoopbackServer::current_client_gone_probe()());
}

// The handlers' own request and answer forms carry what crosses into and out
// of the HTTP module: method, path, body and headers (names without letter
// case) in; status, content and added headers out; the error hook sees the
// answer of a refused request and may rewrite it.
TEST(LoopbackServer, HandlersReadTheRequestAndShapeTheAnswer) {
    Served s;
    // Room for the 5 bytes of hello, but not for the 64 bytes sent later.
    s.server->set_body_limit(16);
    s.server->post("/echo", [](HttpRequest const& req, HttpResponse& res) {
        // Looks up one header in lower and in upper case and another that was not sent. The
        // expected value, POST /echo abc has lacks[], shows that a missing header reads as empty
        // text.
        res.set_header("X-Seen", req.method + " " + req.path + " " + req.get_header_value("x-token") + " " +
                                     (req.has_header("X-TOKEN") ? "has" : "lacks") + " " +
                                     (req.has_header("X-Other") ? "has" : "lacks") + "[" +
                                     req.get_header_value("X-Other") + "]");
        // A second value under the same name is added, not put in place of the first; the client
        // counts two below.
        res.set_header("X-Seen", "twice");
        res.status = 201;
        res.set_content(req.body, "text/x-echo");
    });
    // A handler that sets nothing still gives a 200 with an empty body.
    s.server->get("/quiet", [](HttpRequest const&, HttpResponse&) {});
    std::vector<int> hooked;
    s.server->set_error_hook([&](HttpRequest const& req, HttpResponse& res) {
        // The status is already set when the hook runs. Returning false leaves the answer as it
        // is, as for /nowhere; returning true keeps the hook's content.
        hooked.push_back(res.status);
        if (req.path != "/echo") return false;
        res.set_content("refused " + std::to_string(res.status), "text/plain");
        return true;
    });
    s.server->start(nullptr);
    httplib::Client c("127.0.0.1", s.server->port());

    auto echo = c.Post("/echo", httplib::Headers{{"X-Token", "abc"}}, "hello", "text/plain");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 201);
    EXPECT_EQ(echo->body, "hello");
    EXPECT_EQ(echo->get_header_value("Content-Type"), "text/x-echo");
    EXPECT_EQ(echo->get_header_value_count("X-Seen"), 2u);
    EXPECT_EQ(echo->get_header_value("X-Seen", 0), "POST /echo abc has lacks[]");

    auto quiet = c.Get("/quiet");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->status, 200);
    EXPECT_EQ(quiet->body, "");

    auto large = c.Post("/echo", std::string(64, 'x'), "text/plain");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 413);
    EXPECT_EQ(large->body, "refused 413");
    auto wrong_method = c.Get("/echo");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(wrong_method->body, "refused 405");
    auto unknown = c.Get("/nowhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Only the three refusals reached the hook, in the order they were made; the 201 and the 200
    // did not.
    EXPECT_EQ(hooked, (std::vector<int>{413, 405, 404}));
}

TEST(LoopbackServer, KeepsItsSocketsOutOfChildProcesses) {
    Served s;
    // The shell is started from inside a handler, when the listening socket and this request's
    // connection are both open and could be inherited.
    s.server->get("/fds", [](HttpRequest const&, HttpResponse& res) {
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "ls -l /proc/$$/fd"};
        auto out = run_with_deadline(options, std::chrono::seconds(10));
        res.set_content(out ? out->stdout_text : "spawn failed", "text/plain");
    });
    s.server->start(nullptr);
    std::string answer = raw_request(s.server->port(), "GET /fds HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    // Linux shows an open socket in this listing as socket: with a number, so one inherited
    // descriptor would be enough to fail here.
    EXPECT_EQ(answer.find("socket:"), std::string::npos) << answer;
}

// Neither a header flood nor an endless request line is buffered: past its
// bound the head is refused, and the server serves on.
TEST(LoopbackServer, RefusesRequestHeadsOverTheirBounds) {
    Served s;
    s.server->get("/ping", [](HttpRequest const&, HttpResponse& res) { res.set_content("pong", "text/plain"); });
    s.server->start(nullptr);
    // Adds whole lines of 111 bytes until the size is reached, so the head may run over it by less
    // than one line. The head of 40 KiB gets 369 of them.
    auto head_with = [](std::size_t header_bytes) {
        std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        while (head.size() < header_bytes) head += "X-Flood: " + std::string(100, 'a') + "\r\n";
        return head + "\r\n";
    };
    // The accepted row matters as much as the refused ones: it shows that many headers are fine as
    // long as their total stays within the bound.
    struct Case {
        char const* what;
        std::string request;
        char const* status_line;
    } const cases[] = {
        {"a header flood", head_with(1 << 20), "HTTP/1.1 431 "},
        {"a long request line", "GET /" + std::string(16 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 "},
        {"many headers within the bound", head_with(40 * 1024), "HTTP/1.1 200 "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const answer = raw_request(s.server->port(), c.request);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    }
    // A new client after the refusals shows that they cost only their own connections.
    httplib::Client client("127.0.0.1", s.server->port());
    auto after = client.Get("/ping");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "pong");
}

// The head has one deadline as a whole: a client that keeps sending a byte
// now and then is cut off all the same, and a silent one is closed.
TEST(LoopbackServer, CutsOffAHeadThatTakesTooLong) {
    Served s;
    // Short enough for a quick test, yet several times the 50 ms pause between the lines sent
    // below.
    s.server->set_head_deadline(300ms);
    s.server->get("/ping", [](HttpRequest const&, HttpResponse& res) { res.set_content("pong", "text/plain"); });
    s.server->start(nullptr);

    UniqueFd slow = test::connect_loopback(s.server->port());
    ASSERT_TRUE(slow);
    auto const started = std::chrono::steady_clock::now();
    send_all(slow.get(), "GET /ping HTTP/1.1\r\n");
    std::string answer;
    // A new line goes out at least every 50 ms or so, so a timeout that restarted with each read
    // would never run out. A deadline for the whole head passes after about six rounds.
    for (int i = 0; i < 400; ++i) {
        send_all(slow.get(), "X-Slow: 1\r\n");
        pollfd p{slow.get(), POLLIN, 0};
        // The poll wakes early once the server answers or closes; otherwise it serves as the pause
        // between two lines.
        if (::poll(&p, 1, 50) > 0) {
            answer = text_until_closed(slow.get());
            break;
        }
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    // All 400 rounds would take about 20 seconds, so a time under 15 shows that the server ended
    // the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    // This client sends nothing at all. Only the closing is checked, with or without an answer.
    UniqueFd silent = test::connect_loopback(s.server->port());
    ASSERT_TRUE(silent);
    EXPECT_TRUE(test::eventually([&] { return ended_by_server(silent.get()); }, 15s));
}

// Over its limit a server makes room by closing the connection that has
// waited longest for its request, so a flood of slow clients neither grows
// its threads nor keeps others out; connections whose handlers run are left
// be, and a client that finds all of them busy is answered 503.
TEST(LoopbackServer, KeepsItsConnectionsBoundedDuringAFlood) {
    constexpr std::size_t kLimit = 4;
    Served s;
    s.server->set_connection_limit(kLimit);
    test::Gate release;
    std::atomic<int> waiting{0};
    s.server->get("/ping", [](HttpRequest const&, HttpResponse& res) { res.set_content("pong", "text/plain"); });
    s.server->get("/wait", [&](HttpRequest const&, HttpResponse& res) {
        ++waiting;
        // The wait is bounded, so a test that fails before opening the gate does not leave the
        // handlers stuck.
        release.wait(20s);
        res.set_content("released", "text/plain");
    });
    s.server->start(nullptr);
    // Counted after start, so the server's standing threads are in the baseline and only those
    // added for connections show up later.
    std::size_t const threads_before = thread_count();

    std::vector<UniqueFd> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(test::connect_loopback(s.server->port()));
        ASSERT_TRUE(flood.back());
        // The blank line that ends a head is left out, so these connections stay waiting for their
        // request and are the ones that may be closed.
        send_all(flood.back().get(), "GET /ping HTTP/1.1\r\nHost: x\r\n");
    }
    auto closed_flood = [&] {
        std::size_t closed = 0;
        for (auto const& fd : flood) closed += ended_by_server(fd.get()) ? 1 : 0;
        return closed;
    };
    // Of 40 connections at most 4 may stay open, so at least 36 must have been closed.
    EXPECT_TRUE(test::eventually([&] { return closed_flood() >= flood.size() - kLimit; }, 15s));
    EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before + kLimit; }, 15s)) << thread_count();

    // Unfinished connections may still fill the limit here, yet a complete request gets in because
    // one of them can give way.
    httplib::Client client("127.0.0.1", s.server->port());
    auto during = client.Get("/ping");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->body, "pong");

    std::vector<std::thread> waiters;
    std::vector<std::string> released(kLimit);
    // The waiters start one at a time, each only after the one before has reached its handler.
    // Started together, one could still be waiting for its request to be read and be closed to
    // make room for another.
    for (std::size_t i = 0; i < kLimit; ++i) {
        waiters.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", s.server->port());
            // Longer than the 20 seconds the gate may hold the handler, so the client does not
            // give up first.
            c.set_read_timeout(30, 0);
            if (auto r = c.Get("/wait")) released[i] = r->body;
        });
        EXPECT_TRUE(test::eventually([&] { return waiting.load() == static_cast<int>(i + 1); }, 15s));
    }
    // All four places are now held by running handlers and none may be closed, so the fifth client
    // is turned away.
    std::string const busy = raw_request(s.server->port(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
    // Must come before the joins, or they would wait until the handlers' own time limit ran out.
    release.open();
    for (auto& t : waiters) t.join();
    // Each waiter received its full answer, so neither the flood nor the refused client cut off a
    // running handler.
    EXPECT_EQ(released, std::vector<std::string>(kLimit, "released"));
}

// The body limit holds however the body arrives: with a length, chunked, or
// compressed (counted as it inflates). A body over it never reaches the
// handler; a multipart media type is a body like any other.
TEST(LoopbackServer, CountsEveryBodyAsItArrives) {
    Served s;
    s.server->set_body_limit(1000);
    // Atomic because handlers count on the server's side while the test thread reads.
    std::atomic<int> calls{0};
    s.server->post("/echo", [&](HttpRequest const& req, HttpResponse& res) {
        ++calls;
        res.status = 201;
        res.set_header("X-Type", req.get_header_value("Content-Type"));
        res.set_content(req.body, "text/plain");
    });
    s.server->start(nullptr);
    // httplib calls the returned function repeatedly with the number of bytes sent so far, and it
    // ends the body at chunks times size. So 10 chunks of 300 make 3000 bytes, over the limit, and
    // 3 make 900, within it.
    auto chunked = [](std::size_t chunks, std::size_t size) {
        return [chunks, size](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= chunks * size) {
                sink.done();
                return true;
            }
            std::string const chunk(size, 'c');
            return sink.write(chunk.data(), chunk.size());
        };
    };
    // The 50,000 equal letters compress to far less than 1000 bytes, so that row is refused only
    // if the inflated size is counted. The PUT row is over the limit too but gets 405, as its
    // method has no route.
    struct Case {
        char const* what;
        bool compress;
        std::function<httplib::Result(httplib::Client&)> send;
        int status;
        std::string echoed;
    } const cases[] = {
        {"a declared length over the limit", false,
         [](httplib::Client& c) { return c.Post("/echo", std::string(5000, 'x'), "text/plain"); }, 413, ""},
        {"a chunked body over the limit", false,
         [&](httplib::Client& c) { return c.Post("/echo", chunked(10, 300), "text/plain"); }, 413, ""},
        {"a gzip body inflating over the limit", true,
         [](httplib::Client& c) { return c.Post("/echo", std::string(50'000, 'z'), "text/plain"); }, 413, ""},
        {"a chunked body within the limit", false,
         [&](httplib::Client& c) { return c.Post("/echo", chunked(3, 300), "text/plain"); }, 201,
         std::string(900, 'c')},
        {"a gzip body within the limit", true,
         [](httplib::Client& c) { return c.Post("/echo", std::string(800, 'z'), "text/plain"); }, 201,
         std::string(800, 'z')},
        {"a multipart media type", false,
         [](httplib::Client& c) { return c.Post("/echo", "hello", "multipart/form-data; boundary=json"); }, 201,
         "hello"},
        {"another method with a chunked body", false,
         [&](httplib::Client& c) { return c.Put("/echo", chunked(10, 300), "text/plain"); }, 405, ""},
    };
    int expected_calls = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Client client("127.0.0.1", s.server->port());
        client.set_compress(c.compress);
        auto r = c.send(client);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.echoed);
        // Only accepted bodies may raise the count. Comparing after each case shows which one let
        // a refused body through to the handler.
        if (c.status == 201) ++expected_calls;
        EXPECT_EQ(calls.load(), expected_calls);
    }
    // The media type must reach the handler whole, with its boundary parameter.
    auto multipart = httplib::Client("127.0.0.1", s.server->port()).Post("/echo", "x", "multipart/form-data; boundary=b");
    ASSERT_TRUE(multipart);
    EXPECT_EQ(multipart->get_header_value("X-Type"), "multipart/form-data; boundary=b");
}

TEST(LoopbackServer, AGateJudgesTheHeadBeforeAnyBodyIsRead) {
    Served s;
    // Far above the route's own bound of 1000, so the refusals with 413 below can only come from
    // the gate's bound.
    s.server->set_body_limit(1 << 20);
    std::atomic<int> calls{0};
    std::atomic<bool> body_seen_by_gate{false};
    s.server->post(
        "/gated",
        [&](HttpRequest const& req, HttpResponse& res) {
            ++calls;
            res.set_content(req.body, "text/plain");
        },
        BodyGate{[&](HttpRequest const& req, HttpResponse& res) {
                     // Records whether the gate was ever handed any body; it has to decide from
                     // the head alone.
                     if (!req.body.empty()) body_seen_by_gate = true;
                     // The gate refuses by setting a status and content; when it leaves the answer
                     // untouched, the request goes on to its body and handler.
                     if (req.get_header_value("X-Key") != "k") {
                         res.status = 401;
                         res.set_content("no key", "text/plain");
                     }
                 },
                 1000});
    s.server->start(nullptr);

    // Refused from the head while the declared body has not come: the answer
    // arrives at once and the connection ends.
    UniqueFd fd = test::connect_loopback(s.server->port());
    ASSERT_TRUE(fd);
    // Declares 900 bytes but sends two and keeps the connection open. A server that waited for the
    // rest before judging would not answer in time.
    send_all(fd.get(), "POST /gated HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\nxx");
    std::string const refused = text_until_closed(fd.get());
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
    EXPECT_NE(refused.find("no key"), std::string::npos);

    struct Case {
        char const* what;
        std::function<httplib::Result(httplib::Client&)> send;
        int status;
    } const cases[] = {
        {"a declared length over the route's bound",
         [](httplib::Client& c) { return c.Post("/gated", {{"X-Key", "k"}}, std::string(1001, 'x'), "text/plain"); },
         413},
        {"a chunked body over the route's bound",
         [](httplib::Client& c) {
             return c.Post("/gated", {{"X-Key", "k"}},
                           [](std::size_t offset, httplib::DataSink& sink) {
                               // Four chunks of 300 make 1200 bytes. The first three fit the bound
                               // of 1000 and the fourth would pass it, so 900 bytes are kept.
                               if (offset >= 1200) {
                                   sink.done();
                                   return true;
                               }
                               return sink.write(std::string(300, 'c').data(), 300);
                           },
                           "text/plain");
         },
         413},
        {"a body within it", [](httplib::Client& c) { return c.Post("/gated", {{"X-Key", "k"}}, std::string(1000, 'x'), "text/plain"); },
         200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Client client("127.0.0.1", s.server->port());
        auto r = c.send(client);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
    }
    // Of the four requests only the one with exactly 1000 bytes reaches the handler, so the bound
    // itself is still allowed. The body declared as 1001 bytes is refused by its length and adds
    // nothing to the bytes read.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(body_seen_by_gate.load());
    // The chunked body is kept up to where it passed the bound, the accepted one whole.
    EXPECT_EQ(s.server->body_bytes_read(), 900u + 1000u);
}

TEST(LoopbackServer, RefusesConnectionsOnceStopped) {
    Served s;
    s.server->start(nullptr);
    // Read while the server still runs, so the client below tries the very port that was served.
    std::uint16_t port = s.server->port();
    s.server->stop();
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    auto r = c.Get("/");
    EXPECT_FALSE(r);
    // The failure must come from connecting, not from reading an answer: the port no longer
    // accepts connections once stop has returned.
    EXPECT_EQ(r.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace ravel
