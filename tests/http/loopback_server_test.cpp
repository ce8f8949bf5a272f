#include "http/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    s.server->router().Get("/ping", [&](httplib::Request const&, httplib::Response& res) {
        ++calls;
        res.set_content("pong", "text/plain");
    });
    s.server->note_route("/ping");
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

TEST(LoopbackServer, KeepsItsSocketsOutOfChildProcesses) {
    Served s;
    s.server->router().Get("/fds", [](httplib::Request const&, httplib::Response& res) {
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
