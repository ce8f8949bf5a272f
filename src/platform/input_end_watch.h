// Watching the input a shell reads later for its end, without reading it, so
// that a driver that goes away while the start is still under way is heard
// before the shell exists.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace ravel {

/// Watches input_fd from a thread of its own until it is destroyed: once
/// every writer of a pipe or socket is gone with nothing left unread (what
/// the shell's reader takes as its input's end), on_end is called once. Input
/// still unread when the writers go is the shell's to read: the watch ends
/// without a word, and so does one of a descriptor poll cannot tell an end
/// of (a file, the null device) and one without a thread to spare.
class InputEndWatch {
public:
    InputEndWatch(int input_fd, std::function<void()> on_end);
    ~InputEndWatch();
    InputEndWatch(InputEndWatch const&) = delete;
    InputEndWatch& operator=(InputEndWatch const&) = delete;

private:
    void watch(int input_fd, std::function<void()> const& on_end) const;

    UniqueFd wake_;  // an eventfd that ends the watch
    std::thread thread_;
};

}  // namespace ravel
