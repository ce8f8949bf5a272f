// File-change activities: one Codex fileChange item split into per-file
// "Write"/"Edit" activities, each with a tool-use id derived from the item id
// so that its start, its result and a sandbox denial of the same file match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_types.h"
#include "agents/normalized_event.h"
#include "json/json.h"

namespace ravel::agents::codex {

/// One file of a fileChange item, as a Claude-style tool call.
struct FileChangeActivity {
    std::string tool_name;  ///< "Write" or "Edit"
    Json tool_input;
};

/// The item's activities: one per change with a non-empty path, or the item
/// itself when it has no "changes" array.
std::vector<FileChangeActivity> file_change_activities(Json const& item);

/// The tool-use id of the activity at position of count: the item id alone
/// when the item yields one activity, else "{item}:change:{position}".
std::string file_change_tool_use_id(std::string const& item_id, std::size_t position, std::size_t count);

/// One tool_use_start per activity, in order.
std::vector<NormalizedEvent> file_change_tool_starts(std::string const& session_id, std::string const& item_id,
                                                     Json const& item);

/// The denial record of one activity; none when its path is empty.
std::optional<PermissionDenial> file_change_denial(std::string const& item_id, std::size_t position,
                                                   std::size_t count, FileChangeActivity const& activity);

}  // namespace ravel::agents::codex
