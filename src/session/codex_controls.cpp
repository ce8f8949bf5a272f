/*
 * Changes the settings of a live Codex session and keeps the flag of a failed compaction. Commands
 * that take the app state first ask reject_orchestration_owned_session. The setters and the reset
 * then lock the live handles, find the session's handle, check its agent kind and call it.
 * Multi-agent mode and service tier are also written to records in the app state, but only after
 * the handle has accepted them and the handles' lock is released. The two compaction functions go
 * to the database and use no handle.
 */
#include "session/codex_controls.h"

#include <functional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_error.h"
#include "core/text.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "storage/session_store.h"

namespace ravel::session {

namespace {

using agents::AgentId;
using agents::AgentProcessHandle;

// Used for the log line of set_codex_policy; the handle receives the policy itself, not this text.
std::string_view sandbox_variant_name(agents::CodexSandbox sandbox) {
    switch (sandbox) {
    case agents::CodexSandbox::ReadOnly: return "ReadOnly";
    case agents::CodexSandbox::WorkspaceWrite: return "WorkspaceWrite";
    case agents::CodexSandbox::DangerFullAccess: return "DangerFullAccess";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // enumerator. Only a value outside the listed ones gets here.
    return "ReadOnly";
}

std::string_view approval_variant_name(agents::CodexApproval approval) {
    switch (approval) {
    case agents::CodexApproval::Never: return "Never";
    case agents::CodexApproval::OnRequest: return "OnRequest";
    case agents::CodexApproval::Untrusted: return "Untrusted";
    }
    return "Never";
}

// The session's handle, which must be a Codex one (whether
// its process still runs is not asked).
std::expected<AgentProcessHandle*, std::string> codex_handle(LiveHandleMap& handles, std::string const& session_id,
                                                             std::string_view command) {
    auto it = handles.find(session_id);
    // An entry holding a null handle counts as a missing session, which also makes the
    // dereferences below valid.
    if (it == handles.end() || !it->second) return std::unexpected(AppError::session_not_found(session_id).message());
    AgentId const kind = it->second->agent_id();
    if (kind != AgentId::Codex)
        return std::unexpected(fmt::format("{} is only valid on Codex sessions; session {} is {}", command, session_id,
                                           agents::agent_id_debug_name(kind)));
    // The map keeps ownership. The pointer is good only while the caller holds the lock under
    // which it passed the map, since another thread could otherwise erase the entry.
    return it->second.get();
}

// The operation runs with the live handles locked throughout.
std::expected<void, std::string> on_codex_handle(
    AppState& state, std::string const& session_id, std::string_view command,
    std::function<agents::AgentResult<void>(AgentProcessHandle&)> const& operation) {
    // Taken here and not inside codex_handle, because the pointer that comes back must stay valid
    // until the operation has finished. A slow operation therefore delays everyone else who needs
    // the live handles.
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    auto handle = codex_handle(*handles, session_id, command);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto done = operation(**handle);
    if (!done) return std::unexpected(done.error().message());
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> normalize_codex_service_tier_input(
    std::optional<std::string> const& tier) {
    // No tier is a success that holds nothing, while a blank one is an error, so callers must test
    // the outer result before the optional inside. For example, " Fast " gives "Fast" and "  "
    // fails.
    if (!tier) return std::optional<std::string>{};
    std::string_view const trimmed = trim(*tier);
    if (trimmed.empty()) return std::unexpected(std::string("Codex service tier cannot be empty"));
    return std::optional<std::string>(std::string(trimmed));
}

std::expected<void, std::string> set_codex_policy(AppState& state, std::string const& session_id,
                                                  agents::CodexSessionPolicy const& policy) {
    // Asked before the handles are locked, so a refused session's process is never reached.
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    spdlog::info("[set_codex_policy] session_id={} sandbox={} approval={} network={}", session_id,
                 sandbox_variant_name(policy.sandbox), approval_variant_name(policy.approval), policy.network_access);
    // The lambda may hold the policy by reference because on_codex_handle runs it before returning
    // and does not store it.
    return on_codex_handle(state, session_id, "set_codex_policy",
                           [&policy](AgentProcessHandle& h) { return h.set_codex_policy(policy); });
}

std::expected<void, std::string> set_codex_plan_mode(AppState& state, std::string const& session_id, bool enabled) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    spdlog::info("[set_codex_plan_mode] session_id={} enabled={}", session_id, enabled);
    return on_codex_handle(state, session_id, "set_codex_plan_mode",
                           [enabled](AgentProcessHandle& h) { return h.set_codex_plan_mode(enabled); });
}

std::expected<void, std::string> set_codex_multi_agent_for_processes(LiveHandleMap& handles,
                                                                     std::string const& session_id, bool enabled) {
    // The command name passed here ends up in the refusal for another agent kind, so it has to
    // match the name of the public command.
    auto handle = codex_handle(handles, session_id, "set_codex_multi_agent");
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto done = (*handle)->set_codex_multi_agent(enabled);
    if (!done) return std::unexpected(done.error().message());
    return {};
}

std::expected<void, std::string> set_codex_service_tier_for_processes(LiveHandleMap& handles,
                                                                      std::string const& session_id,
                                                                      std::optional<std::string> const& tier) {
    // The tier goes to the handle as given. set_codex_service_tier has normalised it by then; any
    // other caller has to do that itself.
    auto handle = codex_handle(handles, session_id, "set_codex_service_tier");
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto done = (*handle)->set_codex_service_tier(tier);
    if (!done) return std::unexpected(done.error().message());
    return {};
}

std::expected<void, std::string> set_codex_multi_agent(AppState& state, std::string const& session_id, bool enabled) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    spdlog::info("[set_codex_multi_agent] session_id={} enabled={}", session_id, enabled);
    {
        // The inner scope releases the handles before the Codex records are locked, so the two
        // locks are not nested. A refusal by the handle returns from here, which leaves the
        // remembered mode as it was.
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        if (auto done = set_codex_multi_agent_for_processes(*handles, session_id, enabled); !done) return done;
    }
    auto states = lock_ranked(state.codex_multi_agent, LockRank::CodexRecords);
    // Off is stored by removing the entry, and erasing an id that has none does nothing, so
    // switching off twice is harmless.
    if (enabled)
        (*states)[session_id] = true;
    else
        states->erase(session_id);
    return {};
}

// Unlike multi-agent mode, a cleared tier is not erased from the records: the entry stays and
// holds none. Code reading the records must therefore tell an absent entry from an empty one.
std::expected<void, std::string> set_codex_service_tier(AppState& state, std::string const& session_id,
                                                        std::optional<std::string> const& tier) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    // Done before any lock is taken, so a blank tier fails without touching the process or the
    // record.
    auto normalized = normalize_codex_service_tier_input(tier);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    spdlog::info("[set_codex_service_tier] session_id={} service_tier={}", session_id,
                 optional_debug_form(*normalized));
    {
        // The handle comes first and the record second: when the process refuses the tier, the
        // early return keeps the previously remembered one.
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        if (auto done = set_codex_service_tier_for_processes(*handles, session_id, *normalized); !done) return done;
    }
    (*lock_ranked(state.codex_service_tiers, LockRank::CodexRecords))[session_id] = *normalized;
    return {};
}

// Does its own lookup instead of using codex_handle, because it also needs a running process and
// reports its absence with a different text.
std::expected<std::string, std::string> reset_codex_thread(AppState& state, std::string const& session_id) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reset"); !allowed)
        return std::unexpected(std::move(allowed.error()));
    spdlog::info("[reset_codex_thread] session_id={}", session_id);
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    auto it = handles->find(session_id);
    // Tested before the agent kind, so a stopped session of another agent gives NO_LIVE_PROCESS
    // and not the Codex-only refusal.
    if (it == handles->end() || !it->second || !it->second->is_running())
        return std::unexpected(std::string("NO_LIVE_PROCESS"));
    AgentId const kind = it->second->agent_id();
    if (kind != AgentId::Codex)
        return std::unexpected(fmt::format("reset_codex_thread is only valid on Codex sessions; session {} is {}",
                                           session_id, agents::agent_id_debug_name(kind)));
    auto thread = it->second->reset_thread();
    if (!thread) return std::unexpected(thread.error().message());
    return std::move(*thread);
}

std::expected<void, std::string> mark_codex_compaction_failed(AppState& state, std::string const& session_id) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "mutated"); !allowed) return allowed;
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    // The ravel:: prefix names the function in the outer namespace, which takes the database; the
    // one defined here takes the app state.
    if (auto marked = ravel::mark_codex_compaction_failed(*state.db, session_id); !marked)
        return std::unexpected(marked.error().message());
    return {};
}

// The result has two layers: testing it as a condition only tells whether the read succeeded, and
// the flag itself is the bool inside. Even this read is refused when the orchestration guard
// rejects the session.
std::expected<bool, std::string> is_codex_compaction_failed(AppState& state, std::string const& session_id) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "inspected"); !allowed)
        return std::unexpected(std::move(allowed.error()));
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto marked = ravel::is_codex_compaction_failed(*state.db, session_id);
    if (!marked) return std::unexpected(marked.error().message());
    return *marked;
}

}  // namespace ravel::session
