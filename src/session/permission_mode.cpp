/*
 * Changes the permission mode recorded for a session and passes the change on to the agent process
 * behind it. Without acknowledgement the record is written first and put back if an agent's
 * detached change fails; with acknowledgement the request goes out first and the record follows
 * the confirmation. The two paths share the mode table and the live process handles. The
 * acknowledged path also keeps a pending request and a waiter under one request id, and both must
 * be gone again when it fails.
 */
#include "session/permission_mode.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "agents/claude_code/stdin_message.h"
#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "session/control_requests.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"

namespace ravel::session {

namespace {

using agents::AgentId;
using agents::SessionMode;

// What session modes held before a change, to put back when an ACP change
// fails: a previous plan mode is not restored into another mode.
std::optional<SessionMode> restore_value(std::optional<SessionMode> previous, SessionMode next) {
    // A failed change from Plan to another mode leaves Normal rather than Plan, while a failed
    // Plan to Plan keeps Plan. An empty previous value stays empty, which makes restore_mode
    // remove the entry.
    if (previous == SessionMode::Plan && next != SessionMode::Plan) return SessionMode::Normal;
    return previous;
}

// Stores the mode and returns the one it replaced, or nothing when the session had none. An empty
// previous value differs from every mode, so a first record also clears what was kept from the
// agent's own switches.
std::optional<SessionMode> record_mode(AppState& state, std::string const& session_id, SessionMode mode) {
    auto modes = lock_ranked(state.session_modes, LockRank::SessionModes);
    std::optional<SessionMode> previous;
    if (auto it = modes->find(session_id); it != modes->end()) previous = it->second;
    (*modes)[session_id] = mode;
    // A mode chosen ends what the agent's own switches kept; the mode already
    // recorded sent back (an echo of the agent's switch) is no choice.
    if (previous != mode) state.modes_before_agent_switch.lock()->erase(session_id);
    return previous;
}

// An empty value means the session had no recorded mode before the change, so the entry is removed
// instead of being set to some default.
void restore_mode(AppState& state, std::string const& session_id, std::optional<SessionMode> value) {
    auto modes = lock_ranked(state.session_modes, LockRank::SessionModes);
    if (value)
        (*modes)[session_id] = *value;
    else
        modes->erase(session_id);
}

// Runs an ACP agent's detached mode change on the pool and waits at most
// limit for it; after the limit it finishes unobserved.
agents::AgentResult<void> run_detached_change(TaskPool& pool, agents::DetachedWork<void> change,
                                              std::chrono::milliseconds limit, bool& timed_out) {
    // The promise is shared with the pool task because that task may outlive this call; after a
    // time-out it still needs somewhere to put its answer.
    auto done = std::make_shared<std::promise<agents::AgentResult<void>>>();
    auto outcome = done->get_future();
    pool.spawn([change = std::move(change), done]() mutable { done->set_value(change()); });
    timed_out = outcome.wait_for(limit) != std::future_status::ready;
    // This empty result looks like success, so the caller has to test timed_out before it reads
    // the result.
    if (timed_out) return {};
    try {
        return outcome.get();
    } catch (std::future_error const&) {
        return std::unexpected(agents::AgentError::protocol("session mode change ended without an answer"));
    }
}

// Records the mode, then tells the agent in one of two ways: as detached work whose failure undoes
// the record, or as a control request whose failure leaves it standing. A session without a
// handle, or with a stopped process, takes neither way and still succeeds.
std::expected<void, std::string> change_without_ack(AppState& state, TaskPool& pool, std::string const& session_id,
                                                    SessionMode mode, std::string const& cli_word,
                                                    ModeChangeLimits const& limits) {
    // The new mode counts at once.
    auto const restore = restore_value(record_mode(state, session_id, mode), mode);

    // OpenCode and Grok Build apply the mode themselves, without the lock.
    std::optional<agents::DetachedWork<void>> detached;
    {
        // The handle is needed only to obtain the work. Running it after this block keeps the
        // handle table free during a wait that may last 6 seconds by default.
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        auto it = handles->find(session_id);
        if (it != handles->end() && it->second &&
            (it->second->agent_id() == AgentId::OpenCode || it->second->agent_id() == AgentId::Grok))
            detached = it->second->detached_apply_mode(mode);
    }

    if (detached) {
        bool timed_out = false;
        auto applied = run_detached_change(pool, std::move(*detached), limits.detached_change, timed_out);
        if (timed_out) {
            restore_mode(state, session_id, restore);
            return std::unexpected(std::string("ACP session mode change timed out"));
        }
        if (!applied) {
            restore_mode(state, session_id, restore);
            return std::unexpected(applied.error().message());
        }
        // The mode is recorded a second time because another call may have stored a different one
        // during the wait; the mode the agent has just accepted then stands.
        record_mode(state, session_id, mode);
        return {};
    }

    // Claude Code gets a control request; Codex refuses it (its
    //    permissions are its session policy). Neither outcome is a failure.
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    auto it = handles->find(session_id);
    // With no running process there is nobody to tell, and the mode recorded above is the whole
    // change.
    if (it == handles->end() || !it->second || !it->second->is_running()) return {};
    // The handles lock stays held through the send, so the handle cannot be taken out of the table
    // while it is in use.
    auto sent = send_recorded_control_request(state, *it->second, agents::control::SetPermissionMode{cli_word},
                                              ControlRequestKind::set_permission_mode(cli_word));
    if (sent)
        spdlog::info("[set_session_mode] Sent set_permission_mode={} to CLI", cli_word);
    else
        spdlog::warn("[set_session_mode] Failed to send set_permission_mode to CLI: {}", sent.error().message());
    return {};
}

// Runs in a fixed order: check the agent, store the pending request and the waiter, send, wait,
// record. The earlier mode needs no restoring on failure, since nothing is recorded before the
// confirmation.
std::expected<void, std::string> change_with_ack(AppState& state, std::string const& session_id, SessionMode mode,
                                                 std::string const& cli_word, ModeChangeLimits const& limits) {
    std::string const request_id = agents::claude_code::new_control_request_id();
    // The promise moves into the waiter table and the future stays here. Erasing the table entry
    // destroys the promise, which ends the wait below with a broken promise instead of leaving it
    // to run to the limit.
    std::promise<ControlAck> waiter;
    std::future<ControlAck> acknowledgement = waiter.get_future();

    {
        // This first look happens before anything is stored, so a missing process or an
        // unsupported agent leaves no records to clear away.
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second)
            return std::unexpected(std::string("Cannot confirm mode: process is unavailable"));
        if (auto supported = require_correlated_permission_mode_support(it->second->agent_id()); !supported)
            return supported;
    }

