// The usage sync of one agent: finds its CLI, runs the agent's probe, stores
// what the probe reports and answers the agent's windows as stored. A probe
// that reports no window leaves the stored ones untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_types.h"
#include "usage/usage_snapshot.h"

namespace ravel::usage {

/// The time limits of the probes.
struct ProbeLimits {
    std::chrono::milliseconds get_usage{30'000};
    std::chrono::milliseconds wake{60'000};
    std::chrono::milliseconds wake_exit_grace{5'000};
    std::chrono::milliseconds codex{30'000};
    std::chrono::milliseconds grok{30'000};
};

/// What a sync needs besides the agent id.
struct UsageSyncContext {
    Database& db;
    /// The agent's CLI: "{} adapter not registered" or the detection's error text.
    std::function<std::expected<std::string, std::string>(agents::AgentId, std::string_view id_text)> detect_binary;
    /// The managed Grok home (the hook script prepared first), or the error text.
    std::function<std::expected<std::filesystem::path, std::string>()> grok_home;
    /// The login-shell PATH the Codex and Grok probes get.
    std::function<std::string()> login_path;
    ProbeLimits limits;
};

/// The context of the application: the adapter registry's detection, the
/// managed Grok home and the login-shell PATH.
UsageSyncContext application_usage_sync_context(Database& db);

/// The agents a sync serves (exact, case-sensitive), else "Usage sync is not
/// available for agent '{}'."
std::expected<agents::AgentId, std::string> sync_agent_for(std::string_view agent_id);

/// Syncs one agent and answers its windows as stored afterwards.
std::expected<std::vector<UsageWindowSnapshot>, std::string> sync_agent_usage(UsageSyncContext const& context,
                                                                              std::string_view agent_id);

/// The Claude Code branch: the get_usage probe, else the wake-turn fallback.
std::expected<std::vector<UsageWindowSnapshot>, std::string> sync_claude_usage(
    Database& db, std::string const& program, std::vector<std::string> const& get_usage_arguments,
    std::vector<std::string> const& wake_arguments, ProbeLimits const& limits);

}  // namespace ravel::usage
