/*
 * Reserves a loopback port, waits for the browser to connect to it and turns the one request read
 * there into the values that sign-in continues with. The caller binds first, because the port
 * number has to be known before the browser is sent away, and then passes the same LoopbackBind to
 * receive_callback. That function polls the listeners, accepts a connection, reads once and hands
 * the text to parse_callback_request, whose verdict selects the answer built by callback_answer.
 * No state is kept between calls: the listening sockets belong to the LoopbackBind and the
 * accepted connection to a local UniqueFd.
 */
#include "cloud/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cloud/url.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel::cloud {

namespace {

// Shared by the UTF-8 check and nearly all parsing checks, so a wrong state reads the same as a
// broken request line; a wrong path has its own text.
constexpr char kMalformed[] = "The browser callback was malformed.";

// Joins four random bytes, highest first: 01 02 03 04 become 0x01020304. Each byte is widened
// before its shift, since a byte promoted to int could overflow when moved up by 24 bits.
std::uint32_t random_u32() {
    auto bytes = random_bytes(4);
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

// Returns an invalid UniqueFd when a socket, bind or listen call fails, so callers need to test
// only the descriptor.
UniqueFd listen_on(int family, std::uint16_t port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return UniqueFd();
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        // Keeps this socket to IPv6 alone, apart from the IPv4 listener that already holds the
        // same port number.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // Connections queue in the kernel from here on, so a browser that connects before
    // receive_callback starts polling is not turned away.
    if (rc != 0 || ::listen(fd.get(), 4) != 0) return UniqueFd();
    return fd;
}

// The base64url alphabet without padding. The parameter is unsigned because isalnum is undefined
// for negative char values.
bool is_auth_byte(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// Gathers the differences of all bytes before testing them, so the time does not reveal where the
// first mismatch lies; only unequal lengths return early. For "ab" and "ac" diff ends as 0x62 ^
// 0x63 = 1, hence false.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Best effort: a browser that has gone away does not change the outcome of the sign-in, so nothing
// is reported. Closing the write side tells the browser that the answer is complete.
void answer(int fd, std::string_view status, std::string_view body) {
    std::string bytes = callback_answer(status, body);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, which would end the process
        // by default; MSG_DONTWAIT makes a full send buffer end the loop instead of blocking it.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

bool local_peer(sockaddr_storage const& peer) {
    if (peer.ss_family == AF_INET) {
        auto const& a = reinterpret_cast<sockaddr_in const&>(peer);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        auto const& a = reinterpret_cast<sockaddr_in6 const&>(peer);
        return std::memcmp(&a.sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace

// IPv4 is required and IPv6 optional: a port that fails on IPv4 is given up for another draw,
// while a failure on ::1 leaves ipv6 invalid and still counts as success.
CloudResult<LoopbackBind> bind_loopback_listener() {
    for (int attempt = 0; attempt < 128; ++attempt) {
        // The shift leaves 14 bits, 0 to 16383, which fill the low bits under 0xC000, so ports run
        // from 49152 to 65535. A shifted value of 1 gives 49153.
        auto port = static_cast<std::uint16_t>(0xC000 | (random_u32() >> 18));
        UniqueFd v4 = listen_on(AF_INET, port);
        if (!v4) continue;
        LoopbackBind bind;
        bind.ipv4 = std::move(v4);
        // Must use the same port as IPv4, because LoopbackBind carries a single number for both.
        bind.ipv6 = listen_on(AF_INET6, port);
        bind.port = port;
        return bind;
    }
    return cloud_failure("Could not reserve a secure local callback port. On Windows, allow Ravelthorn through the firewall "
                "and try again.");
}

std::string callback_answer(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Cache-Control: no-store\r\n";
    // The success page has its style and script inline, so these two are allowed and all other
    // loading is denied. A page that needs an image or an outside script requires a change here.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
    // The address of this request carries the authorization result, which must not travel on in a
    // Referer header when the user follows the page's link.
    out += "Referrer-Policy: no-referrer\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    // Counted in bytes, not characters; the page contains multi-byte UTF-8 such as the check mark.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// Escapes the address for the double-quoted href. Going through the input one character at a time
// keeps the ampersand of an entity just written from being escaped again.
std::string callback_success_page(std::string const& account_home) {
    std::string href;
    for (char c : account_home) {
        if (c == '&') href += "&amp;";
        else if (c == '"') href += "&quot;";
        else if (c == '<') href += "&lt;";
        else if (c == '>') href += "&gt;";
        else href += c;
    }
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Return to Ravelthorn</title>
<style>
:root { color-scheme: dark; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #101114; color: #e8e9ed; font-family: -apple-system, system-ui, "Segoe UI", sans-serif; }
main { max-width: 30rem; margin: 1.5rem; padding: 2rem; border-radius: 1rem; background: #1b1d22;
  box-shadow: 0 10px 30px rgba(0,0,0,.4); text-align: center; }
.badge { width: 3rem; height: 3rem; margin: 0 auto 1rem; border-radius: 50%; background: #2f7d4f;
  display: flex; align-items: center; justify-content: center; font-size: 1.5rem; }
h1 { font-size: 1.35rem; margin: 0 0 .75rem; }
h2 { font-size: 1rem; margin: 1.25rem 0 .5rem; }
ol { text-align: left; margin: 0 auto; padding-left: 1.25rem; }
.actions { display: flex; gap: .75rem; justify-content: center; margin-top: 1.5rem; }
button, a.button { padding: .55rem 1rem; border-radius: .5rem; border: 1px solid #3a3d45; background: #262930;
  color: inherit; font: inherit; text-decoration: none; cursor: pointer; }
small { display: block; margin-top: 1.25rem; color: #a0a3ab; }
</style>
</head>
<body>
<main aria-labelledby="title">
<div class="badge" aria-hidden="true">✓</div>
<h1 id="title">You’re signed in to Ravelthorn Cloud.</h1>
<p>Ravelthorn is completing the secure connection now. No account details or credentials are shown on this local page.</p>
<section aria-labelledby="next-title">
<h2 id="next-title">What to do next</h2>
<ol>
<li>Return to the Ravelthorn desktop app.</li>
<li>Open <strong>Settings → My Account</strong> to confirm your account status.</li>
</ol>
</section>
<div class="actions">
<button type="button" id="close-tab">Close this tab</button>
<a class="button" href=")" + href + R"(" rel="noreferrer">Open Cloud Account</a>
</div>
<small>If this tab does not close, close it manually and continue in Ravelthorn.</small>
</main>
<script>
document.getElementById("close-tab").addEventListener("click", function () { window.close(); });
</script>
</body>
</html>
)";
}

// Looks at the request line alone; headers are ignored. With path "/p" and state "s", "GET
// /p?state=s&authorization_result=ab HTTP/1.1" yields "ab" and "s".
CloudResult<CallbackResult> parse_callback_request(std::string_view request, std::string const& expected_path,
                                                   std::string const& expected_state) {
    auto line_end = request.find("\r\n");
    std::string_view line = request.substr(0, line_end);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        parts.push_back(line.substr(start, i - start));
    }
    // Runs of whitespace were skipped above, so only the number of words and their exact,
    // case-sensitive text count; HTTP/1.0 is refused.
    if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return cloud_failure(kMalformed);
    std::string_view target = parts[1];
    if (target.empty() || target[0] != '/' || target.find('#') != std::string_view::npos) return cloud_failure(kMalformed);
    // The target is only a path and query, so a fixed scheme and host complete it for parse_url;
    // neither is used afterwards.
    auto url = parse_url("http://127.0.0.1" + std::string(target));
    if (!url) return cloud_failure(kMalformed);
    if (url->path != expected_path) return cloud_failure("The browser callback was not for this sign-in request.");
    auto pairs = form_urlencoded_pairs(url->query ? *url->query : std::string());
    // Exactly two pairs, in either order. A repeated name falls through to the else branch because
    // its optional is already filled.
    if (pairs.size() != 2) return cloud_failure(kMalformed);
    std::optional<std::string> result, state;
    for (auto& [name, value] : pairs) {
        if (name == "authorization_result" && !result) result = std::move(value);
        else if (name == "state" && !state) state = std::move(value);
        else return cloud_failure(kMalformed);
    }
    if (!result || !state) return cloud_failure(kMalformed);
    // Measured on the decoded value: 1 to 256 bytes pass.
    if (result->empty() || result->size() > 256) return cloud_failure(kMalformed);
    for (unsigned char c : *result)
        if (!is_auth_byte(c)) return cloud_failure(kMalformed);
    if (!constant_time_equal(*state, expected_state)) return cloud_failure(kMalformed);
    return CallbackResult{std::move(*result), std::move(*state)};
}

// Borrows the listeners, so bind must stay alive during the call. Blocks for up to the connect
// time and then, once connected, for up to the request time.
CloudResult<CallbackResult> receive_callback(LoopbackBind const& bind, std::string const& expected_path,
                                             std::string const& expected_state, std::string const& account_home,
                                             CallbackTimeouts timeouts) {
    std::array<pollfd, 2> fds{};
    int count = 0;
    // When both listeners are ready the first in the array wins, so a random bit decides which
    // family that is.
    bool v6_first = bind.ipv6 && (random_u32() & 1);
    if (v6_first) fds[count++] = {bind.ipv6.get(), POLLIN, 0};
    fds[count++] = {bind.ipv4.get(), POLLIN, 0};
    if (bind.ipv6 && !v6_first) fds[count++] = {bind.ipv6.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(timeouts.connect.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return cloud_failure("Ravelthorn Cloud sign-in timed out. Try again.");
    if (ready < 0) return cloud_failure("Could not receive the browser callback.");
    int listener = -1;
    for (int k = 0; k < count; ++k)
        if (fds[k].revents & POLLIN) {
            listener = fds[k].fd;
            break;
        }
    if (listener < 0) return cloud_failure("Could not receive the browser callback.");
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    UniqueFd conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    if (!conn) return cloud_failure("Could not receive the browser callback.");
    if (!local_peer(peer)) {
        answer(conn.get(), "403 Forbidden", kCallbackErrorBody);
        return cloud_failure("The browser callback was not local.");
    }
    // A connection can be accepted before any byte has arrived; this wait bounds the blocking recv
    // below.
    pollfd in{conn.get(), POLLIN, 0};
    do {
        ready = ::poll(&in, 1, static_cast<int>(timeouts.request.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return cloud_failure("The browser callback timed out.");
    if (ready < 0) return cloud_failure("Could not read the browser callback.");
    std::array<char, 8192> buffer{};
    ssize_t n;
    do {
        // A peer that closes without sending gives n = 0, an empty request that is then refused as
        // malformed.
        n = ::recv(conn.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return cloud_failure("Could not read the browser callback.");
    std::string_view request(buffer.data(), static_cast<std::size_t>(n));
    if (!is_valid_utf8(request)) return cloud_failure(kMalformed);
    auto parsed = parse_callback_request(request, expected_path, expected_state);
    if (!parsed) {
        answer(conn.get(), "400 Bad Request", kCallbackErrorBody);
        return parsed;
    }
    // Sent before the caller has exchanged the result, which is why the page speaks of a
    // connection still being completed.
    answer(conn.get(), "200 OK", callback_success_page(account_home));
    return parsed;
}

}  // namespace ravel::cloud
