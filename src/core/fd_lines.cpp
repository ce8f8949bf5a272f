/*
 * Splits a descriptor's byte stream into checked lines and writes whole buffers to one, leaving
 * the descriptor open in both cases.
 */
#include "core/fd_lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/text.h"

namespace ravel {

void read_utf8_lines(int fd, std::function<void(std::string_view)> const& on_line) {
    std::string pending;
    char buf[8192];
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Checked per whole line, so a character split between two reads is already joined.
        if (!is_valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // With "ab\ncd" pending, "ab" is delivered, start becomes 3, and "cd" stays for the next
        // read to complete.
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!deliver(std::string_view(pending).substr(start, nl - start))) return;
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) deliver(pending);
}

bool write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // On a failed write errno is left as write set it, and save_file reads it from there.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace ravel
