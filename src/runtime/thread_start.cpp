#include "runtime/thread_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ravel {

namespace {

// How long a thread that has been joined may still count against the
// user's limit (the kernel lets it go just after the join returns).
constexpr auto kCountedOffWithin = std::chrono::seconds(1);

// Whether the thread with this id is still the process's.
bool task_listed(pid_t tid) {
    struct stat st {};
    std::string const path = "/proc/self/task/" + std::to_string(tid);
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string thread_start_failure(std::system_error const& error) {
    return "could not start a thread: " + error.code().message();
}

bool is_thread_start_failure(std::system_error const& error) {
    return error.code() == std::errc::resource_unavailable_try_again;
}

std::expected<void, std::string> room_for_threads(std::size_t count) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::vector<pid_t> ids(count, 0);
    std::vector<std::thread> made;
    std::string failure;
    for (std::size_t i = 0; i < count; ++i) {
        auto thread = start_thread([&, i] {
            std::unique_lock lock(mutex);
            ids[i] = ::gettid();
            released_cv.wait(lock, [&] { return released; });
        });
        if (!thread) {
            failure = thread.error();
            break;
        }
        made.push_back(std::move(*thread));
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    for (std::thread& thread : made) thread.join();
    auto const deadline = std::chrono::steady_clock::now() + kCountedOffWithin;
    for (pid_t tid : ids)
        while (tid > 0 && task_listed(tid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

}  // namespace ravel
