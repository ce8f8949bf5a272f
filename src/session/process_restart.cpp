/*
 * Puts a new agent process behind a session that still has a live record but no handle. Status,
 * adapter, conversation and model settings are settled first, and project context is bound just
 * before the spawn, so failures up to that point return with nothing to roll back. A failure at or
 * after the spawn undoes the project-context binding, and stops the process if there is one. The
 * handle enters state.process_handles, and the status becomes connected, once the follow-up steps
 * have succeeded. The shared maps are locked for short copies and writes, not across the spawn.
 */
#include "session/process_restart.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "app_state/effort.h"
#include "core/text.h"
#include "project_context/session_runtime.h"
#include "session/agent_teardown.h"
#include "session/project_context_wiring.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"

namespace ravel::session {

namespace {

// Blank text counts as missing, so an id of spaces falls through to the next source just as an
// empty optional does.
bool restart_text_present(std::optional<std::string> const& text) { return text && !trim(*text).empty(); }

// The conversation to reopen: the given id, else (with the lookup) the live
// and then the stored one; a failed read of the stored id only warns.
std::optional<std::string> conversation_to_resume(AppState& state, std::string const& session_id,
                                                  std::optional<std::string> const& given, bool lookup) {
    // Trimming serves the test alone; the id is returned exactly as it was given.
    if (restart_text_present(given)) return given;
    // With the lookup off, a blank given id means no conversation at all: a normal restart goes on
    // without one, a handover-source restore is refused by its caller.
    if (!lookup) return std::nullopt;
    std::optional<std::string> live;
    {
        // Copied out in its own block so that this lock is gone before the database is read.
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) live = it->second;
    }
    if (restart_text_present(live)) return live;
    if (!state.db) return std::nullopt;
    auto stored = get_cli_session_id(*state.db, session_id);
    if (!stored) {
        spdlog::warn("[resume_session_process] DB cli_session_id lookup failed for {}: {}", session_id,
                     stored.error().message());
        // The caller cannot tell this from a session that has no stored id; the warning is the
        // only trace of the failed read.
        return std::nullopt;
    }
    if (restart_text_present(*stored)) return *stored;
    return std::nullopt;
}

// Codex switches re-applied on a new process, and the restore's row write.
std::expected<void, std::string> after_spawn_steps(AppState& state, std::string const& session_id,
                                                   agents::AgentId agent, agents::AgentProcessHandle& handle,
                                                   bool handover_source_restore) {
    // These switches are kept per session in AppState, apart from any process, so a new handle has
    // to be told of them again. Each map lock ends before the handle is called.
    if (agent == agents::AgentId::Codex) {
        // A missing entry and a stored false end alike: no call is made.
        bool multi_agent = false;
        {
            auto flags = state.codex_multi_agent.lock();
            if (auto it = flags->find(session_id); it != flags->end()) multi_agent = it->second;
        }
        if (multi_agent) {
            if (auto set = handle.set_codex_multi_agent(true); !set) return std::unexpected(set.error().message());
        }
        // The two levels mean different things. An empty outer optional is a session without an
        // entry, and nothing is sent; an entry that holds no tier is still sent, as an empty tier.
        std::optional<std::optional<std::string>> tier;
        {
            auto tiers = state.codex_service_tiers.lock();
            if (auto it = tiers->find(session_id); it != tiers->end()) tier = it->second;
        }
        if (tier) {
            if (auto set = handle.set_codex_service_tier(*tier); !set) return std::unexpected(set.error().message());
        }
    }
    // Comes after the Codex switches, so a switch that fails leaves the stored row unwritten.
    if (handover_source_restore) {
        if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
        if (auto stored = update_session_lifecycle(*state.db, session_id, "connected", true); !stored)
            return std::unexpected(stored.error().message());
    }
    return {};
}

}  // namespace

