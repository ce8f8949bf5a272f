/*
 * Registers the commands that list, sum up and purge the API call log and break usage down by
 * agent. In three of them, rows from ApiLogStore are moved into the reply structs below, whose
 * RecordSpec tables then give the JSON keys; the purge returns the store's result directly. A new
 * reply field therefore has to be added in the struct, in the copying code and in the table.
 */
#include "shell/commands/usage_commands.h"

#include "app_state/app_state.h"
#include "json/record.h"
#include "shell/command.h"
#include "storage/api_log_store.h"

namespace ravel {

namespace {

// The replies: field-for-field copies of the storage rows.

struct ApiLogEntry {
    // The order of the members matters: entry_of fills them by position, and two strings swapped
    // here would still compile.
    std::string id, timestamp, provider, model, session_id;
    std::uint32_t input_tokens = 0, output_tokens = 0;
    double cost_usd = 0.0;
    bool success = false;
    std::optional<std::string> error_message;
};

// One group of the cost summary, keyed by provider.
struct ProviderCost {
    std::string provider;
    double cost = 0.0;
    std::uint32_t calls = 0, unpriced_calls = 0;
};

// Same shape as ProviderCost but a type of its own, because its key is sent under the name
// "feature".
struct FeatureCost {
    std::string feature;
    double cost = 0.0;
    std::uint32_t calls = 0, unpriced_calls = 0;
};

// The leading members are filled by position in summary_of, so their order must match the list
// there.
struct ApiCostSummary {
    double total_cost = 0.0;
    std::uint32_t total_calls = 0, unpriced_calls = 0;
    std::vector<std::string> unpriced_models;
    std::uint32_t subscription_calls = 0;
    std::optional<std::string> oldest_retained;
    std::vector<ProviderCost> by_provider;
    std::vector<FeatureCost> by_feature;
};

struct AgentUsageEntry {
    std::string agent_id;
    std::uint32_t session_count = 0;
};

// Takes the row by value so that its strings can be moved out; callers hand over a row they no
// longer need.
ApiLogEntry entry_of(ApiLogRow row) {
    return {std::move(row.id),      std::move(row.timestamp),  std::move(row.provider),
            std::move(row.model),   std::move(row.session_id), row.input_tokens,
            row.output_tokens,      row.cost_usd,              row.success,
            std::move(row.error_message)};
}

ApiCostSummary summary_of(ApiCostSummaryRows rows) {
    // The two empty braces at the end stand for by_provider and by_feature. Their element types
    // differ from the store's, so the loops below convert them group by group.
    ApiCostSummary s{rows.total_cost, rows.total_calls, rows.unpriced_calls, std::move(rows.unpriced_models),
                     rows.subscription_calls, std::move(rows.oldest_retained), {}, {}};
    // The store uses one generic key for both groupings; here it becomes the provider, in the next
    // loop the feature.
    for (auto& g : rows.by_provider) s.by_provider.push_back({std::move(g.key), g.cost, g.calls, g.unpriced_calls});
    for (auto& g : rows.by_feature) s.by_feature.push_back({std::move(g.key), g.cost, g.calls, g.unpriced_calls});
    return s;
}

}  // namespace

namespace json {
// Pairs each member with its camelCase JSON key, so session_id is sent as "sessionId". The
// specialisations must stand before the first use that would instantiate the template, hence their
// place above register_usage_commands. Only error_message, a std::optional, is listed as optional.
template <>
struct RecordSpec<ApiLogEntry> {
    static constexpr std::string_view name = "ApiLogEntry";
    static constexpr FieldSpec fields[] = {
        required<&ApiLogEntry::id>("id"),
        required<&ApiLogEntry::timestamp>("timestamp"),
        required<&ApiLogEntry::provider>("provider"),
        required<&ApiLogEntry::model>("model"),
        required<&ApiLogEntry::session_id>("sessionId"),
        required<&ApiLogEntry::input_tokens>("inputTokens"),
        required<&ApiLogEntry::output_tokens>("outputTokens"),
        required<&ApiLogEntry::cost_usd>("costUsd"),
        required<&ApiLogEntry::success>("success"),
        optional<&ApiLogEntry::error_message>("errorMessage"),
    };
};
template <>
struct RecordSpec<ProviderCost> {
    static constexpr std::string_view name = "ProviderCost";
    static constexpr FieldSpec fields[] = {
        required<&ProviderCost::provider>("provider"),
        required<&ProviderCost::cost>("cost"),
        required<&ProviderCost::calls>("calls"),
        required<&ProviderCost::unpriced_calls>("unpricedCalls"),
    };
};
template <>
struct RecordSpec<FeatureCost> {
    static constexpr std::string_view name = "FeatureCost";
    static constexpr FieldSpec fields[] = {
        required<&FeatureCost::feature>("feature"),
        required<&FeatureCost::cost>("cost"),
        required<&FeatureCost::calls>("calls"),
        required<&FeatureCost::unpriced_calls>("unpricedCalls"),
    };
};
// The two lists at the end hold ProviderCost and FeatureCost records, whose own tables are
// declared above. The oldest_retained field is the only one here that may be without a value.
template <>
struct RecordSpec<ApiCostSummary> {
    static constexpr std::string_view name = "ApiCostSummary";
    static constexpr FieldSpec fields[] = {
        required<&ApiCostSummary::total_cost>("totalCost"),
        required<&ApiCostSummary::total_calls>("totalCalls"),
        required<&ApiCostSummary::unpriced_calls>("unpricedCalls"),
        required<&ApiCostSummary::unpriced_models>("unpricedModels"),
        required<&ApiCostSummary::subscription_calls>("subscriptionCalls"),
        optional<&ApiCostSummary::oldest_retained>("oldestRetained"),
        required<&ApiCostSummary::by_provider>("byProvider"),
        required<&ApiCostSummary::by_feature>("byFeature"),
    };
};
template <>
struct RecordSpec<AgentUsageEntry> {
    static constexpr std::string_view name = "AgentUsageEntry";
    static constexpr FieldSpec fields[] = {
        required<&AgentUsageEntry::agent_id>("agentId"),
        required<&AgentUsageEntry::session_count>("sessionCount"),
    };
};
}  // namespace json

void register_usage_commands(CommandRegistry& r) {
    add_command(r, "get_api_logs", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) -> Result<std::vector<ApiLogEntry>> {
                    // TRY leaves the handler early with the store's error, which is why the lambda
                    // spells out its Result type. The rows are kept in a local variable so the
                    // loop can move from them.
                    auto rows = TRY(ApiLogStore(*s.db).list_api_logs());
                    std::vector<ApiLogEntry> out;
                    // Keeps the store's order; an empty log gives an empty list, not an error.
                    for (auto& row : rows) out.push_back(entry_of(std::move(row)));
                    return out;
                });

