#include "project_context/storage/recovery.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "process/redaction.h"
#include "project_context/errors.h"
#include "project_context/storage/store.h"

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

// open_validated that also tells a busy file from a damaged one.
PcResult<std::shared_ptr<PcDatabase>> open_validated_checked(fs::path const& path, bool& transient) {
    auto db = PcDatabase::open_checked(path, transient);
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

fs::path with_suffix(fs::path const& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

// Whether path lies under root, compared by path components.
bool is_under(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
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
    return open_validated_checked(path, transient);
}

PcResult<fs::path> quarantine(fs::path const& folder, fs::path const& live) {
    fs::path const diagnostics = folder / kDiagnosticsDirName;
    std::error_code ec;
    fs::create_directories(diagnostics, ec);
    if (ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(ec)));
    fs::path const destination = diagnostics / fmt::format("corrupt-{}-{}", quarantine_stamp(), kStoreFileName);
    if (fs::exists(live, ec)) {
        fs::rename(live, destination, ec);
        if (ec) {
            std::error_code copy_ec;
            fs::copy_file(live, destination, fs::copy_options::overwrite_existing, copy_ec);
            if (copy_ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(copy_ec)));
            fs::remove(live, copy_ec);
            if (copy_ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(copy_ec)));
        }
    }
    for (std::string_view suffix : {"-wal", "-shm"}) {
        fs::path const companion = with_suffix(live, suffix);
        std::error_code ignored;
        if (!fs::exists(companion, ignored)) continue;
        fs::rename(companion, with_suffix(destination, suffix), ignored);
        fs::remove(companion, ignored);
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

void activate_staged_rebuild(fs::path const& folder, fs::path const& live, std::vector<std::string>& notes) {
    fs::path const staged = folder / kRebuiltFileName;
    std::error_code ec;
    if (!fs::exists(staged, ec)) return;
    bool valid = false;
    {
        auto db = PcDatabase::open(staged);
        valid = db && (*db)->integrity_ok();
    }
    if (!valid) {
        notes.push_back(note("discarded an invalid staged rebuild"));
        fs::remove(staged, ec);
        for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(with_suffix(staged, suffix), ec);
        return;
    }
    for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(with_suffix(live, suffix), ec);
    std::error_code rename_ec;
    fs::rename(staged, live, rename_ec);
    if (rename_ec) {
        notes.push_back(note(fmt::format("rebuild activation failed: {}", redact_secrets(os_error_text(rename_ec)))));
        return;
    }
    for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(with_suffix(staged, suffix), ec);
    notes.push_back(note("activated a rebuilt index"));
}

bool activate_staged_now(fs::path const& folder) {
    std::vector<std::string> notes;
    activate_staged_rebuild(folder, folder / kStoreFileName, notes);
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
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(ec)));
    fs::path const live = *folder / kStoreFileName;
    auto journal = std::make_shared<ObservationJournal>(*folder / kJournalFileName);
    std::vector<std::string> notes;
    activate_staged_rebuild(*folder, live, notes);

    bool transient = false;
    auto db = open_validated_checked(live, transient);
    if (!db) {
        // Another handle or instance holding the write lock past the busy
        // timeout is no damage: the attachment fails and is retried, and
        // the healthy file stays where it is.
        if (transient) return std::unexpected(db.error());
        notes.push_back(note(fmt::format("quarantined {}: {}", kStoreFileName, redact_secrets(db.error().message))));
        if (auto moved = quarantine(*folder, live); !moved) {
            notes.push_back(note(fmt::format("quarantine failed: {}", redact_secrets(moved.error().message))));
            std::error_code ignored;
            fs::remove(live, ignored);
        }
        db = open_validated_checked(live, transient);
        if (!db) return std::unexpected(db.error());
        auto [replayed, unusable] = replay_journal(**db, *journal);
        notes.push_back(
            note(fmt::format("replayed {} observations from the journal ({} unusable)", replayed, unusable)));
    }
    if (!(*db)->stamped_project_key()) (void)(*db)->stamp_project_key(project_key);
    return StoreHandle{std::move(*db), std::move(journal), std::move(*folder), std::move(notes)};
}

PcResult<void> rebuild(StoreHandle const& handle) {
    fs::path const staged = handle.folder / kRebuiltFileName;
    std::error_code ec;
    fs::remove(staged, ec);
    for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(with_suffix(staged, suffix), ec);
    auto opened = PcDatabase::open(staged);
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
        fs::remove(staged, ec);
        for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(with_suffix(staged, suffix), ec);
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
