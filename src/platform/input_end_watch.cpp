#include "platform/input_end_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

InputEndWatch::InputEndWatch(int input_fd, std::function<void()> on_end)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) return;
    // Without a thread the shell's reader meets the end later.
    if (auto thread = start_thread([this, input_fd, on_end = std::move(on_end)] { watch(input_fd, on_end); }))
        thread_ = std::move(*thread);
}

InputEndWatch::~InputEndWatch() {
    if (!thread_.joinable()) return;
    std::uint64_t const one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void InputEndWatch::watch(int input_fd, std::function<void()> const& on_end) const {
    set_current_thread_name("input-end");
    // No readiness to read is asked for: only the writers' end (and a
    // socket's half close) wakes the watch, and the input stays unread.
    pollfd fds[2] = {{input_fd, POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        int const n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        short const got = fds[0].revents;
        if (got & POLLNVAL) return on_end();
        if (!(got & (POLLHUP | POLLRDHUP | POLLERR))) continue;
        int unread = 0;
        if (::ioctl(input_fd, FIONREAD, &unread) == 0 && unread > 0) return;
        return on_end();
    }
}

}  // namespace ravel
