/*
 * Translates a run's configuration and its member list between JSON text and records, and
 * interprets the stored ownership mode and messaging port. The field tables drive both directions
 * of the JSON work. Configuration decoding falls back to defaults, whereas the member list, the
 * mode and the port report their errors to the caller.
 */
#include "team/effects/team_run_config.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "team/team_messages.h"

namespace ravel::json {

template <>
struct RecordSpec<team_effects::TeamRunConfig> {
    using S = team_effects::TeamRunConfig;
    static constexpr std::string_view name = "TeamRunConfig";
    // Only the object form is accepted, so no stored text depends on the position of a field in
    // the table.
    static constexpr bool allow_array = false;
    // Every key is optional, and a missing one keeps the default of its member: "{}" gives a turn
    // cap of 5 and a requested multiplier of 5.
    static constexpr FieldSpec fields[] = {
        optional<&S::scans_only>("scansOnly"),
        optional<&S::fallback_reason>("fallbackReason"),
        optional<&S::worktree_path>("worktreePath"),
        optional<&S::branch>("branch"),
        optional<&S::origin_branch>("originBranch"),
        optional<&S::pre_team_lead>("preTeamLead"),
        optional<&S::team_created_worktree>("teamCreatedWorktree"),
        optional<&S::native_multi_agent_enabled>("nativeMultiAgentEnabled"),
        optional<&S::restrict_workers_to_single_agent>("restrictWorkersToSingleAgent"),
        optional<&S::global_model_turn_cap>("globalModelTurnCap"),
        optional<&S::requested_multiplier>("requestedMultiplier"),
        optional<&S::adaptive_scaling_enabled>("adaptiveScalingEnabled"),
        optional<&S::checkpoint_sha>("checkpointSha"),
        optional<&S::messaging_port>("messagingPort"),
    };
};

template <>
struct RecordSpec<team_effects::TeamMemberSpec> {
    using S = team_effects::TeamMemberSpec;
    static constexpr std::string_view name = "TeamMemberSpec";
    static constexpr bool allow_array = false;
    // All four keys are required, so a member lacking any of them makes the whole list fail.
    static constexpr FieldSpec fields[] = {
        required<&S::session_id>("sessionId"),
        required<&S::slot>("slot"),
        required<&S::role>("role"),
        required<&S::name>("name"),
    };
};

}  // namespace ravel::json

// These stand after both tables because a template specialization has to be declared before the
// first use that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::team_effects::TeamRunConfig)
RAVEL_JSON_DEFINE_RECORD(ravel::team_effects::TeamMemberSpec)

namespace ravel::team_effects {

std::string encode_run_config(TeamRunConfig const& config) { return dump_json(json::write(config)); }

TeamRunConfig decode_run_config(std::string_view text) {
    // Repeats are kept so the record reader refuses them instead of silently
    // taking the last value.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    // There is no error channel here: a caller cannot tell a stored default configuration from an
    // unreadable one. Fields are not salvaged singly, so one bad value also resets the good ones.
    if (!parsed || !parsed->is_object()) return TeamRunConfig{};
    auto config = json::read<TeamRunConfig>(*parsed);
    if (!config) return TeamRunConfig{};
    return std::move(*config);
}

std::expected<bool, std::string> parse_ownership_mode(std::string_view mode) {
    // The match is exact, so "Strict" with a capital is an unknown mode.
    if (mode == "strict") return true;
    if (mode == "advisory") return false;
    return std::unexpected(fmt::format("unknown persisted Team ownership mode {}", mode));
}

std::expected<std::unique_ptr<team::MessagingPort>, std::string> active_messaging_port(TeamRunConfig const& config) {
    auto kind = team::messaging_port_from_config(config.messaging_port);
    if (!kind) return std::unexpected(kind.error().message());
    // An unknown port name has already failed above; this refuses a name that is known but cannot
    // be used.
    if (*kind == team::MessagingPortKind::McpBus)
        return std::unexpected(std::string("Team MCP bus groundwork is present but not configured; use injected_turns"));
    return std::make_unique<team::InjectedTurnsPort>();
}

std::expected<std::vector<TeamMemberSpec>, std::string> decode_member_specs(std::string_view text) {
    // Repeated keys are kept for the same reason as in decode_run_config, but here the refusal
    // reaches the caller as an error.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return json::read<std::vector<TeamMemberSpec>>(*parsed);
}

}  // namespace ravel::team_effects
