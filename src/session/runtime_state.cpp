/*
 * Clears what AppState holds in memory for a session and checks whether another open session uses
 * the same checkout. Each map is locked on its own, and path comparison, directory deletion and
 * waiter destruction wait until the lock is released. Closing a session runs the sidecar and
 * control-request helpers from one function; the Codex settings are cleared by a separate call.
 */
#include "session/runtime_state.h"

#include <memory>
#include <optional>
#include <vector>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/temp_directory.h"
#include "session/checkout_identity.h"

namespace ravel::session {

bool live_session_owns_worktree(AppState& state, std::string const& session_id,
                                std::filesystem::path const& worktree_path) {
    // The answer is a snapshot: a session that closes after the copy still counts as an owner.
    std::vector<std::string> candidates;
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions)
            if (id != session_id && info.status != SessionStatus::Closed && info.worktree_path)
                candidates.push_back(*info.worktree_path);
    }
    for (auto const& candidate : candidates)
        if (same_worktree_path(candidate, worktree_path)) return true;
    return false;
}

void clear_closed_session_runtime_state(AppState& state, std::string const& session_id) {
    state.cli_session_ids.lock()->erase(session_id);
    if (state.approval_state) {
        state.approval_state->clear_shown(session_id);
        state.approval_state->set_response_only(session_id, false);
        state.approval_state->cancel_session(session_id);
    }
    remove_dederevoro_sidecar(state, session_id);
    drop_session_control_requests(state, session_id);
    // A prompt still waiting for the lock keeps it; a later one makes a new one.
    state.session_message_locks.forget(session_id);
}

void remove_dederevoro_sidecar(AppState& state, std::string const& session_id) {
    std::shared_ptr<TempDirectory> sidecar;
    {
        auto sidecars = state.dederevoro_sidecars.lock();
        auto it = sidecars->find(session_id);
        if (it == sidecars->end()) return;
        // Moved out before the erase, because erasing the entry itself could drop the last
        // reference and delete the directory with the map still locked.
        sidecar = std::move(it->second);
        sidecars->erase(it);
    }
    sidecar.reset();  // deletes the directory once no one else holds it
}

void drop_session_control_requests(AppState& state, std::string const& session_id) {
    std::vector<std::string> request_ids;
    {
        auto pending = state.pending_control_requests.lock();
        for (auto it = pending->begin(); it != pending->end();) {
            if (it->second.session_id == session_id) {
                request_ids.push_back(it->first);
                // Erasing returns the next iterator, so the loop must not advance again on this
                // branch.
                it = pending->erase(it);
            } else {
                ++it;
            }
        }
    }
    if (request_ids.empty()) return;
    // Waiters are moved here so that they are destroyed outside the lock. A request without a
    // waiter is skipped, and the two maps are not locked at the same time.
    std::vector<ModeAck> dropped;
    {
        auto waiters = state.pending_mode_acks.lock();
        for (auto const& id : request_ids) {
            auto it = waiters->find(id);
            if (it == waiters->end()) continue;
            dropped.push_back(std::move(it->second));
            waiters->erase(it);
        }
    }
    dropped.clear();  // each waiter now sees a closed channel
}

void clear_codex_session_settings(AppState& state, std::string const& session_id) {
    state.codex_multi_agent.lock()->erase(session_id);
    state.codex_service_tiers.lock()->erase(session_id);
}

}  // namespace ravel::session
