// A Team run's stored configuration, its ownership mode and the member
// records the front end passes when it registers a run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "session/team_lead_promotion.h"

namespace ravel {

namespace team {
class MessagingPort;
}  // namespace team

namespace team_effects {

/// One run's configuration (the run row's config_json): how its workspace was
/// set up, how to restore the lead, the next wave's base and its limits.
struct TeamRunConfig {
    bool scans_only = false;
    std::optional<std::string> fallback_reason;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> origin_branch;
    std::optional<session::TeamLeadWorkspaceSnapshot> pre_team_lead;
    bool team_created_worktree = false;
    bool native_multi_agent_enabled = true;
    bool restrict_workers_to_single_agent = true;
    std::uint32_t global_model_turn_cap = 5;
    std::uint32_t requested_multiplier = 5;
    bool adaptive_scaling_enabled = true;
    std::optional<std::string> checkpoint_sha;
    std::string messaging_port = "injected_turns";

    bool operator==(TeamRunConfig const&) const = default;
};

/// One member of a run as the front end describes it at registration.
struct TeamMemberSpec {
    std::string session_id;
    std::uint32_t slot = 0;  ///< 0 for the lead, workers from 1
    std::string role;        ///< "lead" or "worker"
    std::string name;

    bool operator==(TeamMemberSpec const&) const = default;
};

/// The compact JSON text of the configuration: every key, in its fixed order.
std::string encode_run_config(TeamRunConfig const& config);
/// The stored text's configuration; anything unreadable (not JSON, a repeated
/// key, a value of the wrong type) gives the whole default record.
TeamRunConfig decode_run_config(std::string_view text);

/// Strict (true) or advisory (false) of a stored ownership mode.
std::expected<bool, std::string> parse_ownership_mode(std::string_view mode);

/// The injected-turns port of a run's configuration; the reserved MCP bus
/// and unknown ports are refused with their texts.
std::expected<std::unique_ptr<team::MessagingPort>, std::string> active_messaging_port(TeamRunConfig const& config);

/// The member list of a registration; one unreadable member makes the whole
/// list unreadable.
std::expected<std::vector<TeamMemberSpec>, std::string> decode_member_specs(std::string_view text);

}  // namespace team_effects
}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::team_effects::TeamRunConfig)
RAVEL_JSON_DECLARE(ravel::team_effects::TeamMemberSpec)
