#include "core/file_stamps.h"

namespace ravel {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// FAT keeps modification times in two-second steps.
constexpr std::int64_t kWholeSecondStep = 2 * kSecond;

}  // namespace

std::int64_t stamp_step_ns(timespec const& stamp) {
    std::int64_t const fraction = stamp.tv_nsec;
    if (fraction == 0) return kWholeSecondStep;
    std::int64_t step = 1;
    while (step < kSecond && fraction % (step * 10) == 0) step *= 10;
    return step;
}

bool stamped_before(timespec const& stamp, timespec const& moment) {
    // The end of the stamp's step, compared without overflow: seconds first.
    std::int64_t const step = stamp_step_ns(stamp);
    std::int64_t end_sec = stamp.tv_sec + step / kSecond;
    std::int64_t end_nsec = stamp.tv_nsec + step % kSecond;
    if (end_nsec >= kSecond) {
        end_sec += 1;
        end_nsec -= kSecond;
    }
    return end_sec < moment.tv_sec || (end_sec == moment.tv_sec && end_nsec <= moment.tv_nsec);
}

}  // namespace ravel
