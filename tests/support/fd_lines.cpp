/*
 * Polls a descriptor and gathers bytes until a newline shows up, giving up at a fixed deadline, at
 * the end of the stream or on a read error.
 */
#include "support/fd_lines.h"

#include <poll.h>
#include <unistd.h>

namespace ravel::test {

std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace ravel::test
