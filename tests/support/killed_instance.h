// Another instance of the running test executable that runs one test of it
// and dies of SIGKILL part way (killed by a git hook, an interposed git or
// itself): the application process of a crash test, whose remains the test
// then inspects. The test it runs skips itself unless the variables it is
// handed are set.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process/subprocess.h"

namespace ravel::test {

/// Runs the test `test_name` ("Suite.Name") of this executable in a process
/// of its own, with this process's environment and the `extra_env` entries
/// ("NAME=value") added; succeeds when that process died of SIGKILL within a
/// minute.
inline ::testing::AssertionResult run_killed_instance(std::string_view test_name,
                                                      std::vector<std::string> const& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto run = run_with_deadline({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=" + std::string(test_name)},
                                  .env = std::move(env)},
                                 std::chrono::seconds(60));
    if (!run) return ::testing::AssertionFailure() << run.error().message();
    if (run->status.signal != std::optional<int>(SIGKILL))
        return ::testing::AssertionFailure() << run->status.describe() << run->stdout_text;
    return ::testing::AssertionSuccess();
}

}  // namespace ravel::test
