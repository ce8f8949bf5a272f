/*
 * Loops over read and write until the work is done, retrying calls interrupted by a signal.
 */
#include "hook_io.h"

#include <unistd.h>

#include <cerrno>

namespace ravel::hook {

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // An error ends the loop like the end of input, keeping what was read.
            return out;
        }
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t const n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // A write may be partial; the rest goes next.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ravel::hook
