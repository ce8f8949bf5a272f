/*
 * Keeps process-ownership records on disk as one JSON file each, reads them back under strict
 * checks, and moves unusable entries into a quarantine folder. A write fills a dot-named temporary
 * file, flushes it and then moves it to its final name, so the listing by extension meets finished
 * records. Reading goes in stages, from file status to text, to JSON, to single fields, and the
 * first failed check decides the error. No state is held between calls; the functions share just
 * the folders on disk. Listing and quarantining create those folders first, while
 * write_record_file does not.
 */
#include "process/ledger_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <utf8.h>

#include "core/entry_moves.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "core/unique_fd.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

// Measured from the last modification: a temporary 299 s old is left alone, one of exactly 300 s
// is quarantined.
constexpr std::chrono::seconds kOrphanTempAge{300};

// Opens path to read, never through a final link and never waiting on a
// pipe, retried when a signal cuts the call short.
int open_to_read(char const* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Repeats until all is written: if a call takes 10 of 25 bytes, the next round offers the last 15.
// On false, errno still holds the cause, which callers read at once, and part of the data may
// already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Made below the data folder with its missing parents, never through a link:
// a folder of the ledger's that is one is refused, and nothing is made in
// what it names.
TrackerResult<void> create_dir(TrackerPaths const& paths, fs::path const& dir, std::string_view operation) {
    // The handle is let go on return. Callers want the folder to exist here and open it anew
    // through ledger_folder.
    auto folder = DirHandle::open_below(paths.app_data_dir, dir, Missing::Create);
    if (!folder) return std::unexpected(file_step_error(operation, dir, folder.error()));
    return {};
}

// True for the code points 0x00-0x1F and 0x7F-0x9F.
bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// A System error keeps its number, so a caller can still test os_errno(); the other kinds are
// passed on as text.
TrackerError file_step_error(std::string_view operation, fs::path const& path, FsError const& error) {
    if (error.kind == FsError::Kind::System) return TrackerError::io(operation, path, error.code);
    return TrackerError::io_text(operation, path, error.text());
}

// Stops at the first folder that fails, so later ones may still be missing then. It runs again
// before each listing and quarantine, and is relied on to succeed when the folders already stand.
TrackerResult<void> ensure_layout(TrackerPaths const& paths) {
    TRY_VOID(create_dir(paths, paths.records_dir, "create ownership directory"));
    TRY_VOID(create_dir(paths, paths.claims_dir, "create claim directory"));
    TRY_VOID(create_dir(paths, paths.quarantine_dir, "create quarantine directory"));
    return {};
}

// A new or moved name is stored in the folder, not in the file, so flushing the file alone would
// not make the name last through a crash.
std::expected<void, int> sync_directory(DirHandle const& dir) {
    if (::fsync(dir.fd()) != 0) return std::unexpected(errno);
    return {};
}

TrackerResult<void> validate_session_id(std::string_view id) {
    auto refuse = [&] { return std::unexpected(TrackerError::invalid_session_id(id)); };
    // The order matters: unchecked::next below does not check its input, so it may run only on
    // text that is_valid_utf8 has passed. The limit counts bytes, not characters: 128 two-byte
    // letters make 256 bytes and fit, 129 make 258 and are refused.
    if (id.size() > 256 || !is_valid_utf8(id) || trim(id).empty()) return refuse();
    auto it = id.begin();
    while (it != id.end()) {
        std::uint32_t cp = utf8::unchecked::next(it);
        if (is_control(cp)) return refuse();
    }
    return {};
}

TrackerResult<std::string> canonical_workspace_path(fs::path const& path) {
    std::error_code ec;
    // Resolves links and relative parts, and fails when the path does not exist, so two spellings
    // of one folder give the same text.
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return std::unexpected(TrackerError::invalid_workspace_path(
            fmt::format("{} ({})", utf8_lossy(path.native()), os_error_text(ec))));
    // A status that cannot be read also yields false here, so that failure gets the same refusal
    // as a path to a plain file.
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(
            TrackerError::invalid_workspace_path(fmt::format("{} is not a directory", utf8_lossy(canonical.native()))));
    return utf8_lossy(canonical.native());
}

// Unlike create_dir, it does not ask for missing folders to be made. The caller owns the handle
// and works through it, so later changes to the path do not redirect its steps.
TrackerResult<DirHandle> ledger_folder(TrackerPaths const& paths, fs::path const& dir, std::string_view operation) {
    auto folder = DirHandle::open_below(paths.app_data_dir, dir);
    if (!folder) return std::unexpected(file_step_error(operation, dir, folder.error()));
    return std::move(*folder);
}

TrackerResult<std::vector<fs::path>> record_files(TrackerPaths const& paths) {
    TRY_VOID(ensure_layout(paths));
    auto const records = TRY(ledger_folder(paths, paths.records_dir, "list ownership directory"));
    auto const is_temporary = [](std::string_view name) {
        // Fits the names write_record_file gives its temporaries, ".{recordId}.{uuid}.tmp". Such a
        // name has the extension ".tmp", so it cannot count as a record as well.
        return is_valid_utf8(name) && starts_with(name, ".") && ends_with(name, ".tmp");
    };
    auto listing = list_for_sweep(
        records,
        [&](std::string_view name) { return fs::path(std::string(name)).extension() == ".json" || is_temporary(name); },
        OwnKinds::Files, SecondNames::Own);
    if (!listing)
        return std::unexpected(TrackerError::io_text("read ownership directory entry", paths.records_dir,
                                                     listing.error().text()));
    // What is no file of the ledger's own is neither a record nor swept.
    for (auto const& left : listing->left)
        spdlog::warn("[pid_tracker] {} is left as it is: it {}", utf8_lossy((paths.records_dir / left.name).native()),
                     left.why);
    // The names sort as the paths would: they share one parent.
    std::vector<std::string> names;
    auto const now = std::chrono::system_clock::now();
    for (auto const& entry : listing->own) {
        // The filter above lets through just two sorts of name, so what is not temporary ends in
        // ".json". Its content is not looked at here.
        if (!is_temporary(entry.name)) {
            names.push_back(entry.name);
            continue;
        }
        // The temporary file of an interrupted write: quarantined once it is
        // old enough that no write can still be running.
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(entry.st.st_mtim.tv_sec) + std::chrono::nanoseconds(entry.st.st_mtim.tv_nsec)));
        // A modification time ahead of the clock, as after the clock was set back, gives no age to
        // judge by; the file waits for a later listing.
        if (modified > now) continue;
        if (now - modified < kOrphanTempAge) continue;
        // A failed move ends the whole listing with its error, so callers never get a partial
        // list.
        TRY_VOID(quarantine_entry(paths, records, entry.name, "orphan-temp"));
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (auto const& name : names) out.push_back(paths.records_dir / name);
    return out;
}

