// Project context at an agent's start: the session's workspace lease and
// binding, its scoped project-context tool endpoint and standing
// instructions, the dependency policy of an isolated worktree, and the undo
// of all that when the start fails. Also the record of what one prompt
// delivered of the project-context packet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_interfaces.h"
#include "project_context/context_contribution.h"
#include "project_context/session_runtime.h"
#include "project_context/tools/bridge.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The standing instructions of a session started with project context.
inline constexpr std::string_view kProjectContextInstructions =
    "Ravelthorn Project Context is available in this session. Before planning or editing, call "
    "ravelthorn_project_context_query with the phase (plan, lookup, impact, or verification), a short restatement of "
    "the task, and any paths or symbols you expect to touch. It returns bounded, cited facts or nothing; an empty "
    "result means no stored knowledge, not approval. When you finish and have learned a durable operational fact, "
    "constraint, decision, or landmine a future session would need, call ravelthorn_project_context_report with the "
    "claim and the evidence that supports it. Do not report task narration, generic programming knowledge, guesses, "
    "user secrets, or facts Project Context already cited. No user approval is involved.";

/// The line that goes before a session's first project-context packet.
inline constexpr std::string_view kProjectContextBootstrapLine =
    "Project Context is now active: call ravelthorn_project_context_query before planning or editing, and "
    "ravelthorn_project_context_report for durable facts you learn.";

/// The project-context pieces of an agent spawn.
struct ProjectContextSpawnWiring {
    /// The session's scoped tool endpoint: none or one entry.
    std::vector<project_context::tools::bridge::InternalMcpServer> mcp_servers;
    /// kProjectContextInstructions while project context is on.
    std::optional<std::string> instructions;
    /// This start took a new workspace lease for the session.
    bool lease_acquired = false;

    /// The spawn's workspace instructions: the worktree text, an empty line
    /// and the project-context instructions (either alone when the other is
    /// absent or the worktree text is blank).
    std::optional<std::string> workspace_instructions(std::optional<std::string> const& worktree_instructions) const;
};

/// The wiring of an endpoint: empty without one; with one, the server and,
/// when include_instructions, the instructions.
ProjectContextSpawnWiring project_context_wiring(bool include_instructions,
                                                 std::optional<project_context::tools::bridge::InternalMcpServer> server);

/// Binds the session to project context before its agent starts. Never
/// fails: any failure logs "[project-context] session {} could not take a
/// workspace lease ({}); starting without project context" and gives the
/// empty wiring.
ProjectContextSpawnWiring prepare_project_context_session(agents::AppHandle const& app, AppState& state,
                                                          std::string const& session_id,
                                                          std::string const& project_path,
                                                          std::optional<std::string> const& workspace_path,
                                                          agents::AgentId agent);

/// Undoes a wiring after a failed start: revokes the session's capabilities,
/// drops its verification records and, when the start took the lease,
/// releases the session from project context.
void rollback_project_context_spawn(AppState& state, std::string const& session_id, bool lease_acquired);

/// The dependency and environment policy of an isolated worktree whose
/// primary checkout is primary_checkout.
std::string worktree_provisioning_instructions(std::string const& primary_checkout, std::string const& worktree);

/// What one prompt delivered of the project-context packet.
struct PendingProjectContextDelivery {
    std::vector<project_context::Citation> citations;  ///< the packet's records whose ids were kept
    std::uint64_t injected_chars = 0;
    bool bootstrap_included = false;
};

/// The delivery of a composed prompt, from the composer's report (per kept
/// contribution: its feature with the citation ids it kept, and its
/// characters). None when no ProjectContext contribution was kept.
std::optional<PendingProjectContextDelivery> pending_project_context_delivery(
    std::vector<std::pair<project_context::ContextFeature, std::vector<std::string>>> const& included,
    std::vector<std::pair<project_context::ContextFeature, std::uint64_t>> const& sizes,
    std::vector<project_context::Citation> const& packet_citations, bool bootstrap_included);

/// Books a delivery after the agent accepted the prompt: the "citation" turn
/// event, the automatic delivery, and the bootstrap mark when it went out.
void record_project_context_delivery(project_context::SessionRuntime& runtime, std::string const& session_id,
                                     PendingProjectContextDelivery const& delivery);

}  // namespace ravel::session
