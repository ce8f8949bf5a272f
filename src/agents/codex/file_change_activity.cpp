/*
 * Turns a fileChange item into per-file tool calls. file_change_activities does the splitting, and
 * the start events are built from its list. A denial takes one activity of that list with its
 * position and the list's size. Both numbers go into the tool-use id, so they must come from the
 * activity list and not from the raw changes, or the ids of one file would differ.
 */
#include "agents/codex/file_change_activity.h"

#include <fmt/format.h>

#include "agents/codex/json_members.h"

namespace ravel::agents::codex {

namespace {

// The string at the pointer-like path kind/<key> of a change.
std::optional<std::string> change_kind_string(Json const& change, std::string_view key) {
    // A kind that is a plain string has no members, so it yields none here and the caller falls
    // back to "update".
    Json const* kind = member(change, "kind");
    return kind ? string_member(*kind, key) : std::nullopt;
}

}  // namespace

std::vector<FileChangeActivity> file_change_activities(Json const& item) {
    std::vector<FileChangeActivity> out;
    Json const* changes = member(item, "changes");
    if (changes && changes->is_array()) {
        for (Json const& change : *changes) {
            auto path = string_member(change, "path");
            // A skipped change takes no position: of three changes whose second has no path, the
            // others become positions 0 and 1 of 2.
            if (!path || path->empty()) continue;
            std::string kind = change_kind_string(change, "type").value_or("update");
            auto move = change_kind_string(change, "move_path");
            Json input = Json::object();
            input["path"] = *path;
            input["move_path"] = move && !move->empty() ? Json(*move) : Json();
            input["kind"] = kind;
            input["diff"] = copy_member(change, "diff");
            out.push_back({kind == "add" ? "Write" : "Edit", std::move(input)});
        }
        // An empty array, or one whose changes were all skipped, gives an empty list; the fallback
        // below serves only items without the array.
        return out;
    }
    Json input = Json::object();
    input["path"] = string_member(item, "path").value_or("");
    input["diff"] = copy_member(item, "diff");
    // An absent changeKind compares unequal to "create" and so gives "Edit".
    out.push_back({string_member(item, "changeKind") == "create" ? "Write" : "Edit", std::move(input)});
    return out;
}

std::string file_change_tool_use_id(std::string const& item_id, std::size_t position, std::size_t count) {
    // With item id "item7", one activity gets "item7", while two get "item7:change:0" and
    // "item7:change:1".
    if (count == 1) return item_id;
    return fmt::format("{}:change:{}", item_id, position);
}

std::vector<NormalizedEvent> file_change_tool_starts(std::string const& session_id, std::string const& item_id,
                                                     Json const& item) {
    std::vector<FileChangeActivity> activities = file_change_activities(item);
    std::vector<NormalizedEvent> out;
    out.reserve(activities.size());
    for (std::size_t i = 0; i < activities.size(); ++i) {
        out.push_back(NormalizedEvent{AgentId::Codex, session_id,
                                      event::ToolUseStart{file_change_tool_use_id(item_id, i, activities.size()),
                                                          std::move(activities[i].tool_name),
                                                          std::move(activities[i].tool_input)}});
    }
    return out;
}

std::optional<PermissionDenial> file_change_denial(std::string const& item_id, std::size_t position,
                                                   std::size_t count, FileChangeActivity const& activity) {
    auto path = string_member(activity.tool_input, "path");
    if (!path || path->empty()) return std::nullopt;
    Json input = Json::object();
    input["file_path"] = *path;
    // An activity made from the item itself has no move_path, so this becomes null.
    input["move_path"] = copy_member(activity.tool_input, "move_path");
    return PermissionDenial{activity.tool_name, file_change_tool_use_id(item_id, position, count), std::move(input)};
}

}  // namespace ravel::agents::codex
