#include "process/record_scan_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Every change to a file's name or content in the directory, and the loss
// of the directory itself.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

void RecordScanCache::restart_watch() {
    entries_.clear();
    watch_.reset();
    if (watch_failed_) return;
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd || ::inotify_add_watch(fd.get(), records_dir_.c_str(), kWatchMask) < 0) {
        // Without a watch every file's status vouches for it.
        watch_failed_ = true;
        return;
    }
    watch_ = std::move(fd);
}

bool RecordScanCache::drain_watch(std::unordered_set<std::string>& changed) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = ::read(watch_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        if (n == 0) return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buf + at, sizeof event);
            if (event.mask & kWatchLost) return false;
            if (event.len > 0) changed.emplace(buf + at + sizeof(inotify_event));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

TrackerResult<void> RecordScanCache::scan(TrackerPaths const& paths, RecordVisitor const& visit) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    auto files = TRY(record_files(paths));
    // The watch is in place before any file it vouches for is read; a change
    // made after the changes are drained is reported at the next scan.
    if (paths.records_dir != records_dir_) {
        records_dir_ = paths.records_dir;
        watch_failed_ = false;
        restart_watch();
    }
    std::unordered_set<std::string> changed;
    if (watch_ && !drain_watch(changed)) restart_watch();
    bool const watching = static_cast<bool>(watch_);
    // What the watch reported is forgotten now, so a scan that ends early
    // leaves nothing stale behind.
    for (auto const& name : changed) entries_.erase(name);

    std::uint64_t const scan = ++scans_;
    for (auto const& file : files) {
        std::string_view const full = file.native();
        std::string_view const name = full.substr(full.rfind('/') + 1);
        auto cached = entries_.find(name);
        if (cached != entries_.end()) {
            struct stat st {};
            if (watching || (::lstat(file.c_str(), &st) == 0 && FileStamp::of(st) == cached->second.stamp)) {
                cached->second.listed_in = scan;
                if (!visit(file, cached->second.outcome)) return {};
                continue;
            }
            entries_.erase(cached);
        }
        ++file_reads_;
        std::optional<FileStamp> stamp;
        TrackerResult<RecordReadOutcome> outcome = read_record_outcome_stamped(file, stamp);
        if (outcome && (watching || (stamp && settled(*stamp, now)))) {
            auto [it, _] = entries_.insert_or_assign(std::string(name),
                                                     Entry{stamp.value_or(FileStamp{}), std::move(outcome), scan});
            if (!visit(file, it->second.outcome)) return {};
            continue;
        }
        if (!visit(file, outcome)) return {};
    }
    // Files that are no longer listed are forgotten.
    std::erase_if(entries_, [&](auto const& entry) { return entry.second.listed_in != scan; });
    return {};
}

RecordScanCache& record_scan_cache() {
    static RecordScanCache cache;
    return cache;
}

}  // namespace ravel::pid_tracker
