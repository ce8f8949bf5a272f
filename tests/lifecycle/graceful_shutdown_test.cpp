/*
 * Runs graceful_exit_cleanup on a state filled with fake agent handles and checks what it stops,
 * in which order, and what it logs. The service hooks of the fixture and the handles write to one
 * journal, so a single list comparison proves the order across both. Log lines are captured
 * separately, and a LogCapture has to exist before the cleanup call whose lines it checks.
 */
#include "lifecycle/graceful_shutdown.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "fake_agent_handle.h"
#include "storage/storage_test_support.h"

namespace ravel::test {
namespace {

struct GracefulShutdownTest : ::testing::Test {
    std::shared_ptr<ShutdownJournal> journal = std::make_shared<ShutdownJournal>();
    AppState state{nullptr};
    ShutdownServices services;

    void SetUp() override {
        // Records the registry's size at the moment of the call, which shows whether the watchers
        // were still registered when the hook ran.
        services.stop_harvest_watchers = [this](HarvestWatcherRegistry& r) {
            journal->add(fmt::format("harvesters {}", r.size()));
        };
        // No expected list below holds "bridge", so a call of this hook in these tests would fail
        // the comparison.
        services.stop_mcp_bridge = [this](McpBridge&) { journal->add("bridge"); };
        services.shutdown_language_services = [this] { journal->add("language servers"); };
        services.close_all_terminals = [this]() -> std::expected<void, std::string> {
            journal->add("terminals");
            return {};
        };
    }
    void live(std::string const& id) {
        state.process_handles.lock()->emplace(id, std::make_unique<FakeAgentHandle>(id, journal));
    }
    // The token is only the map key; the journal and the log name the session id.
    void held(std::string const& token, std::string const& id) {
        state.recovery_processes.with([&](auto& m) {
            m.emplace(token, RecoveryProcess{id, std::make_unique<FakeAgentHandle>(id, journal)});
        });
    }
};

TEST_F(GracefulShutdownTest, StopsEverythingInItsFixedOrderAndEmptiesTheState) {
    LogCapture logs;
    live("s1");
    held("token-1", "s2");
    // A null watcher will do, since the hook only counts the entries.
    state.harvest_watchers.lock()->emplace("/p", nullptr);
    graceful_exit_cleanup(&state, &services);

    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"shutdown s1", "shutdown s2", "harvesters 1",
                                                             "language servers", "terminals"}));
    EXPECT_TRUE(state.process_handles.lock()->empty());
    EXPECT_TRUE(state.recovery_processes.with([](auto& m) { return m.empty(); }));
    EXPECT_TRUE(state.harvest_watchers.lock()->empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info [exit] Shutting down CLI process for session s1",
                                                      "info [exit] Shutting down recovery-held CLI process for "
                                                      "session s2"}));
}

TEST_F(GracefulShutdownTest, WithoutTheApplicationStateOnlyLanguageServersAndTerminals) {
    // Replaces the fixture's hook with one that fails after recording itself. The error text must
    // reappear at the end of the warning.
    services.close_all_terminals = [this]() -> std::expected<void, std::string> {
        journal->add("terminals");
        return std::unexpected(std::string("2 terminal shutdown(s) remain unresolved: t1; t2"));
    };
    LogCapture logs;
    graceful_exit_cleanup(nullptr, &services);
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"language servers", "terminals"}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning [exit] one or more integrated terminals could not be "
                                                     "closed: 2 terminal shutdown(s) remain unresolved: t1; t2"});
}

TEST_F(GracefulShutdownTest, EmptyStateAndMissingServicesAreSkippedQuietly) {
    LogCapture logs;
    // With null services no hook can run, and there are no handles to stop, so the three journal
    // entries below come from the second call alone.
    graceful_exit_cleanup(&state, nullptr);
    graceful_exit_cleanup(&state, &services);
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"harvesters 0", "language servers", "terminals"}));
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace ravel::test