namespace {

// The first checks of reading a record: status, regular file, size, UTF-8 text.
// When stamp is given, it receives the file's status if the descriptor that
// was read still had the first status seen once the text was read.
TrackerResult<std::string> read_record_text(fs::path const& path, std::optional<FileStamp>* stamp = nullptr) {
    // Cleared first, so an early return cannot leave the caller with a stamp from a previous read.
    if (stamp) stamp->reset();
    struct stat st {};
    // With lstat a link shows as a link and fails the next check. The errno is kept in the error:
    // read_enumerated_record_outcome needs ENOENT to tell a vanished file from other trouble.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(TrackerError::io("inspect ownership record", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(TrackerError::invalid_record(path, "record is not a regular file"));
    // A record is one of the application's own files: another user's file
    // names no process of ours. One with another name too (a hard-link copy
    // of the data folder) is read as it is; a record is never written in
    // place.
    if (auto why = not_an_own_file_to_read(st))
        return std::unexpected(TrackerError::invalid_record(path, "record " + *why));
    auto too_big = [&] {
        return std::unexpected(TrackerError::invalid_record(path, fmt::format("record exceeds {} bytes", kMaxRecordBytes)));
    };
    // Refuses a large file before memory is set aside for it; a size of exactly kMaxRecordBytes
    // still passes.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordBytes) return too_big();

    std::string text;
    {
        // Never waited on: a pipe put in its place meanwhile answers at once.
        int fd = open_to_read(path.c_str());
        if (fd < 0) return std::unexpected(TrackerError::io("read ownership record", path, errno));
        UniqueFd guard(fd);
        struct stat opened {};
        // The name may have come to stand for something else between lstat and open, so the type
        // is checked again on the descriptor that is actually read.
        if (::fstat(fd, &opened) != 0) return std::unexpected(TrackerError::io("inspect ownership record", path, errno));
        if (!S_ISREG(opened.st_mode))
            return std::unexpected(TrackerError::invalid_record(path, "record is not a regular file"));
        // One byte more than allowed tells a file at the limit from one beyond it. With a limit of
        // 100, the buffer holds 101: reading 100 bytes passes, reading 101 is too big.
        text.resize(kMaxRecordBytes + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(TrackerError::io("read ownership record", path, errno));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // The file grew past the limit after its status was read.
        if (got > kMaxRecordBytes) return too_big();
        text.resize(got);
        struct stat after {};
        // Compared with the status taken before the open, so one test covers both a file exchanged
        // before it and a change during the read. On a difference the text is still returned, just
        // without a stamp.
        if (stamp && ::fstat(fd, &after) == 0 && FileStamp::of(after) == FileStamp::of(st))
            *stamp = FileStamp::of(st);
    }
    if (!is_valid_utf8(text))
        return std::unexpected(TrackerError::io_text("read ownership record", path, "stream did not contain valid UTF-8"));
    return text;
}

// The JSON checks, in order.
TrackerResult<RecordReadOutcome> parse_record_text(fs::path const& path, std::string const& text) {
    // A key given twice is refused, since it would be unclear which of the two values counts.
    auto parsed = parse_json(text, DuplicateKeys::Reject);
    if (!parsed) return std::unexpected(TrackerError::invalid_record(path, parsed.error().message));
    Json& value = *parsed;

    // Judged before the fields are decoded, because a later schema may hold fields decode_record
    // cannot take. Such a record must come out as newer_schema, which recovery leaves in place,
    // and not as invalid_record, which it quarantines.
    std::uint64_t version = 0;
    {
        Json const* v = value.is_object() && value.contains("schemaVersion") ? &value["schemaVersion"] : nullptr;
        // Whole numbers from zero up are taken whether they are held unsigned or signed; -1, 1.0
        // and "1" end in the error below.
        if (v && v->is_number_unsigned()) {
            version = v->get<std::uint64_t>();
        } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
            version = static_cast<std::uint64_t>(v->get<std::int64_t>());
        } else {
            return std::unexpected(TrackerError::invalid_record(path, "schema version is missing or invalid"));
        }
    }
    if (version > kRecordSchemaVersion) return std::unexpected(TrackerError::newer_schema(path, version));

    std::optional<std::string> newer_kind;
    // An unknown kind is set aside and a known one written over it, so that decode_record and the
    // later checks still run on the rest. The record inside NewerKindRecord therefore carries
    // IntegratedTerminalGroup as its kind; the kind from the file is in kind_text.
    if (auto it = value.find("kind"); it != value.end() && it->is_string()) {
        auto text_kind = it->get<std::string>();
        if (!kind_from_json_text(text_kind)) {
            newer_kind = std::move(text_kind);
            *it = std::string(kind_json_text(OwnedProcessKind::IntegratedTerminalGroup));
        }
    }

    auto decoded = decode_record(value);
    if (!decoded) return std::unexpected(TrackerError::invalid_record(path, decoded.error()));
    PersistedProcessRecord& record = *decoded;

    // Zero is refused only after decoding, so a version 0 record that also fails to decode reports
    // the decoding error.
    if (version == 0)
        return std::unexpected(TrackerError::invalid_record(path, fmt::format("unsupported schema version {}", version)));
    if (!is_valid_pid(record.child.pid)) return std::unexpected(TrackerError::invalid_pid(record.child.pid));
    if (!is_valid_pid(record.owner.process.pid))
        return std::unexpected(TrackerError::invalid_pid(record.owner.process.pid));
    // The system reuses pids. The birth identity tells the recorded process from a later one with
    // the same number, so a record without it cannot be matched to a process.
    if (record.child.birth_identity.empty() || record.owner.process.birth_identity.empty())
        return std::unexpected(TrackerError::invalid_record(path, "process birth identity is missing"));
    if (!is_uuid_text(record.record_id))
        return std::unexpected(TrackerError::invalid_record(path, "record id is not a UUID"));
    // Later steps build the path from the record id, so a record copied under another name would
    // lead them to a different file than the one read.
    std::string const file_name = path.filename().native();
    if (!is_valid_utf8(file_name) || file_name != record.record_id + ".json")
        return std::unexpected(TrackerError::invalid_record(path, "record id does not match filename"));

    if (newer_kind) return NewerKindRecord{std::move(record), std::move(*newer_kind)};
    return KnownRecord{std::move(record)};
}

}  // namespace

