// An agent process handle for shut-down tests: records its shutdown in a
// shared journal and may hold it until a gate opens.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "support/sync.h"

namespace ravel::test {

/// Shared record of the shutdowns, in order.
struct ShutdownJournal {
    // Guards entries. Both methods take it, and snapshot returns a copy, so a test can compare the
    // result while other threads go on adding.
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Apart from shutdown, the calls have no effect: they return fixed values, an empty success or,
// for the detached shutdown, an error. A shutdown is therefore the only thing a handle writes to
// the journal.
class FakeAgentHandle final : public agents::AgentProcessHandle {
public:
    FakeAgentHandle(std::string session, std::shared_ptr<ShutdownJournal> journal, Gate* hold = nullptr)
        : session_(std::move(session)), journal_(std::move(journal)), hold_(hold) {}

    agents::AgentId agent_id() const override { return agents::AgentId::ClaudeCode; }
    std::string const& session_id() const override { return session_; }
    bool is_running() const override { return true; }
    agents::AgentResult<void> send_user_message(std::string) override { return {}; }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override { return ""; }
    agents::AgentResult<void> apply_mode(agents::SessionMode) override { return {}; }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    agents::AgentResult<void> send_user_message_before_deadline(std::string,
                                                                std::chrono::steady_clock::time_point) override {
        return {};
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        return std::unexpected(std::string("not in tests"));
    }
    std::string process_registry_generation() const override { return "g"; }
    // Callable only on an rvalue, as in std::move(*handle).shutdown(). The entry is written after
    // the wait returns, so its absence from the journal shows a shutdown still held at the gate.
    void shutdown() && override {
        if (hold_) hold_->wait(std::chrono::seconds(30));
        journal_->add("shutdown " + session_);
    }

private:
    std::string session_;
    std::shared_ptr<ShutdownJournal> journal_;
    // Not owned: the Gate must outlive the shutdown call. Null, the default, means no waiting.
    Gate* hold_;
};

}  // namespace ravel::test
