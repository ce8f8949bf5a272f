/*
 * Turns session records and their status into the text and JSON the front end receives, and reads
 * a status back from its name. One table of names serves both directions. The record's writer
 * sends its creation time through the time formatter here, and the working folder is chosen from
 * the record's paths.
 */
#include "app_state/session_info.h"

#include <array>

#include "core/text.h"
#include "json/record.h"

namespace ravel {

namespace {
// Indexed by the numeric value of SessionStatus, so the order must follow the enum: Idle is 2 and
// gives "idle". A new status needs its name at the same position.
constexpr std::array<std::string_view, 5> kStatusTexts = {"starting", "connected", "idle", "handover-source",
                                                          "closed"};
}

// The result refers into info and is valid only as long as that record is.
std::string const& session_working_directory(SessionInfo const& info) {
    if (info.workspace_path) return *info.workspace_path;
    if (info.worktree_path) return *info.worktree_path;
    return info.project_path;
}

std::string_view session_status_text(SessionStatus status) {
    return kStatusTexts[static_cast<std::size_t>(status)];
}

std::string session_time_text(SystemTime t) {
    std::string text = rfc3339_utc(t);
    constexpr std::string_view kOffset = "+00:00";
    // Only the ending is replaced: "12:00:05+00:00" becomes "12:00:05Z".
    if (ends_with(text, kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
    return text;
}

}  // namespace ravel

namespace ravel::json {

ReadResult<SessionStatus> Reader<SessionStatus>::read(Json const& v) {
    std::size_t index = 0;
    std::string error = read_enum_name(v, std::span<std::string_view const>(kStatusTexts), index);
    if (!error.empty()) return std::unexpected(std::move(error));
    return static_cast<SessionStatus>(index);
}

Json Writer<SessionInfo>::write(SessionInfo const& v) {
    Json out = Json::object();
    out["id"] = v.id;
    out["agent_id"] = json::write(v.agent_id);
    out["name"] = v.name;
    out["project_path"] = v.project_path;
    out["status"] = json::write(v.status);
    out["created_at"] = session_time_text(v.created_at);
    out["model"] = json::write(v.model);
    out["icon_index"] = v.icon_index;
    out["is_pinned"] = v.is_pinned;
    out["auto_continue"] = v.auto_continue;
    out["isolation"] = v.isolation;
    out["worktree_path"] = json::write(v.worktree_path);
    out["workspace_path"] = json::write(v.workspace_path);
    out["branch"] = json::write(v.branch);
    out["base_tree_sha"] = json::write(v.base_tree_sha);
    return out;
}

}  // namespace ravel::json
