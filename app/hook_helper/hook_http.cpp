/*
 * Sends one JSON POST to the loopback address over a non-blocking TCP socket and turns what
 * happens into an HttpOutcome. One deadline, computed at the start, bounds connecting, sending and
 * receiving, since all waiting goes through wait_for. The reply gathers in one buffer until its
 * framing (Content-Length, chunked coding or the peer's close) shows it is whole. It is then
 * parsed in a fixed order: status line, error status, body. A body is returned only with exit code
 * 0.
 */
#include "hook_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace ravel::hook {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoConnection = 7;
constexpr int kWeirdReply = 8;
constexpr int kHttpError = 22;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;
constexpr int kSendFailed = 55;
constexpr int kReceiveFailed = 56;

// Owns the descriptor, so each early return in post_json closes it. Copying is deleted because two
// owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Milliseconds left before the deadline (0 when it has passed).
int remaining_ms(Clock::time_point deadline) {
    // The cast drops fractions, so with 0.9 ms left this gives 0 and the caller treats the time as
    // up.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Computed anew on each pass, so a poll interrupted by a signal resumes with the time that
        // is left, not the full limit.
        int const left = remaining_ms(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        int const n = ::poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the following call reports the error
    }
}

// Changes ASCII letters only and keeps the length, so offsets found in the result also fit the
// original text.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of a header in the head (names compared without case).
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    std::string const lowered = lower(head);
    // The leading line break ties the name to the start of a line, so neither the status line nor
    // text inside a value can match. The head must therefore keep the line break that ends its
    // last header.
    std::string const key = "\r\n" + lower(name) + ":";
    std::size_t const at = lowered.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + key.size();
    std::size_t const stop = head.find("\r\n", start);
    while (start < stop && (head[start] == ' ' || head[start] == '\t')) ++start;
    std::size_t end = stop == std::string::npos ? head.size() : stop;
    while (end > start && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
    // Cut from the original head, not the lowered copy, so the value keeps its case.
    return std::string(head.substr(start, end - start));
}

// Decodes a chunked body; nothing while it is incomplete or malformed.
std::optional<std::string> dechunk(std::string_view data, bool& complete) {
    std::string out;
    std::size_t pos = 0;
    // An unfinished body returns the chunks decoded so far with complete still false; a size line
    // that starts with no number returns nullopt. For "5\r\nhello\r\n0\r\n", the first size line
    // ends at 1, the data starts at 3, and the next size line is read at 3 + 5 + 2 = 10.
    complete = false;
    for (;;) {
        std::size_t const line_end = data.find("\r\n", pos);
        if (line_end == std::string_view::npos) return out;
        char* parsed_end = nullptr;
        std::string const size_text(data.substr(pos, line_end - pos));
        // Parsing stops at the first character that is not a hex digit, so an extension after the
        // size is ignored.
        unsigned long const size = std::strtoul(size_text.c_str(), &parsed_end, 16);
        if (parsed_end == size_text.c_str()) return std::nullopt;
        pos = line_end + 2;
        if (size == 0) {
            complete = true;
            return out;
        }
        // Waits for the chunk's closing line break as well as its data, so pos never moves past
        // the end of data.
        if (data.size() < pos + size + 2) return out;
        out.append(data.substr(pos, size));
        pos += size + 2;
    }
}

}  // namespace

HttpOutcome post_json(std::uint16_t port, std::string_view path, std::string_view token, std::string_view body,
                      int limit_secs) {
    auto const deadline = Clock::now() + std::chrono::seconds(limit_secs);
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return {kNoConnection, 0, {}};
    int const one = 1;
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A non-blocking connect normally reports EINPROGRESS; the socket turns writable once the
        // attempt has ended, well or badly, and SO_ERROR tells which.
        if (errno != EINPROGRESS) return {kNoConnection, 0, {}};
        if (!wait_for(sock.fd(), POLLOUT, deadline)) return {kTimedOut, 0, {}};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {kNoConnection, 0, {}};
    }

    std::string request = "POST ";
    request.append(path);
    request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAccept: */*\r\nContent-Type: application/json\r\nX-Ravelthorn-Approval-Token: ";
    request.append(token);
    request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request.append(body);
    for (std::size_t sent = 0; sent < request.size();) {
        // May take only part of the request, hence the running offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t const n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(sock.fd(), POLLOUT, deadline)) return {kTimedOut, 0, {}};
            continue;
        }
        // The server may have answered already (a body over its limit).
        break;
    }

    std::string data;
    std::size_t head_end = std::string::npos;
    for (;;) {
        // The position is kept once found, so later passes don't search the growing buffer again.
        if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string_view const head(data.data(), head_end + 2);
            std::string_view const rest = std::string_view(data).substr(head_end + 4);
            if (auto length = header_value(head, "Content-Length")) {
                if (rest.size() >= std::strtoull(length->c_str(), nullptr, 10)) break;
            } else if (auto coding = header_value(head, "Transfer-Encoding"); coding && lower(*coding) == "chunked") {
                bool complete = false;
                // Decodes from the first chunk on each pass; the text is dropped here because only
                // completeness matters until the loop ends.
                if (!dechunk(rest, complete)) return {kWeirdReply, 0, {}};
                if (complete) break;
            }
        }
        if (!wait_for(sock.fd(), POLLIN, deadline)) return {kTimedOut, 0, {}};
        char buf[16384];
        ssize_t const n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // The peer closed. Whether the reply was whole by then is decided after the loop.
        if (n == 0) break;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return {kReceiveFailed, 0, {}};
    }
    if (data.empty()) return {kEmptyReply, 0, {}};
    if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos || !data.starts_with("HTTP/1.")) return {kWeirdReply, 0, {}};
    std::size_t const space = data.find(' ');
    // Guards the three digits read next: in "HTTP/1.1 200 OK" the space is at 8 and the digits at
    // 9 to 11, building 2, 20, 200.
    if (space == std::string::npos || space + 4 > data.size()) return {kWeirdReply, 0, {}};
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (data[i] < '0' || data[i] > '9') return {kWeirdReply, 0, {}};
        status = status * 10 + (data[i] - '0');
    }
    // Comes before the body checks, so an error status is reported even when its body was cut
    // short.
    if (status >= 400) return {kHttpError, status, {}};

    std::string_view const head(data.data(), head_end + 2);
    std::string_view const rest = std::string_view(data).substr(head_end + 4);
    std::string body_out;
    if (auto length = header_value(head, "Content-Length")) {
        std::size_t const want = std::strtoull(length->c_str(), nullptr, 10);
        if (rest.size() < want) return {kReceiveFailed, status, {}};
        // Bytes beyond the announced length are dropped.
        body_out.assign(rest.substr(0, want));
    } else if (auto coding = header_value(head, "Transfer-Encoding"); coding && lower(*coding) == "chunked") {
        bool complete = false;
        auto decoded = dechunk(rest, complete);
        if (!decoded || !complete) return {kReceiveFailed, status, {}};
        body_out = std::move(*decoded);
    } else {
        // With neither framing header, the body is whatever arrived before the peer closed.
        body_out.assign(rest);
    }
    return {0, status, std::move(body_out)};
}

}  // namespace ravel::hook
