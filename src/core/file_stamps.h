// What a time a file system stamped on a file tells about when the change
// happened. File systems keep times in steps of their own (a nanosecond on
// ext4, xfs and btrfs, a second on ext3, HFS+ and sshfs, two seconds on FAT),
// so a stamp stands for any moment from itself to the end of its step.
#pragma once

#include <time.h>

#include <cstdint>

namespace ravel {

/// The coarsest step in which the file system that made `stamp` may keep
/// times, as far as the stamp itself tells: a stamp with no fraction of a
/// second may come from one that keeps whole seconds, or two, and one whose
/// fraction ends in zeros from one that keeps that many fewer digits.
std::int64_t stamp_step_ns(timespec const& stamp);

/// Whether the change that set `stamp` certainly happened before `moment`
/// (read on the clock the file system stamps with): the last moment the stamp
/// can stand for is still before it.
bool stamped_before(timespec const& stamp, timespec const& moment);

/// Whether the change that set `stamp` may have happened at or after
/// `moment`: the other side of stamped_before.
inline bool may_be_stamped_at_or_after(timespec const& stamp, timespec const& moment) {
    return !stamped_before(stamp, moment);
}

}  // namespace ravel
