// SessionInfo: the live record of one session as the front end sees it, and
// its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "core/time_format.h"

namespace ravel {

/// The state of a session.
enum class SessionStatus { Starting, Connected, Idle, HandoverSource, Closed };

/// "starting", "connected", "idle", "handover-source", "closed".
std::string_view session_status_text(SessionStatus status);

/// The live session record; written with snake_case keys in this order,
/// absent values as null.
struct SessionInfo {
    std::string id;
    agents::AgentId agent_id = agents::AgentId::ClaudeCode;
    std::string name;
    std::string project_path;
    SessionStatus status = SessionStatus::Starting;
    SystemTime created_at;
    std::optional<std::string> model;  ///< none: the CLI's default model
    std::int32_t icon_index = 0;
    bool is_pinned = false;
    bool auto_continue = false;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    bool team_bound = false;  ///< bound to a Team run; never written to JSON
};

/// The folder the session's agent works in: its workspace, else its
/// worktree, else the project.
std::string const& session_working_directory(SessionInfo const& info);

/// RFC 3339 in UTC with "Z" and as many fraction digits as the time needs
/// (none, 3, 6 or 9), as "created_at" is written.
std::string session_time_text(SystemTime t);

}  // namespace ravel

namespace ravel::json {

template <>
struct Reader<SessionStatus> {
    static ReadResult<SessionStatus> read(Json const& v);
};
template <>
struct Writer<SessionStatus> {
    static Json write(SessionStatus v) { return std::string(session_status_text(v)); }
};
template <>
struct Writer<SessionInfo> {
    static Json write(SessionInfo const& v);
};

}  // namespace ravel::json
