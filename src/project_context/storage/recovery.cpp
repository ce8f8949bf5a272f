#include "project_context/storage/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/private_folders.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "process/redaction.h"
#include "project_context/errors.h"
#include "project_context/storage/store.h"
#include "storage/held_folder.h"

namespace ravel::project_context::storage {

namespace {

namespace fs = std::filesystem;

std::string note(std::string_view text) { return fmt::format("{} {}", now_iso(), text); }

// "%Y%m%dT%H%M%S" and three digits of milliseconds and "Z", in UTC.
std::string quarantine_stamp() {
    auto const now = std::chrono::system_clock::now();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{}{:03}Z", compact_utc_stamp(now), ms);
}

// The validation of an open store: a busy file told apart from a damaged one.
PcResult<std::shared_ptr<PcDatabase>> validated(PcResult<std::shared_ptr<PcDatabase>> db, bool& transient) {
    if (!db) return db;
    switch ((*db)->integrity_status()) {
    case PcDatabase::Integrity::Ok: return db;
    case PcDatabase::Integrity::Busy:
        transient = true;
        return std::unexpected(make_error(ErrorClass::Storage, "database is locked"));
    case PcDatabase::Integrity::Damaged: break;
    }
    return std::unexpected(
        make_error(ErrorClass::Corrupt, "integrity check failed for the project context database"));
}

// open_validated of the file name in the held folder.
PcResult<std::shared_ptr<PcDatabase>> open_validated_in(std::shared_ptr<DirHandle const> const& folder,
                                                        std::string_view name, bool& transient) {
    auto db = PcDatabase::open_in(folder, name, transient);
    return validated(std::move(db), transient);
}

// Whether path lies under root, compared by path components.
bool is_under(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The store folder at path, held: reached from the data folder without
// following a link where it lies below it, else opened as the caller names
// it (made 0700 with its parents where missing). A folder that is a link is
// left as it is and named.
PcResult<std::shared_ptr<DirHandle const>> hold_store_folder(fs::path const& folder, Missing missing) {
    auto const data = data_dir();
    if (!data || folder == *data || !is_under(folder, *data)) {
        auto held = open_private_root(folder, missing);
        if (!held) return std::unexpected(make_error(ErrorClass::Io, held.error().text()));
        return ravel::storage::share_held_folder(std::move(*held), kStoreLogTag);
    }
    auto held = DirHandle::open_below(*data, folder, missing);
    if (!held) {
        if (held.error().kind == FsError::Kind::Link)
            spdlog::warn("[project-context] The store folder {}; it is left as it is and nothing is made in it",
                         held.error().text());
        return std::unexpected(make_error(ErrorClass::Io, held.error().text()));
    }
    return ravel::storage::share_held_folder(std::move(*held), kStoreLogTag);
}

// Removes the own file name of folder; a stranger there stays and is named.
void remove_own(DirHandle const& folder, std::string const& name) {
    auto removed = remove_own_file(folder, name);
    if (!removed)
        spdlog::debug("project context could not remove {}: {}", path_text(folder.path() / name),
                      removed.error().text());
    else if (removed->left)
        spdlog::warn("[project-context] {} {}; it is left as it is", debug_quote((folder.path() / name).native()),
                     *removed->left);
}

// Removes a store file with its companions, own files only.
void remove_store_file(DirHandle const& folder, std::string const& name) {
    remove_own(folder, name);
    for (std::string_view suffix : {"-wal", "-shm"}) remove_own(folder, name + std::string(suffix));
}

// The names the store folder name of base still holds, sorted; the folder's
// own name where it cannot be listed.
std::vector<std::string> list_remaining(DirHandle const& base, std::string const& name) {
    auto folder = base.folder(name);
    if (!folder && folder.error().is(ENOENT)) return {};
    auto names = folder ? folder->names() : std::unexpected(folder.error());
    if (!names) return {name.empty() ? std::string("store") : name};
    std::vector<std::string> out;
    for (auto const& entry : *names) out.push_back(utf8_lossy(entry));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Json to_json(DeleteReport const& report) {
    Json out = Json::object();
    out["removed"] = report.removed;
    out["path"] = report.path;
    Json remaining = Json::array();
    for (auto const& name : report.remaining) remaining.push_back(name);
    out["remaining"] = std::move(remaining);
    return out;
}

PcResult<std::shared_ptr<PcDatabase>> open_validated(fs::path const& path) {
    bool transient = false;
    return validated(PcDatabase::open(path), transient);
}

PcResult<fs::path> quarantine(DirHandle const& folder, std::string_view live_view) {
    std::string const live(live_view);
    // The quarantine folder is the application's own: a stranger at its name
    // (a link to a folder of the user's among them) is moved aside whole and
    // named, and a folder of its own made in its place.
    auto diagnostics = open_own_folder(folder, kDiagnosticsDirName, {.missing = Missing::Create,
                                                                      .stranger = Stranger::MoveAside});
    if (!diagnostics) return std::unexpected(make_error(ErrorClass::Io, diagnostics.error().with_path()));
    if (auto const& moved = diagnostics->moved_aside)
        spdlog::warn("[project-context] The quarantine folder {} {}; it was moved aside to {} and a new one made",
                     debug_quote(moved->from.native()), moved->why, debug_quote(moved->to.native()));
    DirHandle const& into = diagnostics->dir;
    std::string const name = fmt::format("corrupt-{}-{}", quarantine_stamp(), kStoreFileName);
    fs::path const destination = into.path() / name;
    // Whatever stands at the live file's name is moved whole, never followed,
    // and only to a name where nothing stands.
    auto const move_whole = [&](std::string const& from, std::string const& to) -> FsResult<bool> {
        struct stat st {};
        if (::fstatat(folder.fd(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(FsError::system(errno, folder.path() / from));
        }
        auto moved = move_to_free_name({folder, from}, {into, to}, FreeNameCheck::UnderLock);
        if (!moved) return std::unexpected(moved.error());
        if (auto why = not_an_own_file(st))
            spdlog::warn("[project-context] {} {}; it was moved whole to {}",
                         debug_quote((folder.path() / from).native()), *why, debug_quote((into.path() / to).native()));
        return true;
    };
    auto moved = move_whole(live, name);
    if (!moved) {
        // A rename the file system refuses: an own file is copied over and
        // removed at its old name.
        struct stat st {};
        bool const own = ::fstatat(folder.fd(), live.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !not_an_own_file(st);
        if (!own) return std::unexpected(make_error(ErrorClass::Io, moved.error().text()));
        if (auto copied = folder.place_copy(live, into, name); !copied)
            return std::unexpected(make_error(ErrorClass::Io, copied.error().text()));
        auto removed = remove_own_file(folder, live);
        if (!removed) return std::unexpected(make_error(ErrorClass::Io, removed.error().text()));
        if (removed->left)
            return std::unexpected(make_error(ErrorClass::Io, fmt::format("{} {}", path_text(folder.path() / live),
                                                                          *removed->left)));
    }
    for (std::string_view suffix : {"-wal", "-shm"}) {
        std::string const companion = live + std::string(suffix);
        // A companion that cannot be moved is at least removed when it is the
        // application's own.
        if (!move_whole(companion, name + std::string(suffix))) remove_own(folder, companion);
    }
    return destination;
}

std::pair<std::size_t, std::size_t> replay_journal(PcDatabase& db, ObservationJournal const& journal) {
    std::size_t replayed = 0;
    std::size_t unusable = 0;
    for (auto const& observation : journal.read_all()) {
        if (auto inserted = db.insert_observation(observation); inserted) {
            ++replayed;
        } else {
            spdlog::debug("skipping unreplayable observation: {}", inserted.error().message);
            ++unusable;
        }
    }
    return {replayed, unusable};
}

void activate_staged_rebuild(std::shared_ptr<DirHandle const> const& folder, std::string_view live_view,
                             std::vector<std::string>& notes) {
    std::string const staged(kRebuiltFileName);
    std::string const live(live_view);
    {
        struct stat st {};
        if (::fstatat(folder->fd(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        // One with another name too is taken into a file of its own when it
        // is opened to be judged, before it moves.
        if (auto why = not_an_own_file_to_read(st)) {
            spdlog::warn("[project-context] The staged rebuild {} {}; it is left as it is and not put in place",
                         debug_quote((folder->path() / staged).native()), *why);
            return;
        }
    }
    bool valid = false;
    {
        bool transient = false;
        auto db = PcDatabase::open_in(folder, staged, transient);
        valid = db && (*db)->integrity_ok();
    }
    if (!valid) {
        notes.push_back(note("discarded an invalid staged rebuild"));
        remove_store_file(*folder, staged);
        return;
    }
    for (std::string_view suffix : {"-wal", "-shm"}) remove_own(*folder, live + std::string(suffix));
    // The staged file takes the live file's place in one step; a stranger
    // that stood there is moved aside whole and named.
    std::vector<MovedAside> moved_aside;
    auto placed = move_own_file_into_place(*folder, staged, live, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[project-context] The store file {} {}; it was moved aside to {} and the rebuilt store put in "
                     "its place",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!placed) {
        notes.push_back(note(fmt::format("rebuild activation failed: {}", redact_secrets(placed.error().text()))));
        return;
    }
    for (std::string_view suffix : {"-wal", "-shm"}) remove_own(*folder, staged + std::string(suffix));
    notes.push_back(note("activated a rebuilt index"));
}

bool activate_staged_now(fs::path const& folder) {
    std::vector<std::string> notes;
    auto held = hold_store_folder(folder, Missing::Fail);
    if (!held) {
        spdlog::debug("project context rebuild activation: {}", held.error().message);
        return false;
    }
    activate_staged_rebuild(*held, kStoreFileName, notes);
    bool activated = false;
    for (auto const& text : notes) {
        spdlog::debug("project context rebuild activation: {}", text);
        activated = activated || text.find("activated") != std::string::npos;
    }
    return activated;
}

PcResult<StoreHandle> open_or_recover(std::string_view project_key) {
    auto folder = store_root(project_key);
    if (!folder)
        return std::unexpected(make_error(ErrorClass::InvalidPath, "project key does not resolve to a store path"));
    // Reached from the data folder one name at a time, made where missing:
    // a folder of the store that is a link is refused, and nothing is made,
    // moved or replaced where it leads.
    auto held = hold_store_folder(*folder, Missing::Create);
    if (!held) return std::unexpected(held.error());
    std::string const live(kStoreFileName);
    auto journal = std::make_shared<ObservationJournal>(*folder / kJournalFileName, data_dir().value_or(fs::path()));
    std::vector<std::string> notes;
    activate_staged_rebuild(*held, live, notes);

    bool transient = false;
    auto db = open_validated_in(*held, live, transient);
    if (!db) {
        // Another handle or instance holding the write lock past the busy
        // timeout is no damage: the attachment fails and is retried, and
        // the healthy file stays where it is.
        if (transient) return std::unexpected(db.error());
        notes.push_back(note(fmt::format("quarantined {}: {}", kStoreFileName, redact_secrets(db.error().message))));
        if (auto moved = quarantine(**held, live); !moved) {
            notes.push_back(note(fmt::format("quarantine failed: {}", redact_secrets(moved.error().message))));
            remove_own(**held, live);
        }
        db = open_validated_in(*held, live, transient);
        if (!db) return std::unexpected(db.error());
        auto [replayed, unusable] = replay_journal(**db, *journal);
        notes.push_back(
            note(fmt::format("replayed {} observations from the journal ({} unusable)", replayed, unusable)));
    }
    if (!(*db)->stamped_project_key()) (void)(*db)->stamp_project_key(project_key);
    return StoreHandle{std::move(*db), std::move(journal), std::move(*folder), std::move(notes)};
}

PcResult<void> rebuild(StoreHandle const& handle) {
    // Beside the live file, in the folder it was opened in.
    auto folder = handle.database->folder();
    if (!folder) {
        auto held = hold_store_folder(handle.folder, Missing::Create);
        if (!held) return std::unexpected(held.error());
        folder = std::move(*held);
    }
    std::string const staged(kRebuiltFileName);
    remove_store_file(*folder, staged);
    bool transient = false;
    auto opened = PcDatabase::open_in(folder, staged, transient);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<PcDatabase> db = std::move(*opened);
    auto const live_stamp = handle.database->stamped_project_key();
    if (live_stamp) {
        if (auto stamped = db->stamp_project_key(*live_stamp); !stamped) return stamped;
    }
    auto [replayed, unusable] = replay_journal(*db, *handle.journal);
    spdlog::debug("project context rebuild imported {} observations ({} unusable)", replayed, unusable);
    std::optional<std::string_view> failure;
    if (db->schema_version() != kSchemaVersion)
        failure = "rebuilt database carries an unexpected schema version";
    else if (!db->integrity_ok())
        failure = "rebuilt database failed its integrity and table checks";
    else if (db->stamped_project_key() != live_stamp)
        failure = "rebuilt database is stamped with a different project identity";
    if (failure) {
        db.reset();
        remove_store_file(*folder, staged);
        return std::unexpected(make_error(ErrorClass::Corrupt, *failure));
    }
    db->checkpoint();
    return {};
}

PcResult<DeleteReport> delete_local_data(std::string_view project_key) {
    auto folder = store_root(project_key);
    if (!folder)
        return std::unexpected(make_error(ErrorClass::InvalidPath, "project key does not resolve to a store path"));
    auto data = data_dir();
    if (!data)
        return std::unexpected(make_error(ErrorClass::InvalidPath, "no application data directory for this platform"));
    if (!is_under(*folder, *data / "project-context" / "v1"))
        return std::unexpected(
            make_error(ErrorClass::InvalidPath, "deletion target is outside the project context store"));
    if (path_text(folder->filename()) != project_key)
        return std::unexpected(
            make_error(ErrorClass::InvalidPath, "deletion target is not this project's store directory"));
    DeleteReport report;
    report.path = path_text(*folder);
    // Through descriptors below the data folder, never a link: only what is
    // the application's own goes, anything else stays and is listed.
    auto base = DirHandle::open_below(*data, folder->parent_path());
    if (!base) {
        if (base.error().is(ENOENT)) {
            report.removed = true;
            return report;
        }
        return std::unexpected(make_error(ErrorClass::Io, base.error().text()));
    }
    std::string const name(project_key);
    if (auto left = remove_own_tree(*base, name); !left)
        spdlog::warn("project context deletion incomplete: {}", left.error().text());
    else
        for (auto const& entry : *left)
            spdlog::warn("project context deletion left {} as it is: it {}", path_text(base->path() / entry.name),
                         entry.why);
    report.remaining = list_remaining(*base, name);
    report.removed = report.remaining.empty();
    return report;
}

}  // namespace ravel::project_context::storage
