// Threads started without an exception escaping: a thread the system cannot
// make (the user's process limit reached, no memory for its stack) is an
// error value of the caller's, never a std::system_error that ends the
// process from a thread nobody catches on.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace ravel {

/// "could not start a thread: {the system's reason}".
std::string thread_start_failure(std::system_error const& error);

/// Whether a std::system_error is a thread the system could not make
/// (std::thread and std::async both throw EAGAIN for it).
bool is_thread_start_failure(std::system_error const& error);

/// A Thread (std::thread or std::jthread) constructed from args, or the
/// reason it could not be started. When it cannot, what args held was moved
/// into the thread's state and is destroyed with it.
template <class Thread = std::thread, class... Args>
std::expected<Thread, std::string> start_thread(Args&&... args) {
    try {
        return Thread(std::forward<Args>(args)...);
    } catch (std::system_error const& error) {
        return std::unexpected(thread_start_failure(error));
    }
}

/// Whether count more threads can be made now: it makes them, lets them end
/// and waits until the system has counted them off, so that a library that
/// cannot survive a thread it fails to make (GLib aborts) makes its own
/// right after. Another process of the user may take the room first.
std::expected<void, std::string> room_for_threads(std::size_t count);

}  // namespace ravel
