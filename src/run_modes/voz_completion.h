// The changelog entry that sums up a finished Rev-Izadid run: its task, its
// outcome, the counts of its collaboration and the two agents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/changelog_entries.h"
#include "storage/voz_store.h"

namespace ravel {
class Database;
}

namespace ravel::run_modes {

/// The entry of a run (id and time left to the caller).
NewChangelogEntry voz_completion_entry(VozRunRow const& run, std::vector<VozEventRow> const& events,
                                       std::string_view outcome);

/// Reads the run and its events and writes its entry under the primary
/// session. Errors: "Voz run not found: {}" or the storage error's text.
std::expected<void, std::string> log_voz_completion(Database& db, std::string_view run_id, std::string_view outcome);

}  // namespace ravel::run_modes
