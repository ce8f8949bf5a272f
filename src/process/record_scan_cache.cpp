#include "process/record_scan_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <unordered_set>
#include <utility>

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

// Whether a stamp taken after `now` can vouch for the file's content. File
// times come from the kernel's coarse clock, so a change made in the same
// tick as an earlier read may leave every time as it was: only a file whose
// last status change lies before `now` (taken before the read) is settled.
// A file system that keeps whole seconds (no nanoseconds) needs two seconds.
bool settled(FileStamp const& stamp, timespec now) {
    if (stamp.ctime_nsec == 0) return stamp.ctime_sec + 2 <= now.tv_sec;
    return std::pair(stamp.ctime_sec, stamp.ctime_nsec) < std::pair<std::int64_t, std::int64_t>(now.tv_sec, now.tv_nsec);
}

}  // namespace

TrackerResult<void> RecordScanCache::scan(TrackerPaths const& paths, RecordVisitor const& visit) {
    if (paths.records_dir != records_dir_) {
        entries_.clear();
        records_dir_ = paths.records_dir;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    auto files = TRY(record_files(paths));

    std::unordered_set<std::string> listed;
    listed.reserve(files.size());
    for (auto const& file : files) {
        std::string name = file.filename().native();
        listed.insert(name);
        auto cached = entries_.find(name);
        if (cached != entries_.end()) {
            struct stat st {};
            if (::lstat(file.c_str(), &st) == 0 && FileStamp::of(st) == cached->second.stamp) {
                if (!visit(file, cached->second.outcome)) return {};
                continue;
            }
            entries_.erase(cached);
        }
        ++file_reads_;
        std::optional<FileStamp> stamp;
        TrackerResult<RecordReadOutcome> outcome = read_record_outcome_stamped(file, stamp);
        if (outcome && stamp && settled(*stamp, now)) entries_.insert_or_assign(name, Entry{*stamp, *outcome});
        if (!visit(file, outcome)) return {};
    }
    // Files that are no longer listed are forgotten.
    std::erase_if(entries_, [&](auto const& entry) { return !listed.contains(entry.first); });
    return {};
}

RecordScanCache& record_scan_cache() {
    static RecordScanCache cache;
    return cache;
}

}  // namespace ravel::pid_tracker
