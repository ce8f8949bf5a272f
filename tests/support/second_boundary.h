// The wall clock's seconds, for tests of file systems that keep times only
// to the second: a test that must do its work within one second starts it
// right after the clock passes into a new one, and checks afterwards that
// it did not spill into the next.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace ravel::test {

/// The second the wall clock reads now.
inline std::int64_t current_second() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

/// Waits until the wall clock has just passed into a new second; answers it.
inline std::int64_t wait_for_a_new_second() {
    std::int64_t const next = current_second() + 1;
    timespec const at{static_cast<time_t>(next), 1'000'000};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return next;
}

}  // namespace ravel::test
