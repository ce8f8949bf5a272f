// The record files of the ledger as a scan sees them, kept in memory between
// scans: a file is parsed again only when it may have changed since it was
// last read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/unique_fd.h"
#include "process/ledger_files.h"
#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// Called for each record file in order with what reading it gave; answers
/// false to end the scan.
using RecordVisitor =
    std::function<bool(std::filesystem::path const& path, TrackerResult<RecordReadOutcome> const& outcome)>;

/// The parsed records of one records directory. Every scan lists the
/// directory again. Changes are learnt from an inotify watch on the
/// directory, set up before any file it vouches for is read: a file is read
/// again after any event that names it, and everything is read again after a
/// queue overflow or when the watch is lost. Without a watch (inotify
/// unavailable), a file is answered from memory only while its device,
/// inode, size and times are those of the earlier read, and only when that
/// read came after the file's last change by more than the file system's
/// clock resolution. Failed reads are never kept.
class RecordScanCache {
public:
    RecordScanCache() = default;
    RecordScanCache(RecordScanCache const&) = delete;
    RecordScanCache& operator=(RecordScanCache const&) = delete;

    /// record_files, then read_record_outcome of each file in that order,
    /// handed to visit until it answers false.
    TrackerResult<void> scan(TrackerPaths const& paths, RecordVisitor const& visit);

    /// How many record files were read from disk so far (the others were
    /// answered from memory).
    std::size_t file_reads() const { return file_reads_; }

private:
    struct Entry {
        FileStamp stamp;
        TrackerResult<RecordReadOutcome> outcome;
        std::uint64_t listed_in = 0;  // the last scan that listed the file
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    // Drops what is kept and watches records_dir_ afresh.
    void restart_watch();
    // Collects the names the watch reported since the last scan; false when
    // everything must be read again.
    bool drain_watch(std::unordered_set<std::string>& changed);

    std::filesystem::path records_dir_;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
    std::uint64_t scans_ = 0;
    UniqueFd watch_;
    bool watch_failed_ = false;
    std::size_t file_reads_ = 0;
};

/// The process-wide scan cache. Callers hold local_operation_lock().
RecordScanCache& record_scan_cache();

}  // namespace ravel::pid_tracker