TrackerResult<RecordReadOutcome> read_record_outcome(fs::path const& path) {
    auto text = TRY(read_record_text(path));
    return parse_record_text(path, text);
}

// The stamp speaks for the read alone: text that then fails the JSON checks returns an error with
// stamp possibly set.
TrackerResult<RecordReadOutcome> read_record_outcome_stamped(fs::path const& path, std::optional<FileStamp>& stamp) {
    auto text = TRY(read_record_text(path, &stamp));
    return parse_record_text(path, text);
}

// The status-change time is included because a program can set the modification time back but not,
// by ordinary calls, this one. Adding or removing a hard link changes it too, so the stamp may
// differ while the content is the same.
FileStamp FileStamp::of(struct stat const& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

TrackerResult<PersistedProcessRecord> read_record(fs::path const& path) {
    auto outcome = TRY(read_record_outcome(path));
    if (auto* newer = std::get_if<NewerKindRecord>(&outcome))
        return std::unexpected(TrackerError::invalid_record(
            path, fmt::format("unknown process kind `{}` written by a newer Ravelthorn build", newer->kind_text)));
    return std::move(std::get<KnownRecord>(outcome).record);
}

TrackerResult<EnumeratedRecordOutcome> read_enumerated_record_outcome(fs::path const& path) {
    auto outcome = read_record_outcome(path);
    if (!outcome) {
        // ENOENT alone counts as vanished; another Io error, such as a denied permission, stays an
        // error.
        if (outcome.error().kind() == TrackerErrorKind::Io && outcome.error().os_errno() == ENOENT) return Vanished{};
        return std::unexpected(std::move(outcome.error()));
    }
    // Moves whichever record was read into the wider variant, which has Vanished as a further
    // case.
    return std::visit([](auto&& o) -> EnumeratedRecordOutcome { return std::move(o); }, std::move(*outcome));
}

TrackerResult<void> quarantine_entry(TrackerPaths const& paths, DirHandle const& from, std::string const& name,
                                     std::string_view reason) {
    TRY_VOID(ensure_layout(paths));
    fs::path const path = from.path() / name;
    auto const quarantine = TRY(ledger_folder(paths, paths.quarantine_dir, "quarantine ownership artifact"));
    // The fresh UUID keeps two entries quarantined for the same reason in the same second apart,
    // so the rename does not replace an earlier one. reason becomes part of a file name and must
    // not contain a slash.
    std::string const target = fmt::format("{}-{}-{}", reason, compact_utc_stamp(), uuid_v4());
    if (::renameat(from.fd(), name.c_str(), quarantine.fd(), target.c_str()) != 0)
        return std::unexpected(TrackerError::io("quarantine ownership artifact", path, errno));
    // The entry has already moved by now. An error from here on means that the move may not last
    // through a crash, not that the entry is still at its old name.
    if (::fsync(from.fd()) != 0) return std::unexpected(TrackerError::io("sync ownership directory", from.path(), errno));
    if (::fsync(quarantine.fd()) != 0)
        return std::unexpected(TrackerError::io("sync quarantine directory", paths.quarantine_dir, errno));
    return {};
}

TrackerResult<void> quarantine_file(TrackerPaths const& paths, fs::path const& path, std::string_view reason) {
    auto const folder = TRY(ledger_folder(paths, path.parent_path(), "quarantine ownership artifact"));
    return quarantine_entry(paths, folder, path.filename().string(), reason);
}

TrackerResult<void> write_record_file(TrackerPaths const& paths, fs::path const& record_path,
                                      PersistedProcessRecord const& record) {
    // Every step goes through the records folder, reached below the data
    // folder without following a link: a records folder exchanged for a link
    // meanwhile gets nothing.
    auto const folder = TRY(ledger_folder(paths, record_path.parent_path(), "create temporary ownership record"));
    std::string const name = record_path.filename().native();
    struct stat existing {};
    // An early answer that spares writing a temporary. Whatever stands at the name counts, a link
    // included; the move further down has the final say.
    if (::fstatat(folder.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(TrackerError::record_mismatch(record.record_id));

    std::string const temp_name = fmt::format(".{}.{}.tmp", record.record_id, uuid_v4());
    fs::path const temp = folder.path() / temp_name;
    // O_EXCL fails on a name already in use instead of opening it, and mode 0600 keeps other users
    // from reading the record.
    auto opened = folder.open_file(temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!opened) return std::unexpected(file_step_error("create temporary ownership record", temp, opened.error()));
    UniqueFd fd = std::move(*opened);
    // Callers build the error before this runs, so errno is read before closing and unlinking can
    // change it. A temporary that cannot be removed is left for record_files to quarantine later.
    auto fail = [&](TrackerError e) -> TrackerResult<void> {
        fd.reset();
        ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        return std::unexpected(std::move(e));
    };
    if (!write_all(fd.get(), dump_json_pretty(record_to_json(record), 2)))
        return fail(TrackerError::io("serialize ownership record", temp, errno));
    if (!write_all(fd.get(), "\n")) return fail(TrackerError::io("write ownership record", temp, errno));
    // Flushed before the move: otherwise a crash could leave the final name on an empty or partial
    // record.
    if (::fsync(fd.get()) != 0) return fail(TrackerError::io("sync ownership record", temp, errno));
    // Placed only while nothing stands at its name: a record made there since
    // the check above is never replaced.
    if (auto placed = move_to_free_name({folder, temp_name}, {folder, name}, FreeNameCheck::UnderLock); !placed) {
        // Losing the race for the name gives the same error as the early check, so callers see one
        // result for a record that already exists.
        if (placed.error().is(EEXIST)) return fail(TrackerError::record_mismatch(record.record_id));
        return fail(file_step_error("publish ownership record", record_path, placed.error()));
    }
    if (auto r = sync_directory(folder); !r) {
        // The record is published; it stays and is settled like any other.
        fd.reset();
        return std::unexpected(TrackerError::io("sync ownership directory", folder.path(), r.error()));
    }
    return {};
}

}  // namespace ravel::pid_tracker
