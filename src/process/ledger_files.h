// File-level operations of the process-ownership ledger: the layout, atomic
// record writes, strict ordered record reads, listing, quarantine and the
// checks of session ids and workspace paths. Every descriptor opened here is
// close-on-exec.
//
// The ledger's folders are made and reached below the data folder without
// following a link (ensure_layout, ledger_folder): a folder of the ledger's
// that is a link is refused, and nothing is made or moved where it leads. The
// records and their temporaries are written, listed, quarantined and removed,
// the claims made and the legacy PID file quarantined, through the folders'
// descriptors. Only the ledger's own files (regular, the user's) are taken for
// records or swept temporaries; anything else at such a name is left and
// logged. One with another name too, as a hard-link copy of the data folder
// leaves it, is read as it is and settled by this name alone: a record is
// never written in place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dir_handle.h"
#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// The Io error of operation on path where a step of the file layer failed:
/// the system's errno kept, a link or a NUL byte named as such.
TrackerError file_step_error(std::string_view operation, std::filesystem::path const& path, FsError const& error);

/// Creates records_dir, claims_dir and quarantine_dir (with parents) below
/// app_data_dir, never through a link: a folder of the ledger's that is one
/// is refused, and nothing is made in what it names.
TrackerResult<void> ensure_layout(TrackerPaths const& paths);

/// Flushes the folder held (the one written in, not what a link at its path
/// names now); the errno on failure.
std::expected<void, int> sync_directory(DirHandle const& dir);

/// Accepts an id that is not blank, at most 256 bytes and free of control
/// characters; else InvalidSessionId with the id as passed in.
TrackerResult<void> validate_session_id(std::string_view id);

/// The canonical directory path as text (ill-formed UTF-8 replaced), or
/// InvalidWorkspacePath.
TrackerResult<std::string> canonical_workspace_path(std::filesystem::path const& path);

/// The folder dir (records_dir, quarantine_dir, ...) reached below the
/// application data folder without following a link; the error names
/// operation.
TrackerResult<DirHandle> ledger_folder(TrackerPaths const& paths, std::filesystem::path const& dir,
                                       std::string_view operation);

/// The "{recordId}.json" files of records_dir in ascending order; quarantines
/// temporary files of interrupted writes 300 s or more after their last change.
/// Both are the ledger's own files only, listed and moved through the folder's
/// descriptor: anything else at such a name (a link, a folder, another
/// user's file) is neither, and is left and logged. A file with another name
/// too (a hard-link copy of the data folder) is one of them, read as it is.
TrackerResult<std::vector<std::filesystem::path>> record_files(TrackerPaths const& paths);

/// Reads one record file with every check, in order.
TrackerResult<RecordReadOutcome> read_record_outcome(std::filesystem::path const& path);

/// What identifies the content of a file that is never rewritten in place:
/// device, inode, size and the modification and status-change times.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    static FileStamp of(struct stat const& st);
    bool operator==(FileStamp const&) const = default;
};

/// read_record_outcome that also gives the status of the file that was read,
/// or nothing in stamp when the file changed while it was read.
TrackerResult<RecordReadOutcome> read_record_outcome_stamped(std::filesystem::path const& path,
                                                             std::optional<FileStamp>& stamp);

/// read_record_outcome, where a record of a newer kind is an InvalidRecord.
TrackerResult<PersistedProcessRecord> read_record(std::filesystem::path const& path);

/// A file that was listed but no longer exists.
struct Vanished {};
using EnumeratedRecordOutcome = std::variant<KnownRecord, NewerKindRecord, Vanished>;

/// read_record_outcome for scans: a file missing since the listing is Vanished.
TrackerResult<EnumeratedRecordOutcome> read_enumerated_record_outcome(std::filesystem::path const& path);

/// Moves the entry name of from into quarantine_dir as
/// "{reason}-{%Y%m%dT%H%M%S}-{uuid}", both folders held by descriptor.
TrackerResult<void> quarantine_entry(TrackerPaths const& paths, DirHandle const& from, std::string const& name,
                                     std::string_view reason);
/// quarantine_entry for the file at path, its folder reached as ledger_folder reaches it.
TrackerResult<void> quarantine_file(TrackerPaths const& paths, std::filesystem::path const& path,
                                    std::string_view reason);

/// Writes a new record file atomically (exclusive temporary file, fsync,
/// rename, directory fsync). RecordMismatch when the file already exists.
TrackerResult<void> write_record_file(TrackerPaths const& paths, std::filesystem::path const& record_path,
                                      PersistedProcessRecord const& record);

}  // namespace ravel::pid_tracker
