// The file system's clock and comparisons of the times it stamps files with,
// for readings kept while the files they read keep their stat data.
#pragma once

#include <time.h>

namespace ravel::git {

/// Whether a is before b.
inline bool earlier(timespec const& a, timespec const& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/// Whether a and b are the same moment.
inline bool same_time(timespec const& a, timespec const& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

/// Now, on the clock the file system stamps files with.
inline timespec file_system_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

}  // namespace ravel::git
