// Attaching a project store so that it survives damage: a staged rebuild is
// put in place first, a live file that fails to open or validate is moved
// into "diagnostics" and replaced by a fresh store refilled from the
// observation journal; a rebuild stages a fresh store beside the live one;
// deletion removes a project's whole store folder and says what is left.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// Attaches the store of a project key. A busy file (another connection's
/// lock held past the busy timeout) fails with the storage kind and is left
/// alone; only damage leads to quarantine.
PcResult<StoreHandle> open_or_recover(std::string_view project_key);
/// Opens a store file and checks it with integrity_ok.
PcResult<std::shared_ptr<PcDatabase>> open_validated(std::filesystem::path const& path);
/// Moves the live file and its companions into "diagnostics"; the destination.
PcResult<std::filesystem::path> quarantine(std::filesystem::path const& folder, std::filesystem::path const& live);
/// Inserts every journaled observation; (replayed, unusable).
std::pair<std::size_t, std::size_t> replay_journal(PcDatabase& db, ObservationJournal const& journal);
/// Puts a valid staged rebuild in place of the live file; the outcome is a note.
void activate_staged_rebuild(std::filesystem::path const& folder, std::filesystem::path const& live,
                             std::vector<std::string>& notes);
/// activate_staged_rebuild with the folder's live file; true when it was put in place.
bool activate_staged_now(std::filesystem::path const& folder);
/// Builds and checks a staged store from the journal beside the live one.
PcResult<void> rebuild(StoreHandle const& handle);
/// Removes the project's store folder.
PcResult<DeleteReport> delete_local_data(std::string_view project_key);

}  // namespace ravel::project_context::storage