// The two modes accept no status in common: a restore takes HandoverSource alone and refuses even
// Idle, while a normal resume takes Idle alone.
std::expected<void, std::string> validate_resume_transition(SessionStatus status, bool handover_source_restore) {
    if (handover_source_restore) {
        if (status == SessionStatus::HandoverSource) return {};
        return std::unexpected(std::string("Only a handover-source session can be restored after handover failure"));
    }
    switch (status) {
    case SessionStatus::Idle: return {};
    case SessionStatus::Starting: return std::unexpected(std::string("Session is already starting"));
    case SessionStatus::Connected: return std::unexpected(std::string("Session already has a connected process"));
    case SessionStatus::HandoverSource:
        return std::unexpected(
            std::string("This session is reserved as a handover source and cannot be resumed normally"));
    case SessionStatus::Closed: return std::unexpected(std::string("A closed session cannot be resumed in place"));
    }
    // Each case above returns, so this is reached only by a value outside the listed enumerators;
    // it is refused like a session that is starting.
    return std::unexpected(std::string("Session is already starting"));
}

// Model and effort are chosen independently: a stored model "m1" without a stored effort gives
// "m1" with the fallback effort. Presence is all that counts, so a stored empty string still beats
// the fallback.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_opencode_resume_runtime(
    std::optional<std::string> stored_model, std::optional<std::string> stored_effort,
    std::optional<std::string> fallback_model, std::optional<std::string> fallback_effort) {
    return {stored_model ? std::move(stored_model) : std::move(fallback_model),
            stored_effort ? std::move(stored_effort) : std::move(fallback_effort)};
}

