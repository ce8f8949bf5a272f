/*
 * Checks the state object shared by the whole application: what it holds after construction, how
 * threads wait on it and lock through it, and how it turns settings into effort labels. The
 * concurrency tests start several threads against one state and prove their point by pointer
 * equality, an exact counter or a bounded wait, so that a missed wake-up shows as a failed
 * expectation. Locks and fences are looked up by key, and callers share one as long as somebody
 * holds it. Tests that need no storage pass a null database. The remaining cases cover cache ages,
 * session JSON and effort labels, first as pure functions and then through the settings file.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_state/app_state.h"
#include "app_state/effort.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using agents::AgentId;

// Opens the file for reading and writing and creates it when missing, which it is in a new
// temporary folder. The connection is moved into the Database, which the test and the state then
// share.
std::shared_ptr<Database> open_database(std::filesystem::path const& path) {
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    return std::make_shared<Database>(std::move(conn.value()));
}

TEST(AppStateConstruction, EveryFieldStartsEmptyAroundTheDatabase) {
    test::TempDir dir;
    auto db = open_database(dir / "ravelthorn.db");
    AppState state(db);
    EXPECT_EQ(state.db, db);
    EXPECT_TRUE(state.sessions.lock()->empty());
    EXPECT_TRUE(state.process_handles.lock()->empty());
    EXPECT_TRUE(state.recovery_processes.with([](auto& m) { return m.empty(); }));
    // Taking the lock without waiting succeeds only if construction left nobody holding it.
    EXPECT_TRUE(state.worktree_lifecycle_lock->try_lock());
    EXPECT_FALSE(state.startup_session_recovery->is_complete());
    EXPECT_TRUE(state.remote_host);
    EXPECT_FALSE(state.remote_host->remote_enabled());
    EXPECT_TRUE(state.project_context_manager);
    EXPECT_FALSE(state.claude_binary_override.lock()->has_value());
    EXPECT_FALSE(state.approval_server_port.lock()->has_value());
    EXPECT_FALSE(state.telemetry_receiver_port.lock()->has_value());
    EXPECT_EQ(state.wake_pong_counter->load(), 0u);
    EXPECT_FALSE(state.wake_recovery_reload->load());
    EXPECT_FALSE(state.system_asleep->load());
    EXPECT_EQ(state.last_wake_epoch_secs->load(), 0);
    EXPECT_FALSE(*state.mcp_bridge.lock());
    EXPECT_FALSE(state.openrouter_models_cache.lock()->has_value());
    EXPECT_EQ(state.session_message_locks.size(), 0u);
    EXPECT_TRUE(state.orchestration_effect_fences.with([](auto& m) { return m.empty(); }));
}

// The report is a one-way switch: the first call returns true and releases waiters, a later one
// returns false and notifies nobody.
TEST(StartupSessionRecovery, AWaiterAfterTheReportReturnsAtOnceAndASecondReportWakesNobody) {
    AppState state(nullptr);
    // Nothing has been reported yet, so the bounded wait runs its full 10 ms and returns false.
    EXPECT_FALSE(state.wait_for_startup_session_recovery_for(10ms));
    EXPECT_TRUE(state.complete_startup_session_recovery());
    state.wait_for_startup_session_recovery();  // returns at once
    EXPECT_TRUE(state.wait_for_startup_session_recovery_for(0ms));

    // This waiter is created after the first report, so only a new notification could wake it. Its
    // timeout below shows that the second report sent none, while the flag stays set.
    auto later = state.startup_session_recovery->notifier().waiter();
    EXPECT_FALSE(state.complete_startup_session_recovery());
    EXPECT_FALSE(later.wait_for(10ms));
    EXPECT_TRUE(state.startup_session_recovery->is_complete());
}

TEST(StartupSessionRecovery, WaitersRacingTheReportAreAllWoken) {
    // Waiters and the report race many times: whichever side is first, every
    // waiter returns (a lost wake-up would leave one blocked past the deadline).
    for (int round = 0; round < 200; ++round) {
        // The state is declared before the futures and so destroyed after them. A future from
        // std::async joins its task in its destructor, which keeps the reference captured by the
        // waiters valid until they are done.
        AppState state(nullptr);
        std::vector<std::future<void>> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.push_back(std::async(std::launch::async, [&state] { state.wait_for_startup_session_recovery(); }));
        }
        // Nothing holds this call back until the waiters have started, so over 200 rounds it may
        // land before a waiter's check, after its wait began, or in between.
        state.complete_startup_session_recovery();
        for (auto& w : waiters) ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "round " << round;
    }
}

// Sixteen threads ask for the same key at once. All must get the mutex that one of them created,
// as two mutexes for one key would exclude nobody.
TEST(KeyedLocks, OneSharedMutexPerKeyCreatedOnFirstRequest) {
    AppState state(nullptr);
    std::vector<std::shared_ptr<HandoffMutex>> got(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // Each thread writes only its own slot of a vector that is already at full size, so the
        // results need no lock of their own.
        threads.emplace_back([&, i] { got[i] = state.session_message_locks.get("s1"); });
    }
    for (auto& t : threads) t.join();
    for (auto const& m : got) EXPECT_EQ(m, got[0]);
    EXPECT_NE(state.session_message_locks.get("s2"), got[0]);
    EXPECT_EQ(state.session_message_locks.size(), 2u);
    // Each lock table is separate: asking for message locks adds no entry to the changelog table.
    EXPECT_EQ(state.changelog_capture_locks.size(), 0u);

    // The per-key mutex excludes every user of the key.
    int counter = 0;
    // The joined thread objects are still in the vector. Without this the join loop below would
    // join them a second time, which throws.
    threads.clear();
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                // The mutex is looked up anew on every pass, so exclusion depends on the table
                // returning the same one each time. The counter is a plain int: 8 threads times
                // 200 passes give exactly 1600 only if no two increments overlap.
                auto guard = HandoffMutex::lock_owned(state.session_message_locks.get("s1"));
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 1600);
}

// Run ids are trimmed before they are checked and looked up, so an id of spaces or tabs counts as
// empty, and "  run-a \t" finds the fence of "run-a".
TEST(EffectFence, BlankRunIdsAreRefusedAndPaddedIdsNameTheSameFence) {
    AppState state(nullptr);
    for (std::string_view blank : {"", "   ", "\t\n"}) {
        auto r = state.orchestration_effect_lifecycle_fence(blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Orchestration effect fence runId cannot be empty");
    }
    // Keeping this pointer matters: a fence that nobody holds expires, and the next request would
    // create another, leaving nothing to compare.
    auto a = state.orchestration_effect_lifecycle_fence("run-a").value();
    EXPECT_EQ(state.orchestration_effect_lifecycle_fence("  run-a \t").value(), a);
    EXPECT_NE(state.orchestration_effect_lifecycle_fence("run-b").value(), a);
}

// Effects take their run's fence for reading and lifecycle changes take it for writing, so a
// change waits until running effects end.
TEST(EffectFence, ALifecycleChangeWaitsForEffectsOfItsRunOnly) {
    AppState state(nullptr);
    auto effect_a = FairRwLock::read_owned(state.orchestration_effect_lifecycle_fence("A").value());
    // Atomic because this thread reads it while the lifecycle thread may be writing it.
    std::atomic<bool> changed{false};
    std::thread lifecycle([&] {
        auto guard = FairRwLock::write_owned(state.orchestration_effect_lifecycle_fence("A").value());
        changed = true;
    });
    auto fence_a = state.orchestration_effect_lifecycle_fence("A").value();
    // The checks below mean something only once the writer is queued, so this yields until it
    // shows up as waiting, for at most 5 seconds.
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (fence_a->waiting_count() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(fence_a->waiting_count(), 1u);
    EXPECT_FALSE(changed);
    // Another run's effect proceeds; a new effect of A waits behind the change.
    EXPECT_TRUE(state.orchestration_effect_lifecycle_fence("B").value()->try_read());
    // Only a reader holds the fence, yet a further reader is refused because a writer is already
    // queued. Otherwise a steady flow of effects could hold up the change for ever.
    EXPECT_FALSE(fence_a->try_read());
    // This was the last read hold, so the queued writer gets the fence, sets the flag and ends,
    // and the join returns.
    effect_a.unlock();
    lifecycle.join();
    EXPECT_TRUE(changed);
}

// The map does not keep fences alive. An entry whose last holder has gone is dead, and a later
// request replaces it or sweeps it out.
TEST(EffectFence, AReleasedFenceIsReplacedAndDeadEntriesAreSwept) {
    AppState state(nullptr);
    // A weak pointer observes the fence without keeping it alive, so it can show that the state
    // holds no owning pointer either.
    std::weak_ptr<FairRwLock> first;
    {
        auto fence = state.orchestration_effect_lifecycle_fence("A").value();
        first = fence;
        (void)state.orchestration_effect_lifecycle_fence("B").value();  // dies at once
    }
    EXPECT_TRUE(first.expired());
    auto second = state.orchestration_effect_lifecycle_fence("A").value();
    // Both entries were dead before the last request. It made a new fence for A and swept out B,
    // so one entry is left.
    EXPECT_EQ(state.orchestration_effect_fences.with([](auto& m) { return m.size(); }), 1u);
    EXPECT_TRUE(state.orchestration_effect_fences.with([](auto& m) { return m.contains("A"); }));

    // Many tasks asking while someone holds it all get that one fence.
    std::vector<std::shared_ptr<FairRwLock>> got(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // The leading space is trimmed, so these threads ask for "A" and get the fence that the
        // variable above keeps alive.
        threads.emplace_back([&, i] { got[i] = state.orchestration_effect_lifecycle_fence(" A").value(); });
    }
    for (auto& t : threads) t.join();
    for (auto const& f : got) EXPECT_EQ(f, second);
}

TEST(TeamWorkerBindings, BindReplacesAndClearRemoves) {
    AppState state(nullptr);
    state.bind_team_worker("w1", "run-a");
    state.bind_team_worker("w1", "run-b");
    state.bind_team_worker("w2", "run-a");
    // Returns a copy of the run id made inside the read callback, so nothing refers into the map
    // once the callback ends.
    auto bound = [&](std::string const& s) {
        return state.team_worker_bindings.read([&](auto const& m) -> std::optional<std::string> {
            auto it = m.find(s);
            return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    };
    EXPECT_EQ(bound("w1"), "run-b");
    state.clear_team_worker_binding("w1");
    EXPECT_EQ(bound("w1"), std::nullopt);
    EXPECT_EQ(bound("w2"), "run-a");

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread writes only its own session key, so it must read back exactly what it last
        // wrote, even while the others insert into and replace entries in the same map.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string s = "s" + std::to_string(t);
                state.bind_team_worker(s, "r" + std::to_string(i));
                EXPECT_EQ(bound(s), "r" + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) t.join();
}

// The limit itself is already too old: at 899 s a model list is fresh and at 900 s it is not. The
// same holds for the version cache at 21,600 s, which is six hours.
TEST(Caches, AreReusedWhileYoungerThanTheirAgeLimit) {
    auto const t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cache_is_fresh(t0, t0 + 899s, kOpenRouterModelsMaxAge));
    EXPECT_FALSE(cache_is_fresh(t0, t0 + 900s, kOpenRouterModelsMaxAge));
    EXPECT_TRUE(cache_is_fresh(t0, t0 + 21'599s, kClaudeLatestVersionMaxAge));
    EXPECT_FALSE(cache_is_fresh(t0, t0 + 21'600s, kClaudeLatestVersionMaxAge));
}

// The text is compared whole, so the order of keys counts, and optional fields left unset must
// appear as null and not be dropped.
TEST(SessionInfoJson, WritesEveryKeyInOrderWithNulls) {
    SessionInfo info;
    info.id = "s1";
    info.agent_id = AgentId::Codex;
    info.name = "Fix the build";
    info.project_path = "/p";
    info.status = SessionStatus::HandoverSource;
    info.created_at = SystemTime{std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(120)};
    info.icon_index = -1;
    info.isolation = "worktree";
    EXPECT_EQ(dump_json(json::write(info)),
              R"({"id":"s1","agent_id":"codex","name":"Fix the build","project_path":"/p","status":"handover-source",)"
              R"("created_at":"2023-11-14T22:13:20.120Z","model":null,"icon_index":-1,"is_pinned":false,)"
              R"("auto_continue":false,"isolation":"worktree","worktree_path":null,"workspace_path":null,)"
              R"("branch":null,"base_tree_sha":null})");
    // The fraction is printed in as many digits as the time needs: none for whole seconds, three
    // for 120 ms above, six for 5 µs here.
    EXPECT_EQ(session_time_text(SystemTime{std::chrono::seconds(1'700'000'000)}), "2023-11-14T22:13:20Z");
    EXPECT_EQ(session_time_text(SystemTime{std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(5)}),
              "2023-11-14T22:13:20.000005Z");
    for (auto s : {SessionStatus::Starting, SessionStatus::Connected, SessionStatus::Idle, SessionStatus::HandoverSource,
                   SessionStatus::Closed}) {
        EXPECT_EQ(json::read<SessionStatus>(json::write(s)).value(), s);
    }
}

TEST(EffortLabels, AreLowerCasedAndRefusedUnlessOnlyLetters) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> want;
    };
    // Lower-casing comes before the check for letters and covers more than ASCII: the Kelvin sign
    // U+212A becomes a plain "k" and passes, while "é" stays outside a to z and is refused.
    // Spaces, hyphens and digits are refused, not stripped.
    Case const cases[] = {
        {"High", "high"}, {"", std::nullopt},       {" high", std::nullopt}, {"x-high", std::nullopt},
        {"xhigh", "xhigh"}, {"HIGH2", std::nullopt}, {std::nullopt, std::nullopt}, {"\xE2\x84\xAA", "k"},
        {"h\xC3\xA9", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        EXPECT_EQ(sanitize_effort_label(c.in), c.want);
    }
}

TEST(EffortOverride, ReadsTheAgentKindsOwnSetting) {
    // The values stand in the order Claude Code, Codex, OpenCode, Grok. The last contains a space,
    // so it yields no override.
    EffortSettings s{"medium", "high", "Low", "bad label"};
    EXPECT_EQ(thinking_effort_override(AgentId::ClaudeCode, s), "medium");
    EXPECT_EQ(thinking_effort_override(AgentId::Codex, s), "high");
    EXPECT_EQ(thinking_effort_override(AgentId::OpenCode, s), "low");
    EXPECT_EQ(thinking_effort_override(AgentId::Grok, s), std::nullopt);
    // An empty Codex value gives no override. It does not fall back to the "medium" set for Claude
    // Code.
    EffortSettings no_codex{"medium", "", std::nullopt, std::nullopt};
    EXPECT_EQ(thinking_effort_override(AgentId::Codex, no_codex), std::nullopt);
    EXPECT_EQ(thinking_effort_override(AgentId::ClaudeCode, std::unexpected(std::string("unreadable"))), std::nullopt);
}

TEST(EffortOverride, TheStateReadsTheSettingsFile) {
    test::TempDir dir;
    ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1);
    // The state is built before the settings file is written, so the values below can only come
    // from a read made at the time of the call.
    AppState state(nullptr);
    test::write_text(dir / "settings.json",
                     R"({"defaultThinkingEffort": "Medium", "defaultCodexReasoningEffort": "x-high",)"
                     R"( "opencode": {"reasoningEffort": "HIGH"}, "grok": {"reasoningEffort": "low"}})");
    EXPECT_EQ(state.thinking_effort_override(AgentId::ClaudeCode), "medium");
    EXPECT_EQ(state.thinking_effort_override(AgentId::Codex), std::nullopt);
    EXPECT_EQ(state.thinking_effort_override(AgentId::OpenCode), "high");
    EXPECT_EQ(state.thinking_effort_override(AgentId::Grok), "low");
    // The next call sees the broken file at once and gives no override, so the earlier "medium" is
    // not kept as a last good value.
    test::write_text(dir / "settings.json", "{ not json");
    EXPECT_EQ(state.thinking_effort_override(AgentId::ClaudeCode), std::nullopt);
    ::unsetenv("RAVELTHORN_APP_DATA_DIR");
}

}  // namespace
}  // namespace ravel
