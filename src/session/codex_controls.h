// What only OpenAI Codex sessions have: their policy, plan mode, native
// multi-agent mode and service tier changed while they run, a fresh thread
// after a failed context compaction, and the durable flag of such a failure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"

namespace ravel::session {

/// The live handles as the caller has locked them.
using LiveHandleMap = SessionMap<std::unique_ptr<agents::AgentProcessHandle>>;

/// No tier for none; else the tier trimmed of white space (case kept).
/// Errors: "Codex service tier cannot be empty".
std::expected<std::optional<std::string>, std::string> normalize_codex_service_tier_input(
    std::optional<std::string> const& tier);

std::expected<void, std::string> set_codex_policy(AppState& state, std::string const& session_id,
                                                  agents::CodexSessionPolicy const& policy);
std::expected<void, std::string> set_codex_plan_mode(AppState& state, std::string const& session_id, bool enabled);
/// Also remembers an enabled mode for the session (an absent entry is off),
/// so that a resumed process gets it again.
std::expected<void, std::string> set_codex_multi_agent(AppState& state, std::string const& session_id, bool enabled);
/// Also remembers the normalised tier (none included) for a resumed process.
std::expected<void, std::string> set_codex_service_tier(AppState& state, std::string const& session_id,
                                                        std::optional<std::string> const& tier);

/// The handle side of the two remembered settings, on live handles the
/// caller has locked: "Session not found: {}", the refusal for another agent
/// kind, or the handle's failure.
std::expected<void, std::string> set_codex_multi_agent_for_processes(LiveHandleMap& handles,
                                                                     std::string const& session_id, bool enabled);
std::expected<void, std::string> set_codex_service_tier_for_processes(LiveHandleMap& handles,
                                                                      std::string const& session_id,
                                                                      std::optional<std::string> const& tier);

/// Replaces the session's Codex thread with a fresh one; its id. Errors:
/// "NO_LIVE_PROCESS", "reset_codex_thread is only valid on Codex sessions;
/// session {} is {}", or the handle's failure.
std::expected<std::string, std::string> reset_codex_thread(AppState& state, std::string const& session_id);

/// The durable flag that a Codex context compaction failed for the session.
std::expected<void, std::string> mark_codex_compaction_failed(AppState& state, std::string const& session_id);
std::expected<bool, std::string> is_codex_compaction_failed(AppState& state, std::string const& session_id);

}  // namespace ravel::session
