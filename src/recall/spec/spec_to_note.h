// The harvest of a saved spec into one decision note of the project's recall
// vault: its title, the why and approach extracts and the files it names,
// linked to the landmine notes already indexed on those files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall::spec {

/// What a spec yields before it becomes a note.
struct ParsedSpec {
    std::string title;
    std::vector<std::string> files;
    std::optional<std::string> why;
    std::optional<std::string> approach;
};

/// The note was written and indexed.
struct HarvestWritten {
    std::string note_id;
    std::vector<std::string> linked_landmines;
};
/// No note was made.
struct HarvestSkipped {
    std::string reason;
};
using HarvestOutcome = std::variant<HarvestWritten, HarvestSkipped>;
/// "Written { note_id: ..., linked_landmines: [...] }" or "Skipped { reason: ... }".
std::string debug_text(HarvestOutcome const& outcome);

/// The spec's title, extracts and files.
ParsedSpec parse_spec(std::string_view filename, std::string_view content);
/// Writes and indexes the spec's decision note.
RecallResult<HarvestOutcome> harvest(Database& db, std::string_view project_path, std::string_view filename,
                                     std::string_view content);

bool looks_like_path(std::string_view token);
/// At most 500 characters, marked with "…" when cut.
std::string truncate(std::string_view text);
std::vector<std::string> extract_paths_from_section(std::string_view body);
std::vector<std::string> sweep_paths(std::string_view content);
/// The note id of a spec file name (or of the title when the name is empty).
std::string spec_slug(std::string_view filename, std::string_view title);

}  // namespace ravel::recall::spec