    // Both records exist before anything is written to the CLI.
    lock_ranked(state.pending_control_requests, LockRank::PendingControlRequests)
        ->insert_or_assign(request_id,
                           PendingControlRequest{session_id, ControlRequestKind::set_permission_mode(cli_word)});
    // A reply that came before the waiter was stored would have nothing to wake, and the wait
    // would run into its limit although the CLI had answered.
    lock_ranked(state.pending_mode_acks, LockRank::AcknowledgementWaiters)
        ->insert_or_assign(request_id, std::move(waiter));

    agents::AgentResult<std::string> sent;
    {
        // The handle is looked up again because the lock was released after the first look and the
        // session may have closed since.
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second) {
            // Both records are taken back here while the handles lock is held. The locks nest as
            // live handles, pending requests, waiters; other code that holds more than one of them
            // must keep that order to avoid a deadlock.
            auto pending = lock_ranked(state.pending_control_requests, LockRank::PendingControlRequests);
            pending->erase(request_id);
            lock_ranked(state.pending_mode_acks, LockRank::AcknowledgementWaiters)->erase(request_id);
            return std::unexpected(std::string("Cannot confirm mode: Claude process is unavailable"));
        }
        if (!it->second->is_running())
            sent = std::unexpected(agents::AgentError::send_failed("Claude process is not running"));
        else
            sent = it->second->send_control_request_with_id(request_id, agents::control::SetPermissionMode{cli_word});
    }

    // The block above has ended, so the handles lock is free again before the records are cleared.
    if (!sent) {
        forget_control_request(state, request_id);
        return std::unexpected("Failed to send set_permission_mode: " + sent.error().message());
    }

    // No lock is held while the CLI answers.
    ControlAck acked = await_control_ack(acknowledgement, limits.acknowledgement);
    // A refusal by the CLI, a time-out and a closed waiter all arrive here as an error and are
    // passed on with their own text.
    if (!acked) {
        forget_control_request(state, request_id);
        return acked;
    }
    record_mode(state, session_id, mode);
    return {};
}

}  // namespace

std::expected<void, std::string> require_correlated_permission_mode_support(agents::AgentId agent) {
    if (agent == AgentId::ClaudeCode) return {};
    return std::unexpected(std::string("Correlated permission-mode acknowledgement is only supported for Claude Code"));
}

ControlAck await_control_ack(std::future<ControlAck>& acknowledgement, std::chrono::milliseconds limit) {
    if (acknowledgement.wait_for(limit) != std::future_status::ready)
        return std::unexpected(std::string("set_permission_mode timed out waiting for control_response"));
    try {
        return acknowledgement.get();
    } catch (std::future_error const&) {
        // The waiter was removed (close, clean-up) without an answer.
        return std::unexpected(std::string("set_permission_mode acknowledgement channel closed"));
    }
}

std::expected<void, std::string> set_session_mode(AppState& state, TaskPool& pool, std::string const& session_id,
                                                  SessionMode mode, std::optional<bool> require_control_ack,
                                                  ModeChangeLimits const& limits) {
    // Ownership is checked before either path starts, so a refused session has no mode recorded
    // and its agent hears nothing.
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    spdlog::info("[set_session_mode] session_id={}, mode={}", session_id, agents::session_mode_debug_name(mode));
    std::string const cli_word(agents::claude_code::permission_mode_name(mode));
    // An absent flag counts as false and takes the path without acknowledgement.
    if (require_control_ack.value_or(false)) return change_with_ack(state, session_id, mode, cli_word, limits);
    return change_without_ack(state, pool, session_id, mode, cli_word, limits);
}

std::expected<void, std::string> sync_session_mode(AppState& state, std::string const& session_id, SessionMode mode) {
    // The ownership refusal applies here too, although no agent is contacted, because the recorded
    // mode itself would change.
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    spdlog::info("[sync_session_mode] session_id={}, mode={}", session_id, agents::session_mode_debug_name(mode));
    record_mode(state, session_id, mode);
    return {};
}

}  // namespace ravel::session
