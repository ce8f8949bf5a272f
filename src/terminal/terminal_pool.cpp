#include "terminal/terminal_pool.h"

#include <fmt/format.h>

namespace ravel {

SessionTerminalShutdown::SessionTerminalShutdown(std::string session_id, std::shared_ptr<SessionTerminalGate> gate,
                                                 HandoffMutex::Guard guard)
    : session_id_(std::move(session_id)), gate_(std::move(gate)), guard_(std::move(guard)) {}

SessionTerminalShutdown::~SessionTerminalShutdown() {
    if (!gate_) return;
    gate_->generation.fetch_add(1);
    gate_->shutting_down.store(false);
    // The guard member releases the gate's lock last.
}

std::shared_ptr<SessionTerminalGate> TerminalPool::gate_for_session(std::string const& session_id) {
    return session_gates_.with([&](auto& gates) {
        auto& gate = gates[session_id];
        if (!gate) gate = std::make_shared<SessionTerminalGate>();
        return gate;
    });
}

SessionTerminalShutdown TerminalPool::begin_session_shutdown(std::string const& session_id) {
    auto gate = gate_for_session(session_id);
    HandoffMutex::Guard guard = gate->lock.lock();
    gate->shutting_down.store(true);
    return SessionTerminalShutdown(session_id, std::move(gate), std::move(guard));
}

bool TerminalPool::is_shutting_down(std::string const& session_id) {
    auto gate = session_gates_.with([&](auto& gates) -> std::shared_ptr<SessionTerminalGate> {
        auto it = gates.find(session_id);
        return it == gates.end() ? nullptr : it->second;
    });
    return gate && gate->shutting_down.load();
}

Result<void> TerminalPool::close_all_during_shutdown(SessionTerminalShutdown const& shutdown) {
    auto current = gate_for_session(shutdown.session_id());
    if (current != shutdown.gate() || !current->shutting_down.load())
        return std::unexpected(AppError::terminal(
            fmt::format("Terminal shutdown guard is not active for session: {}", shutdown.session_id())));
    // The pool opens no terminals yet, so the session has none to close.
    return {};
}

Result<void> TerminalPool::close_all_for_session_and_worktree(std::string const&, std::filesystem::path const&) {
    // The pool opens no terminals yet, so none works in the checkout.
    return {};
}

}  // namespace ravel
