// A call that may wait at a named pipe no one writes to, run with a deadline
// a loaded machine meets, so a test of it fails instead of hanging.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

namespace ravel::test {

/// Runs call on a thread of its own and returns what it returns. Where it has
/// not returned by the deadline (it waits at the pipe at path), a failure is
/// added and a writer that opens the pipe and goes lets it end.
template <class F>
auto within_pipe_deadline(std::filesystem::path const& path, F&& call,
                          std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto running = std::async(std::launch::async, std::forward<F>(call));
    if (running.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "waited at " << path;
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return running.get();
}

}  // namespace ravel::test
