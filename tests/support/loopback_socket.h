// A raw client socket to a server on this machine's loopback, for tests that
// send what no HTTP client would (a head without its body, a slow head) and
// read the server's answer byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace ravel::test {

/// A close-on-exec socket connected to port on 127.0.0.1; invalid when the
/// connection failed.
inline UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

/// Sends all of text, stopping early when the server no longer takes it.
inline void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t const n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// What a server sent on a connection.
struct ServerAnswer {
    std::string text;     ///< every byte received
    bool closed = false;  ///< the server ended the connection before the deadline
};

/// Reads what the server sends until it ends the connection or the deadline
/// passes.
inline ServerAnswer read_until_closed(int fd, std::chrono::milliseconds deadline) {
    ServerAnswer answer;
    auto const until = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return answer;
        ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            answer.closed = true;
            return answer;
        }
        answer.text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace ravel::test