    add_command(r, "get_api_cost_summary", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) -> Result<ApiCostSummary> {
                    // The rows are a temporary, so they move into summary_of without a copy.
                    return summary_of(TRY(ApiLogStore(*s.db).get_api_cost_summary()));
                });

    // A day count whose cut-off would precede year 0 deletes (or counts)
    // from the start of year 0, before every stored time.
    add_command(r, "cleanup_api_logs", CommandMode::Async,
                args(state<AppState>("state"), arg<std::uint32_t>("maxAgeDays")),
                [](AppState& s, std::uint32_t days) { return ApiLogStore(*s.db).delete_old_api_logs(days); });

    // The day count is signed here, unlike the one for cleanup_api_logs, and goes to the store as
    // received.
    add_command(r, "agent_usage_breakdown", CommandMode::Async,
                args(state<AppState>("state"), arg<std::int64_t>("days")),
                [](AppState& s, std::int64_t days) -> Result<std::vector<AgentUsageEntry>> {
                    auto rows = TRY(ApiLogStore(*s.db).agent_usage_breakdown(days));
                    std::vector<AgentUsageEntry> out;
                    // Filled by position: first the agent's id, then its session count.
                    for (auto& row : rows) out.push_back({std::move(row.agent_id), row.session_count});
                    return out;
                });
}

}  // namespace ravel
