// A failed action parity check (handler missing or a stub) as a landmine
// note of the project's recall vault: new, a recurrence of a known landmine,
// or the successor of the closest one.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall::spec {

/// One failed verdict.
struct ParityFail {
    std::string_view action;
    std::vector<std::string> const& caller_paths;
    std::string_view handler_path;
    std::string_view detail;
};

struct LandmineCreated {
    std::string note_id;
};
struct LandmineRecurrence {
    std::string note_id;
    bool bumped_to_recurring = false;
};
struct LandmineSuperseded {
    std::string old_note_id;
    std::string new_note_id;
};
struct LandmineSkipped {};
using LandmineOutcome = std::variant<LandmineCreated, LandmineRecurrence, LandmineSuperseded, LandmineSkipped>;
/// "Created { note_id: ... }", …, "Skipped".
std::string debug_text(LandmineOutcome const& outcome);

/// Whether the failure names a missing or stub handler.
bool is_stub_marker(std::string_view detail);
RecallResult<LandmineOutcome> landmine_from_fail(Database& db, std::string_view project_root, ParityFail const& fail);

}  // namespace ravel::recall::spec
