/*
 * Connects the account usage code to the command registry and gives the snapshot type its JSON
 * member names. Both commands run asynchronously on the database in AppState and answer lists of
 * the same snapshot type. The sync goes through a freshly built context and may start an agent's
 * CLI; the listing only reads stored rows and converts them.
 */
#include "usage/usage_commands.h"

#include "app_state/app_state.h"
#include "json/record.h"
#include "shell/command.h"
#include "usage/usage_snapshot.h"
#include "usage/usage_sync.h"

namespace ravel::json {

template <>
struct RecordSpec<usage::UsageWindowSnapshot> {
    using S = usage::UsageWindowSnapshot;
    static constexpr std::string_view name = "UsageWindowSnapshot";
    // The required entries, agentId and warning, are the two members that are not std::optional in
    // the struct; a new member should follow the same split.
    static constexpr FieldSpec fields[] = {
        required<&S::agent_id>("agentId"),
        optional<&S::scope_id>("scopeId"),
        optional<&S::window_type>("windowType"),
        optional<&S::window_label>("windowLabel"),
        optional<&S::used_percent>("usedPercent"),
        optional<&S::remaining_percent>("remainingPercent"),
        optional<&S::resets_at>("resetsAt"),
        optional<&S::window_duration_mins>("windowDurationMins"),
        optional<&S::credits_balance>("creditsBalance"),
        optional<&S::credits_unlimited>("creditsUnlimited"),
        optional<&S::plan_type>("planType"),
        required<&S::warning>("warning"),
        optional<&S::updated_at>("updatedAt"),
    };
};

}  // namespace ravel::json

namespace ravel {

void register_account_usage_commands(CommandRegistry& r) {
    add_command(r, "sync_agent_usage", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("agentId")),
                [](AppState& s, std::string const& agent_id) {
                    return usage::sync_agent_usage(usage::application_usage_sync_context(*s.db), agent_id);
                });
    add_command(r, "list_account_usage_windows", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) -> std::expected<std::vector<usage::UsageWindowSnapshot>, std::string> {
                    // A storage error is reduced to its text, since the command's error type is a
                    // string. Rows keep the store's order.
                    auto rows = list_account_usage_windows(*s.db);
                    if (!rows) return std::unexpected(rows.error().message());
                    std::vector<usage::UsageWindowSnapshot> out;
                    for (auto const& row : *rows) out.push_back(usage::snapshot_from_account_window(row));
                    return out;
                });
}

}  // namespace ravel