// The checks at the top and the publishing at the end take their locks separately. The lifecycle
// claim held by the caller therefore has to keep a second restart of the same session out in
// between.
std::expected<void, std::string> resume_session_process_inner(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    std::optional<std::string> const& cli_session_id, std::optional<std::string> const& extra_instructions,
    RestartSwitches switches, agents::AdapterRegistry const& adapters) {
    // The live record, its status, and no handle yet.
    SessionInfo session;
    {
        // The rest works on a copy, since binary detection, database reads and the spawn should
        // not run under this lock. Later changes to the live record are not seen in it.
        auto sessions = state.sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return std::unexpected(std::string("Session not found"));
        session = it->second;
    }
    if (auto allowed = validate_resume_transition(session.status, switches.handover_source_restore); !allowed)
        return allowed;
    // Status and handle map are separate state, so an idle record whose handle is still in the map
    // is refused too.
    if (state.process_handles.lock()->contains(session_id))
        return std::unexpected(std::string("Session already has a process handle"));

    // The adapter and its CLI.
    auto adapter = adapters.get(session.agent_id);
    if (!adapter)
        return std::unexpected(
            fmt::format("{} adapter not registered", agents::agent_id_debug_name(session.agent_id)));
    auto binary = adapter->detect_binary();
    if (!binary) return std::unexpected(binary.error().message());

    // The conversation, and the approval port.
    std::optional<std::string> const conversation =
        conversation_to_resume(state, session_id, cli_session_id, switches.durable_conversation_lookup);
    // Checked before a lease is taken or a process started, so the refusal leaves nothing behind.
    if (switches.handover_source_restore && !conversation)
        return std::unexpected(std::string("Cannot safely restore the handover source without its CLI conversation id"));
    // An empty port is no error here; it is passed to the adapter as it is.
    std::optional<std::uint16_t> const approval_port = *state.approval_server_port.lock();

    // Model and effort.
    std::optional<std::string> model;
    // For agents other than OpenCode this is the final effort, and the model stays unset. For
    // OpenCode it is only the fallback behind the stored effort.
    std::optional<std::string> effort = state.thinking_effort_override(session.agent_id);
    if (session.agent_id == agents::AgentId::OpenCode) {
        if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
        auto stored = get_session_runtime_config(*state.db, session_id);
        if (!stored) return std::unexpected(stored.error().message());
        // The read has two ways to come back without a row: a failed query, handled above, and a
        // query that found none. Both end the restart.
        if (!*stored)
            return std::unexpected(std::string("Cannot resume OpenCode because its durable session row is missing"));
        // Unreadable settings or a blank selection leave this empty; without a stored model
        // either, the adapter then gets no model.
        std::optional<std::string> settings_model;
        if (auto settings = get_settings(); settings && restart_text_present(settings->opencode.selected_model))
            settings_model = settings->opencode.selected_model;
        // The call takes effort as its fallback and finishes before the tie assigns the result
        // back to it. A stored "high" with an override of "low" gives "high".
        std::tie(model, effort) = resolve_opencode_resume_runtime((*stored)->model, (*stored)->reasoning_effort,
                                                                  std::move(settings_model), std::move(effort));
    }

    // The worktree policy and the project-context wiring.
    std::optional<std::string> worktree_text;
    // Without a workspace path there is no policy text, and the spawn gets the project-context
    // text alone, if there is any.
    if (session.workspace_path)
        worktree_text = worktree_provisioning_instructions(session.project_path, *session.workspace_path);
    // From here on a lease may be held and a bridge capability minted, so a failure return added
    // below must call rollback_project_context_spawn first.
    ProjectContextSpawnWiring const wiring = prepare_project_context_session(
        app, state, session_id, session.project_path, session.workspace_path, session.agent_id);
    if (wiring.instructions && state.project_context_manager) {
        if (auto* runtime = state.project_context_manager->session_runtime())
            runtime->mark_bootstrap_delivered(session_id);
    }

    // The spawn.
    agents::SessionConfig config;
    config.session_id = session_id;
    config.project_path = session.project_path;
    config.internal_mcp_servers = wiring.mcp_servers;
    config.session_name = session.name;
    config.model = model;
    // Mind the crossed names: the caller's extra_instructions go into instructions, while the
    // config's extra_instructions carry the worktree policy and the project-context text.
    config.instructions = extra_instructions;
    config.extra_instructions = wiring.workspace_instructions(worktree_text);
    config.resume_cli_session_id = conversation;
    config.effort = effort;
    config.workspace_path = session.workspace_path;
    // The allowlist is looked up by project path, not by worktree path. Unreadable settings or a
    // project without an entry leave the config's default in place.
    if (auto settings = get_settings()) {
        auto const& allowlists = settings->mcp_allowlist_by_project;
        if (auto it = allowlists.find(session.project_path); it != allowlists.end()) config.mcp_allowlist = it->second;
    }
    config.exact_resume = switches.transition_restart;
    auto spawned = adapter->spawn_session(app, *binary, approval_port, std::move(config));
    if (!spawned) {
        // There is no handle to shut down on this path, so only the project-context side is
        // undone.
        rollback_project_context_spawn(state, session_id, wiring.lease_acquired);
        return std::unexpected(spawned.error().message());
    }

    // Codex switches and the restore's row; a failure stops the new
    //        process again.
    if (auto done = after_spawn_steps(state, session_id, session.agent_id, **spawned, switches.handover_source_restore);
        !done) {
        (void)shutdown_handle_isolated(app.pool, session_id, std::move(*spawned));
        // The new handle was not yet published and the live status not yet changed, so neither
        // needs taking back.
        rollback_project_context_spawn(state, session_id, wiring.lease_acquired);
        return std::unexpected(std::move(done.error()));
    }

    // Published and connected.
    std::unique_ptr<agents::AgentProcessHandle> replaced;
    {
        auto handles = state.process_handles.lock();
        auto& slot = (*handles)[session_id];
        // Moved out rather than overwritten, so that a handle found in the slot is destroyed by
        // the reset below, after the map lock is released.
        replaced = std::move(slot);
        slot = std::move(*spawned);
    }
    replaced.reset();
    auto sessions = state.sessions.lock();
    // Looked up again because the record may have gone while no lock was held; find, unlike
    // operator[], does not create an empty one.
    if (auto it = sessions->find(session_id); it != sessions->end()) it->second.status = SessionStatus::Connected;
    return {};
}

}  // namespace ravel::session
