// The record files of the ledger as a scan sees them, kept in memory between
// scans: a file is parsed again only when its status says it may have
// changed since it was last read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "process/ledger_files.h"
#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// Called for each record file in order with what reading it gave; answers
/// false to end the scan.
using RecordVisitor =
    std::function<bool(std::filesystem::path const& path, TrackerResult<RecordReadOutcome> const& outcome)>;

/// The parsed records of one records directory. Every scan lists the
/// directory again and takes each file's status; a file is answered from
/// memory only while its device, inode, size and times are those of the
/// earlier read, and only when that read came after the file's last change
/// by more than the file system's clock resolution. Failed reads are never
/// kept.
class RecordScanCache {
public:
    /// record_files, then read_record_outcome of each file in that order,
    /// handed to visit until it answers false.
    TrackerResult<void> scan(TrackerPaths const& paths, RecordVisitor const& visit);

    /// How many record files were read from disk so far (the others were
    /// answered from memory).
    std::size_t file_reads() const { return file_reads_; }

private:
    struct Entry {
        FileStamp stamp;
        RecordReadOutcome outcome;
    };

    std::filesystem::path records_dir_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t file_reads_ = 0;
};

/// The process-wide scan cache. Callers hold local_operation_lock().
RecordScanCache& record_scan_cache();

}  // namespace ravel::pid_tracker
