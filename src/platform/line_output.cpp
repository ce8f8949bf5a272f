/*
 * Sends each line with writev under a mutex, going on after partial writes until all its bytes are
 * out or an error ends it.
 */
#include "platform/line_output.h"

#include <sys/uio.h>

#include <cerrno>
#include <iterator>
#include <string>

namespace ravel {

bool LineOutput::write_line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mutex_);
    // The pieces and the line's end go out together, never copied into one.
    iovec parts[8];
    int count = 0;
    std::string joined;
    // One of the eight slots is kept for the line feed: up to seven pieces go as they are, eight
    // or more are joined first.
    if (pieces.size() >= std::size(parts)) {
        for (auto piece : pieces) joined.append(piece);
        parts[count++] = {joined.data(), joined.size()};
    } else {
        for (auto piece : pieces) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    char newline = '\n';
    parts[count++] = {&newline, 1};
    iovec* at = parts;
    while (count > 0) {
        ssize_t n = ::writev(fd_, at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // the reader went away
        }
        auto done = static_cast<std::size_t>(n);
        // With parts of 5, 3 and 1 bytes and 6 written, the first is skipped and the second
        // resumes at offset 1 with 2 left.
        for (; count > 0 && done >= at->iov_len; ++at, --count) done -= at->iov_len;
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    return true;
}

}  // namespace ravel
