#include "http/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process/subprocess.h"
#include "runtime/task_pool.h"

namespace ravel {
namespace {

struct Served {
    TaskPool pool{TaskPool::Options{.name = "http"}};
    std::shared_ptr<LoopbackServer> server = LoopbackServer::bind(0).value();
    ~Served() {
        server->stop();
        pool.shutdown();
    }
};

// One request over a close-on-exec socket of our own; the raw answer.
std::string raw_request(std::uint16_t port, std::string const& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    (void)::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

TEST(LoopbackServer, ServesKeptAliveConnectionsAndTellsMethodFromPath) {
    Served s;
    int calls = 0;
    s.server->get("/ping", [&](HttpRequest const&, HttpResponse& res) {
        ++calls;
        res.set_content("pong", "text/plain");
    });
    s.server->start(s.pool, nullptr);
    httplib::Client c("127.0.0.1", s.server->port());
    c.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        auto r = c.Get("/ping");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "pong");
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(c.Post("/ping", "", "text/plain")->status, 405);
    EXPECT_EQ(c.Get("/other")->status, 404);
    EXPECT_EQ(raw_request(s.server->port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_FALSE(LoopbackServer::current_client_gone_probe()());
}

// The handlers' own request and answer forms carry what crosses into and out
// of the HTTP module: method, path, body and headers (names without letter
// case) in; status, content and added headers out; the error hook sees the
// answer of a refused request and may rewrite it.
TEST(LoopbackServer, HandlersReadTheRequestAndShapeTheAnswer) {
    Served s;
    s.server->set_body_limit(16);
    s.server->post("/echo", [](HttpRequest const& req, HttpResponse& res) {
        res.set_header("X-Seen", req.method + " " + req.path + " " + req.get_header_value("x-token") + " " +
                                     (req.has_header("X-TOKEN") ? "has" : "lacks") + " " +
                                     (req.has_header("X-Other") ? "has" : "lacks") + "[" +
                                     req.get_header_value("X-Other") + "]");
        res.set_header("X-Seen", "twice");
        res.status = 201;
        res.set_content(req.body, "text/x-echo");
    });
    s.server->get("/quiet", [](HttpRequest const&, HttpResponse&) {});
    std::vector<int> hooked;
    s.server->set_error_hook([&](HttpRequest const& req, HttpResponse& res) {
        hooked.push_back(res.status);
        if (req.path != "/echo") return false;
        res.set_content("refused " + std::to_string(res.status), "text/plain");
        return true;
    });
    s.server->start(s.pool, nullptr);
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
    EXPECT_EQ(hooked, (std::vector<int>{413, 405, 404}));
}

TEST(LoopbackServer, KeepsItsSocketsOutOfChildProcesses) {
    Served s;
    s.server->get("/fds", [](HttpRequest const&, HttpResponse& res) {
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "ls -l /proc/$$/fd"};
        auto out = run_with_deadline(options, std::chrono::seconds(10));
        res.set_content(out ? out->stdout_text : "spawn failed", "text/plain");
    });
    s.server->start(s.pool, nullptr);
    std::string answer = raw_request(s.server->port(), "GET /fds HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("socket:"), std::string::npos) << answer;
}

TEST(LoopbackServer, RefusesConnectionsOnceStopped) {
    Served s;
    s.server->start(s.pool, nullptr);
    std::uint16_t port = s.server->port();
    s.server->stop();
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    auto r = c.Get("/");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace ravel
