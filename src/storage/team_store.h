// A session row's durable Team binding (the team_run_id and team_role
// columns of `sessions`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel {

/// A session row's Team membership.
struct SessionTeamInfo {
    std::optional<std::string> team_run_id;
    std::optional<std::string> team_role;

    bool operator==(SessionTeamInfo const&) const = default;
};

/// The session's Team run id and role, each as stored; none when the row
/// does not exist. Fails with "Get session team info failed: {}".
Result<std::optional<SessionTeamInfo>> session_team_info(Database& db, std::string_view session_id);

}  // namespace ravel
