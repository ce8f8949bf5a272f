// The API call log and usage commands: the log, its cost summary, its purge
// by age, and the per-agent session counts.
#pragma once

namespace ravel {

class CommandRegistry;

/// get_api_logs, get_api_cost_summary, cleanup_api_logs, agent_usage_breakdown.
void register_usage_commands(CommandRegistry& registry);

}  // namespace ravel
