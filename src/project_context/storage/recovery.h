// Attaching a project store so that it survives damage: a staged rebuild is
// put in place first, a live file that fails to open or validate is moved
// into "diagnostics" and replaced by a fresh store refilled from the
// observation journal; a rebuild stages a fresh store beside the live one;
// deletion removes a project's whole store folder and says what is left.
//
// The store folder is reached from the data folder without following a link;
// one outside the data folder is made 0700 with its parents where missing, as
// the caller names it. A rebuild and a deletion go through descriptors below
// the data folder, never a link: the application's own files and folders of
// the store go, anything else stays, named in the log and listed as remaining
// with the folders that hold it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dir_handle.h"
#include "json/json_fwd.h"
#include "project_context/storage/database.h"
#include "project_context/storage/observations.h"

namespace ravel::project_context::storage {

/// An attached store as the runtime holds it.
struct StoreHandle {
    std::shared_ptr<PcDatabase> database;
    std::shared_ptr<ObservationJournal> journal;
    std::filesystem::path folder;
    std::vector<std::string> notes;  ///< recovery notes of this attachment, oldest first
};

/// What deleting a project's local data left behind.
struct DeleteReport {
    bool removed = false;
    std::string path;
    std::vector<std::string> remaining;
};
/// {"removed":..,"path":..,"remaining":[..]}.
Json to_json(DeleteReport const& report);

/// Attaches the store of a project key. The store folder is reached from the
/// data folder without following a link and every file in it through the
/// folder held: a folder of the store that is a link is refused with the io
/// kind, naming it, and nothing is made, moved or replaced where it leads. A
/// busy file (another connection's lock held past the busy timeout) fails
/// with the storage kind and is left alone; only damage, or a stranger at the
/// live file's name, leads to quarantine.
PcResult<StoreHandle> open_or_recover(std::string_view project_key);
/// Opens a store file and checks it with integrity_ok.
PcResult<std::shared_ptr<PcDatabase>> open_validated(std::filesystem::path const& path);
/// Moves what stands at the live file's name of the held store folder, and at
/// its companions', whole into "diagnostics" (the application's own folder: a
/// stranger at its name is moved aside and a new one made), never following
/// a link and only to a name where nothing stands; the destination.
PcResult<std::filesystem::path> quarantine(DirHandle const& folder, std::string_view live);
/// Inserts every journaled observation; (replayed, unusable).
std::pair<std::size_t, std::size_t> replay_journal(PcDatabase& db, ObservationJournal const& journal);
/// Puts a valid staged rebuild of the held store folder in place of the live
/// file, in one step (a stranger at the live file's name moved aside whole and
/// named; one at the staged file's name left and named); the outcome is a note.
void activate_staged_rebuild(std::shared_ptr<DirHandle const> const& folder, std::string_view live,
                             std::vector<std::string>& notes);
/// activate_staged_rebuild with the folder's live file; true when it was put in place.
bool activate_staged_now(std::filesystem::path const& folder);
/// Builds and checks a staged store from the journal beside the live one.
PcResult<void> rebuild(StoreHandle const& handle);
/// Removes the project's store folder.
PcResult<DeleteReport> delete_local_data(std::string_view project_key);

}  // namespace ravel::project_context::storage
