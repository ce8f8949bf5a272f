/*
 * Records usage events in the loop_events table, lists them and exports them as JSON, with a keyed
 * hash standing in for the project path. record_loop_event stops early while metrics are switched
 * off; otherwise it obtains the key, hashes the normalised path and inserts one row, or two when a
 * project is opened again in another week. The key lives in a file of the data folder and is made
 * at first need. It has to stay the same, because a new key gives the same project a different
 * hash and cuts it off from its earlier rows. Export builds on list_loop_events.
 */
#include "settings/loop_metrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/record.h"
#include "storage/database.h"

namespace ravel::json {

template <>
struct EnumSpec<LoopEventName> {
    static constexpr std::string_view name = "LoopEventName";
    // loop_event_name indexes this array with the enumerator's number, so the order must be that
    // of LoopEventName. The names also go into the event column, and the week query and the export
    // compare against them as literals, so a renamed event would no longer match the rows already
    // stored.
    static constexpr std::string_view names[] = {
        "project_opened", "first_feature_started", "first_feature_completed", "session_returned",
        "recall_offered", "recall_accepted",       "spec_saved",              "pairing_started",
        "pairing_succeeded", "remote_approval_resolved",
    };
};

template <>
struct RecordSpec<LoopEventRow> {
    static constexpr std::string_view name = "LoopEventRow";
    // These names become the keys of the exported events. "projectIdHash" gets past the export's
    // search for "projectPath" because it does not contain that word.
    static constexpr FieldSpec fields[] = {
        required<&LoopEventRow::id>("id"),
        required<&LoopEventRow::event>("event"),
        required<&LoopEventRow::recorded_at>("recordedAt"),
        optional<&LoopEventRow::project_id_hash>("projectIdHash"),
        optional<&LoopEventRow::shell>("shell"),
        optional<&LoopEventRow::duration_s>("durationS"),
        optional<&LoopEventRow::week>("week"),
        optional<&LoopEventRow::kind>("kind"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::LoopEventName)
RAVEL_JSON_DEFINE_RECORD(ravel::LoopEventRow)

namespace ravel {

std::string_view loop_event_name(LoopEventName event) {
    return json::EnumSpec<LoopEventName>::names[static_cast<std::size_t>(event)];
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Relies on the enumerators' order: everything up to SpecSaved needs a project path, the pairing
// and remote approval events after it do not. A new event's position in the enum therefore decides
// whether a path is demanded.
bool concerns_project(LoopEventName e) { return static_cast<int>(e) <= static_cast<int>(LoopEventName::SpecSaved); }

char const* type_name(int type) {
    switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
    }
}

std::string bad_column(sqlite::Statement& stmt, int col) {
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(stmt.column_type(col)), col,
                       stmt.column_name(col));
}

// Reads by column number, so the SELECT in list_loop_events must keep its order. SQLite can hold a
// value of another type than the column declares, hence the check before each read; a mismatch
// becomes an error and not a silent conversion.
std::expected<LoopEventRow, std::string> read_row(sqlite::Statement& stmt) {
    LoopEventRow row;
    std::string* required_texts[] = {&row.id, &row.event, &row.recorded_at};
    for (int i = 0; i < 3; ++i) {
        if (stmt.column_type(i) != SQLITE_TEXT) return std::unexpected(bad_column(stmt, i));
        *required_texts[i] = stmt.column_text(i);
    }
    std::pair<int, std::optional<std::string>*> optional_texts[] = {
        {3, &row.project_id_hash}, {4, &row.shell}, {6, &row.week}, {7, &row.kind}};
    for (auto [col, slot] : optional_texts) {
        int type = stmt.column_type(col);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_TEXT) return std::unexpected(bad_column(stmt, col));
        *slot = stmt.column_text(col);
    }
    // Column 5 is the one integer, which is why the list above skips it. A stored 1.5 is refused
    // with "Invalid column type Real at index: 5, name: duration_s".
    int type = stmt.column_type(5);
    if (type == SQLITE_INTEGER)
        row.duration_s = stmt.column_int64(5);
    else if (type != SQLITE_NULL)
        return std::unexpected(bad_column(stmt, 5));
    return row;
}

constexpr char kKeyName[] = "loop-metrics.key";
// An entry that changes under each look is not waited for without end.
constexpr int kKeyLooks = 8;
// How long a start waits for another's placement of the key before it goes on without the lock.
constexpr auto kKeyLockWait = std::chrono::seconds(2);

std::string key_write_error(std::string const& why) { return "loop-metrics key write: " + why; }

// The key when the application's own file at its name holds one: a file of
// the user's (one with another name too read as it is), not empty. Nothing
// for anything else there (a stranger is never read, a pipe never waited
// on).
std::optional<std::string> read_key(DirHandle const& folder) {
    auto bytes = read_own_file(folder, kKeyName);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

// An advisory lock on the data folder, taken by every start that places or
// replaces the key: two never replace one key-less file at once, and the
// checked rename of a file system without exclusive moves is never raced by
// another start. A key's placement never replaces a key either way: where
// the file system has no such lock, or another process holds it past the
// wait, the start goes on without it.
class KeyPlacementLock {
public:
    // Borrows the folder's descriptor without owning it, so the folder must outlive the lock;
    // loop_metrics_key declares them in that order.
    explicit KeyPlacementLock(DirHandle const& folder) : fd_(folder.fd()) {
        auto const deadline = std::chrono::steady_clock::now() + kKeyLockWait;
        for (;;) {
            // flock has no timeout of its own, so the call does not block and the loop sleeps
            // between tries until the deadline.
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR) continue;
            // EWOULDBLOCK means another holder and is worth waiting for. Any other error, such as
            // a file system without locks, ends the attempt at once with held_ still false.
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~KeyPlacementLock() {
        if (held_) ::flock(fd_, LOCK_UN);
    }
    // A copy would release the same lock a second time, possibly while its twin still relies on
    // it.
    KeyPlacementLock(KeyPlacementLock const&) = delete;
    KeyPlacementLock& operator=(KeyPlacementLock const&) = delete;

    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Writes key whole under a temporary name and moves it to the key's name
// only while nothing stands there: true when it landed, false when another
// start's key got there first (the temporary then goes). The checked rename
// of a file system with neither rename flags nor links runs only under the lock.
SettingsResult<bool> place_key(DirHandle const& folder, std::string const& key, bool locked) {
    // The temporary file lies in the same folder, so the move is a rename within one directory and
    // a reader finds either no key or a complete one.
    std::string const temp = temporary_name_for(kKeyName);
    if (auto written = write_new_own_file(folder, temp, key); !written)
        return std::unexpected(key_write_error(written.error().text()));
    auto moved = move_to_free_name({folder, temp}, {folder, kKeyName},
                                   locked ? FreeNameCheck::UnderLock : FreeNameCheck::Exclusive);
    if (!moved) {
        ::unlinkat(folder.fd(), temp.c_str(), 0);
        // Losing the race is no failure: false sends the caller back to read the key that won.
        if (moved.error().is(EEXIST)) return false;
        return std::unexpected(key_write_error(moved.error().text()));
    }
    // Syncing the folder makes the new name itself last through a crash. EINVAL comes from file
    // systems that cannot sync a directory and is let through.
    if (::fsync(folder.fd()) != 0 && errno != EINVAL) return std::unexpected(key_write_error(os_error_text(errno)));
    return true;
}

}  // namespace

// Brings the spellings of one path to a single form before hashing. "C:\Work\App\" becomes
// "c:/work/app", while "/home/Me/app/" only loses its last slash and keeps its case. Changing
// these rules changes the hashes and separates projects from their stored rows.
std::string normalize_project_path(std::string_view path) {
    if (path.empty()) return {};
    // A drive path needs a separator after the colon; "C:work" falls through to the case-sensitive
    // branch.
    bool drive = path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    bool network = path.starts_with("//") || path.starts_with("\\\\");
    if (drive || network) {
        std::string out(path);
        for (char& c : out)
            if (c == '\\') c = '/';
        while (!out.empty() && out.back() == '/') out.pop_back();
        return to_lower_ascii(out);
    }
    // Keeps "/" as it is; the loop below would strip it to nothing.
    if (path.size() == 1) return std::string(path);
    std::string out(path);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// HMAC-SHA256 over the normalised path, written as lower-case hex: 32 bytes give 64 characters.
// The same key and path give the same hash, which is what lets rows of one project be matched.
std::string hash_project_id(std::string_view key, std::string_view project_path) {
    std::string message = normalize_project_path(project_path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty view may carry a null pointer, so a real address is passed along with the length
    // zero.
    static char const kEmpty = 0;
    char const* key_bytes = key.empty() ? &kEmpty : key.data();
    char const* message_bytes = message.empty() ? &kEmpty : message.data();
    HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message_bytes),
         message.size(), digest, &length);
    std::string hex;
    hex.reserve(length * 2);
    // The width of two keeps leading zeros: the byte 10 is written "0a", not "a".
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<void> insert_loop_event(Database& db, LoopEventRow const& row) {
    auto g = TRY(db.lock());
    auto stmt = g->prepare(
        "INSERT INTO loop_events (id, event, recorded_at, project_id_hash, shell, duration_s, week, kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) return std::unexpected(db_error("Insert loop_events", stmt.error()));
    // The values must follow the order of the column list, as ?1 to ?8 are bound by position.
    auto bound = stmt->bind_all(row.id, row.event, row.recorded_at, row.project_id_hash, row.shell, row.duration_s,
                                row.week, row.kind);
    if (!bound) return std::unexpected(db_error("Insert loop_events", bound.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Insert loop_events", r.error()));
    return {};
}

// Sorts by the timestamp's text, which matches time order as long as the rows share one UTC
// format. One unreadable row fails the whole list, and the export with it.
Result<std::vector<LoopEventRow>> list_loop_events(Database& db) {
    auto g = TRY(db.lock());
    auto stmt = g->prepare(
        "SELECT id, event, recorded_at, project_id_hash, shell, duration_s, week, kind FROM loop_events "
        "ORDER BY recorded_at ASC");
    if (!stmt) return std::unexpected(db_error("Prepare loop_events", stmt.error()));
    std::vector<LoopEventRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error("Query loop_events", more.error()));
        if (!*more) break;
        auto row = read_row(*stmt);
        if (!row) return std::unexpected(AppError::database("loop_events row: " + row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<std::optional<std::string>> latest_loop_project_opened_week(Database& db, std::string const& project_hash) {
    auto g = TRY(db.lock());
    auto stmt = g->prepare(
        "SELECT week FROM loop_events WHERE event = 'project_opened' AND project_id_hash = ?1 "
        "ORDER BY recorded_at DESC LIMIT 1");
    if (!stmt) return std::unexpected(db_error("Latest loop week", stmt.error()));
    if (auto b = stmt->bind_all(project_hash); !b) return std::unexpected(db_error("Latest loop week", b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error("Latest loop week", row.error()));
    // No earlier opening and an opening without a week both give an empty result, so the caller
    // treats them alike.
    if (!*row) return std::optional<std::string>{};
    int type = stmt->column_type(0);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return std::unexpected(AppError::database("Latest loop week: " + bad_column(*stmt, 0)));
    return std::optional<std::string>(stmt->column_text(0));
}

// Returns the stored key, or makes one. The first read needs no lock and settles the usual case;
// only when it finds nothing does the loop below take over, where each pass either returns, fails
// or clears the name for the next look.
SettingsResult<std::string> loop_metrics_key() {
    auto const dir = app_data_dir_or_current();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected("loop-metrics key dir: " + os_error_text(ec));
    }
    auto folder = DirHandle::open(dir.empty() ? std::filesystem::path(".") : dir);
    if (!folder) return std::unexpected("loop-metrics key dir: " + folder.error().text());
    if (auto key = read_key(*folder)) return std::move(*key);

    KeyPlacementLock const lock(*folder);
    std::filesystem::path const path = folder->path() / kKeyName;
    for (int look = 0; look < kKeyLooks; ++look) {
        // Looks at the entry itself and not at a link's target, so a symbolic link is judged as a
        // link.
        struct ::stat st {};
        if (::fstatat(folder->fd(), kKeyName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(key_write_error(os_error_text(errno)));
            // The key is raw bytes and may contain zeros, so it must be handled by length and not
            // as a C string.
            auto bytes = random_bytes(32);
            std::string key(bytes.begin(), bytes.end());
            if (TRY(place_key(*folder, key, lock.held()))) return key;
            continue;  // another start's key landed first: that one is the key
        }
        if (S_ISDIR(st.st_mode)) return std::unexpected(key_write_error(os_error_text(EISDIR)));
        if (auto why = not_an_own_file_to_read(st)) {
            // Never the key: moved aside whole, for a key of the application's own.
            auto moved = move_aside(*folder, kKeyName, *why);
            if (!moved)
                return std::unexpected(key_write_error(
                    fmt::format("{} {}; it could not be moved aside ({})", path_text(path), *why, moved.error())));
            spdlog::warn("[loop-metrics] The key file {} {}; it was moved aside to {} and a new key made",
                         debug_quote(moved->from.native()), moved->why, debug_quote(moved->to.native()));
            continue;
        }
        // Read again, since another start may have placed its key after the first read above.
        if (auto key = read_key(*folder)) return std::move(*key);
        // The application's own file, holding no key (empty, or unreadable):
        // removed while that same file still stands there, for a new key (one
        // with another name too loses this name alone).
        auto removed = remove_own_entry(*folder, OwnEntry{kKeyName, st});
        if (!removed) return std::unexpected(key_write_error(removed.error().text()));
    }
    return std::unexpected(key_write_error(os_error_text(EAGAIN)));
}

SettingsResult<void> record_loop_event(Database& db, LoopEventInput const& input,
                                       std::chrono::system_clock::time_point now) {
    auto settings = get_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Switched off counts as success, and it comes before the key so that no key file is made for
    // metrics nobody collects.
    if (!settings->loop_metrics_enabled) return {};
    auto key = loop_metrics_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // Both strings come from the same instant, so the timestamp and the week cannot disagree.
    std::string const recorded_at = rfc3339_utc(now);
    std::string const week = iso_week(now);

    std::optional<std::string> hash;
    if (concerns_project(input.event)) {
        // A path of blanks alone is trimmed to nothing and refused like a missing one.
        std::string_view path = input.project_path ? trim(*input.project_path) : std::string_view{};
        if (path.empty()) return std::unexpected(fmt::format("{} requires a project path", loop_event_name(input.event)));
        hash = hash_project_id(*key, path);
    }

    if (input.event == LoopEventName::ProjectOpened) {
        // Must run before the new row goes in, or the latest opening would be this very one. A
        // project opened in week 10 and again in week 12 gets a session_returned row and then its
        // project_opened row; a second opening in week 12, or a first opening ever, adds only the
        // latter.
        auto previous = latest_loop_project_opened_week(db, *hash);
        if (!previous) return std::unexpected(previous.error().message());
        if (*previous && **previous != week) {
            LoopEventRow returned{uuid_v4(), std::string(loop_event_name(LoopEventName::SessionReturned)),
                                  recorded_at, hash, std::nullopt, std::nullopt, week, std::nullopt};
            if (auto r = insert_loop_event(db, returned); !r) return std::unexpected(r.error().message());
        }
    }

    bool stores_week = input.event == LoopEventName::ProjectOpened || input.event == LoopEventName::SessionReturned;
    LoopEventRow row{uuid_v4(),   std::string(loop_event_name(input.event)),
                     recorded_at, hash,
                     input.shell, input.duration_s,
                     stores_week ? std::optional(week) : std::nullopt,
                     input.kind};
    if (auto r = insert_loop_event(db, row); !r) return std::unexpected(r.error().message());
    return {};
}

SettingsResult<std::size_t> export_loop_events(Database& db, std::filesystem::path const& dest_path,
                                               std::chrono::system_clock::time_point now) {
    auto rows = list_loop_events(db);
    if (!rows) return std::unexpected(rows.error().message());
    // 604800 seconds are seven days back from now, a sliding window and not the calendar week that
    // the rows store.
    auto cutoff = now - std::chrono::seconds(604800);
    std::int64_t pairing_started = 0;
    std::int64_t pairing_succeeded = 0;
    // A set, so a project opened five times in the window counts once. The pairing counts, by
    // contrast, cover the rows of all times.
    std::set<std::string> weekly_projects;
    for (auto const& row : *rows) {
        if (row.event == "pairing_started") ++pairing_started;
        if (row.event == "pairing_succeeded") ++pairing_succeeded;
        if (row.event == "project_opened" && row.project_id_hash) {
            auto at = parse_rfc3339(row.recorded_at);
            if (at && *at >= cutoff) weekly_projects.insert(*row.project_id_hash);
        }
    }
    Json doc = Json::object();
    doc["exportedAt"] = rfc3339_utc(now);
    doc["events"] = json::write(*rows);
    doc["wauProjectsLast7Days"] = weekly_projects.size();
    doc["pairingStarted"] = pairing_started;
    doc["pairingSucceeded"] = pairing_succeeded;
    std::string text = dump_json_pretty(doc, 2);
    // A last guard over the finished text, values included: a kind that contains "projectPath"
    // also stops the export, before anything is written.
    if (text.find("project_path") != std::string::npos || text.find("projectPath") != std::string::npos)
        return std::unexpected(std::string("export refused: payload contained a project path field"));

    if (auto parent = dest_path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("export dir: " + os_error_text(ec));
    }
    // The export replaces what stands at the path whole or not at all: a crash
    // or a full disk leaves an earlier file as it was.
    AtomicWriteOptions options;
    struct stat existing {};
    // Carries over the permission bits of a regular file already there, so an export file set to
    // 0640 stays 0640 after being replaced.
    if (::stat(dest_path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) options.mode = existing.st_mode & 07777;
    if (auto written = atomic_write_file(dest_path, text, options); !written)
        return std::unexpected("export write: " + written.error().text());
    return rows->size();
}

}  // namespace ravel
