// One Rev-Izadid run read with its whole journal, as the analyst and the
// completion entry read it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storage/voz_store.h"

namespace ravel::run_modes {

/// A run and its events, oldest first.
struct VozJournal {
    VozRunRow run;
    std::vector<VozEventRow> events;
};

/// Errors: the storage error's text, or "Voz run not found: {}".
std::expected<VozJournal, std::string> read_voz_journal(Database& db, std::string_view run_id);

}  // namespace ravel::run_modes
