#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include "agents/child_reaping.h"
#include "runtime/task_pool.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::agents {
namespace {

using namespace std::chrono_literals;
using pid_tracker::is_group_kind;
using pid_tracker::OwnedProcessKind;
using pid_tracker::ProcessRegistration;
using pid_tracker::ReleaseOutcome;
using pid_tracker::SignalOutcome;
using K = SignalOutcome::Kind;

using test::eventually_gone;

// A registration as the ledger hands it out, for a pid and a kind.
ProcessRegistration registration_of(std::uint32_t pid, OwnedProcessKind kind) {
    pid_tracker::PersistedProcessRecord record;
    record.child.pid = pid;
    record.kind = kind;
    return ProcessRegistration(std::move(record));
}

// A ledger that records its calls and answers from a script. Its permit
// really signals the registered group, like the verified shutdown does.
class FakeLedger final : public ProcessRegistrar {
public:
    std::optional<std::string> register_error;
    std::optional<std::string> start_error;
    SignalOutcome term{K::Sent};
    bool term_sends = true;
    std::expected<SignalOutcome, std::string> kill = SignalOutcome{K::Sent};
    bool kill_sends = true;
    std::expected<ReleaseOutcome, std::string> finish = ReleaseOutcome::Removed;
    std::deque<std::expected<ReleaseOutcome, std::string>> exits;  // answers of complete_exit; then Removed

    std::vector<std::string> calls() {
        std::scoped_lock l(m_);
        return calls_;
    }
    void note(std::string call) {
        std::scoped_lock l(m_);
        calls_.push_back(std::move(call));
    }
    std::size_t count(std::string_view call) {
        auto c = calls();
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), call));
    }

    std::expected<RegistrationPtr, std::string> register_session_workspace(std::uint32_t pid, OwnedProcessKind kind,
                                                                           std::string const& session_id,
                                                                           std::filesystem::path const& workspace) override {
        note("register " + session_id + " " + workspace.string());
        if (register_error) return std::unexpected(*register_error);
        return std::make_shared<ProcessRegistration const>(registration_of(pid, kind));
    }

    class Permit final : public ShutdownPermit {
    public:
        Permit(FakeLedger& l, pid_t pid) : ledger_(l), pid_(pid) {}
        ~Permit() override { ledger_.note("release claim"); }
        SignalOutcome term_outcome() const override { return ledger_.term; }
        std::expected<SignalOutcome, std::string> force_if_needed() override {
            ledger_.note("force");
            if (ledger_.kill_sends) ::kill(-pid_, SIGKILL);
            return ledger_.kill;
        }
        std::expected<ReleaseOutcome, std::string> finish() && override {
            ledger_.note("finish");
            return ledger_.finish;
        }

    private:
        FakeLedger& ledger_;
        pid_t pid_;
    };

    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        ProcessRegistration const& reg, std::chrono::milliseconds) override {
        note("start");
        if (start_error) return std::unexpected(*start_error);
        if (term_sends) ::kill(-static_cast<pid_t>(reg.pid()), SIGTERM);
        return std::make_unique<Permit>(*this, static_cast<pid_t>(reg.pid()));
    }

    std::expected<ReleaseOutcome, std::string> complete_exit(ProcessRegistration const&) override {
        note("complete_exit");
        std::scoped_lock l(m_);
        if (exits.empty()) return ReleaseOutcome::Removed;
        auto answer = exits.front();
        if (exits.size() > 1) exits.pop_front();
        return answer;
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

class FakeTree final : public ContainedProcessTree {
public:
    explicit FakeTree(pid_t pgid, std::optional<std::string> error = std::nullopt) : pgid_(pgid), error_(std::move(error)) {}
    std::expected<void, std::string> terminate() const override {
        if (error_) return std::unexpected(*error_);
        if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(std::string("kill failed"));
        return {};
    }

private:
    pid_t pgid_;
    std::optional<std::string> error_;
};

ReapLimits fast_limits() {
    ReapLimits l;
    l.direct_child_wait = 3000ms;
    l.term_grace = 20ms;
    l.term_to_kill_pause = 20ms;
    l.leader_wait = 3000ms;
    l.recheck_window = 150ms;
    l.recheck_pause = 5ms;
    return l;
}

struct ChildReapingTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
    ChildReaper reaper{ledger, fast_limits()};

    // A group leader that keeps a grandchild in its group; returns the child
    // and the grandchild's pid.
    std::pair<Child, pid_t> spawn_group() {
        auto pidfile = dir / "grandchild.pid";
        std::filesystem::remove(pidfile);
        auto child = spawn(SpawnOptions{.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"},
                                        .out = Stdio::Null,
                                        .err = Stdio::Null});
        EXPECT_TRUE(child);
        std::string text;
        auto const end = std::chrono::steady_clock::now() + 5s;
        while ((text = test::read_text(pidfile)).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return {std::move(*child), static_cast<pid_t>(std::stoi(text))};
    }

    Child spawn_sleeper() {
        return spawn(SpawnOptions{.argv = {"sleep", "30"}, .out = Stdio::Null, .err = Stdio::Null}).value();
    }
};

TEST_F(ChildReapingTest, TerminateAndReapAnsweresTrueForAnExitedOrReapedChild) {
    auto done = spawn(SpawnOptions{.argv = {"true"}, .out = Stdio::Null, .err = Stdio::Null}).value();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(done.pid()), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
    EXPECT_TRUE(reaper.terminate_and_reap_child(done, "test"));
    EXPECT_TRUE(done.reaped());
    EXPECT_TRUE(reaper.terminate_and_reap_child(done, "test"));  // already reaped

    Child running = spawn_sleeper();
    EXPECT_TRUE(reaper.terminate_and_reap_child(running, "test"));
    EXPECT_EQ(running.status()->signal, SIGKILL);
}

TEST_F(ChildReapingTest, RegistrationSucceedsOrKillsAndReapsTheChildAtOnce) {
    Child ok = spawn_sleeper();
    auto reg = reaper.register_spawned_session_child(ok, OwnedProcessKind::CodexSession, "s1", "/ws", "codex");
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ((*reg)->pid(), static_cast<std::uint32_t>(ok.pid()));
    EXPECT_EQ(ledger->calls(), (std::vector<std::string>{"register s1 /ws"}));
    EXPECT_FALSE(ok.reaped());
    reaper.terminate_and_reap_child(ok, "test");

    ledger->register_error = "Ravelthorn application data directory is unavailable";
    auto [group, grandchild] = spawn_group();
    pid_t const pid = group.pid();
    auto failed = reaper.register_spawned_session_child(group, OwnedProcessKind::CodexSession, "s1", "/ws", "codex");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("could not persist ownership for spawned PID {}: "
                                          "Ravelthorn application data directory is unavailable",
                                          pid));
    EXPECT_TRUE(group.reaped());
    EXPECT_TRUE(eventually_gone(grandchild));  // the whole group got SIGKILL

    Child single = spawn_sleeper();
    auto refused = reaper.register_spawned_session_child(single, OwnedProcessKind::BuildProcess, "s1", "/ws", "build");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(single.reaped());

    EXPECT_EQ(reaper.register_spawned_session_child(single, OwnedProcessKind::BuildProcess, "s1", "/ws", "build").error(),
              "spawned child has no OS process id");
}

TEST_F(ChildReapingTest, VerifiedGroupShutdownReapsTheLeaderAndSettlesTheGroup) {
    auto [child, grandchild] = spawn_group();
    auto reg = registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::ClaudeSession);
    EXPECT_TRUE(reaper.shutdown_and_reap_owned_group("claude", &child, reg));
    EXPECT_TRUE(child.reaped());
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_EQ(ledger->calls(), (std::vector<std::string>{"start", "force", "finish", "release claim"}));
}

TEST_F(ChildReapingTest, UnprovenStagesRetainTheRegistrationButStillReapTheChild) {
    struct Case {
        std::string_view name;
        std::function<void(FakeLedger&)> script;
        std::vector<std::string> calls;
    };
    Case const cases[] = {
        {"start refused", [](FakeLedger& l) { l.start_error = "registration r1 is being reconciled"; }, {"start"}},
        {"TERM unverifiable",
         [](FakeLedger& l) {
             l.term = SignalOutcome{K::IdentityMismatch};
             l.term_sends = false;
         },
         {"start", "release claim"}},
        {"KILL error", [](FakeLedger& l) { l.kill = std::unexpected(std::string("io")); }, {"start", "force", "release claim"}},
        {"KILL uncertain",
         [](FakeLedger& l) {
             l.kill = SignalOutcome{K::GroupSignalRefused};
             l.kill_sends = false;
         },
         {"start", "force", "release claim"}},
        {"finish error",
         [](FakeLedger& l) { l.finish = std::unexpected(std::string("registration r1 no longer matches")); },
         {"start", "force", "finish", "release claim"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<FakeLedger>();
        c.script(*fresh);
        ChildReaper r(fresh, fast_limits());
        Child child = spawn_sleeper();
        auto reg = registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::GrokSession);
        EXPECT_FALSE(r.shutdown_and_reap_owned_group("grok", &child, reg));
        EXPECT_TRUE(child.reaped());
        EXPECT_EQ(fresh->calls(), c.calls);
    }
}

TEST_F(ChildReapingTest, AGroupStillPresentAfterFinishIsRecheckedThenRetained) {
    ledger->finish = ReleaseOutcome::StillRunning;
    ledger->exits = {ReleaseOutcome::StillRunning};  // forever
    Child child = spawn_sleeper();
    auto reg = registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::OpenCodeSession);
    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reaper.shutdown_and_reap_owned_group("acp", &child, reg));
    EXPECT_GE(std::chrono::steady_clock::now() - started, fast_limits().recheck_window);
    EXPECT_TRUE(child.reaped());
    EXPECT_GT(ledger->count("complete_exit"), 2u);

    // Members that go away during the re-check window settle the group.
    auto second = std::make_shared<FakeLedger>();
    second->finish = ReleaseOutcome::StillRunning;
    second->exits = {ReleaseOutcome::StillRunning, ReleaseOutcome::StillRunning, ReleaseOutcome::AlreadyAbsent};
    ChildReaper r(second, fast_limits());
    Child other = spawn_sleeper();
    auto reg2 = registration_of(static_cast<std::uint32_t>(other.pid()), OwnedProcessKind::OpenCodeSession);
    EXPECT_TRUE(r.shutdown_and_reap_owned_group("acp", &other, reg2));
    EXPECT_EQ(second->count("complete_exit"), 3u);
}

TEST_F(ChildReapingTest, TwoReapersOfOneSlotReapOnceAndBothSettle) {
    for (auto kind : {OwnedProcessKind::CodexSession, OwnedProcessKind::LanguageServer}) {
        auto fresh = std::make_shared<FakeLedger>();
        ChildReaper r(fresh, fast_limits());
        auto slot = std::make_shared<ChildSlot>(std::optional<Child>(spawn_sleeper()));
        auto reg = registration_of(static_cast<std::uint32_t>((*slot->lock())->pid()), kind);
        std::atomic<int> answered_true{0};
        std::vector<std::thread> reapers;
        for (int i = 0; i < 2; ++i) {
            reapers.emplace_back([&] {
                if (r.reap_child(*slot, "race", reg)) ++answered_true;
            });
        }
        for (auto& t : reapers) t.join();
        EXPECT_EQ(answered_true, 2);
        EXPECT_FALSE(slot->lock()->has_value());
        if (is_group_kind(kind)) {
            EXPECT_EQ(fresh->count("start"), 1u);          // one reaper shut the group down
            EXPECT_EQ(fresh->count("complete_exit"), 1u);  // the other settled the record
        } else {
            EXPECT_EQ(fresh->count("complete_exit"), 1u);  // only the reaper of the child released it
        }
    }
}

TEST_F(ChildReapingTest, SettlingAReapedRegistration) {
    auto single = registration_of(4242, OwnedProcessKind::ClaudeAuthProbe);
    ledger->exits = {ReleaseOutcome::StillRunning};
    EXPECT_FALSE(reaper.settle_reaped_process_registration(single, "probe"));
    ledger->exits = {std::unexpected(std::string("io failed"))};
    EXPECT_FALSE(reaper.settle_reaped_process_registration(single, "probe"));
    ledger->exits = {ReleaseOutcome::AlreadyAbsent};
    EXPECT_TRUE(reaper.settle_reaped_process_registration(single, "probe"));

    // Members of a group that outlived its leader go through the group shutdown.
    auto [child, grandchild] = spawn_group();
    auto group = registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::DevServerGroup);
    auto fresh = std::make_shared<FakeLedger>();
    fresh->exits = {ReleaseOutcome::StillRunning, ReleaseOutcome::Removed};
    ChildReaper r(fresh, fast_limits());
    EXPECT_TRUE(r.settle_reaped_process_registration(group, "dev"));
    EXPECT_EQ(fresh->calls(), (std::vector<std::string>{"complete_exit", "start", "force", "finish", "release claim"}));
    EXPECT_TRUE(eventually_gone(grandchild));
    reaper.terminate_and_reap_child(child, "test");
}

TEST_F(ChildReapingTest, ContainedCleanupKeepsTheReceiptWhenTheTreeCannotBeEnded) {
    Child child = spawn_sleeper();
    auto reg = registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::LanguageServer);
    FakeTree broken(child.pid(), "could not terminate Unix process group: Operation not permitted (os error 1)");
    EXPECT_FALSE(reaper.cleanup_contained_spawned_child(child, reg, broken, "lsp"));
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(ledger->count("complete_exit"), 0u);

    auto [leader, grandchild] = spawn_group();
    auto single = registration_of(static_cast<std::uint32_t>(leader.pid()), OwnedProcessKind::BuildProcess);
    FakeTree tree(leader.pid());
    EXPECT_TRUE(reaper.cleanup_contained_spawned_child(leader, single, tree, "build"));
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_EQ(ledger->count("complete_exit"), 1u);
}

TEST_F(ChildReapingTest, DetachedReapRunsOnItsOwnTaskAndReportsADroppedTask) {
    TaskPool pool(TaskPool::Options{.name = "reap", .core_threads = 1});
    auto [child, grandchild] = spawn_group();
    auto reg = std::make_shared<ProcessRegistration const>(
        registration_of(static_cast<std::uint32_t>(child.pid()), OwnedProcessKind::OneshotCommandGroup));
    auto tree = std::make_shared<FakeTree>(child.pid());
    auto slot = std::make_shared<ChildSlot>(std::optional<Child>(std::move(child)));
    DetachedChildReap reap = reaper.start_detached_contained_child_reap(pool, slot, reg, tree, "oneshot");
    EXPECT_EQ(reap.pid(), reg->pid());
    EXPECT_TRUE(std::move(reap).finish());
    EXPECT_FALSE(slot->lock()->has_value());
    EXPECT_TRUE(eventually_gone(grandchild));

    pool.shutdown();  // a task handed to a stopped pool never runs
    auto empty = std::make_shared<ChildSlot>();
    DetachedChildReap dropped = reaper.start_detached_contained_child_reap(pool, empty, reg, tree, "oneshot");
    EXPECT_FALSE(std::move(dropped).finish());
}

TEST(DurationText, PrintsLikeDiagnostics) {
    EXPECT_EQ(duration_debug_text(5000ms), "5s");
    EXPECT_EQ(duration_debug_text(500ms), "500ms");
    EXPECT_EQ(duration_debug_text(1500ms), "1.5s");
}

TEST(GroupKinds, ElevenKindsAreGroups) {
    int groups = 0;
    for (int k = 0; k <= static_cast<int>(OwnedProcessKind::OrchestrationCommandGateGroup); ++k)
        groups += is_group_kind(static_cast<OwnedProcessKind>(k));
    EXPECT_EQ(groups, 11);
    EXPECT_TRUE(is_group_kind(OwnedProcessKind::ClaudeSession));
    EXPECT_FALSE(is_group_kind(OwnedProcessKind::ClaudeHandshakeProbe));
    EXPECT_FALSE(is_group_kind(OwnedProcessKind::LanguageServer));
    EXPECT_TRUE(is_group_kind(OwnedProcessKind::OrchestrationCommandGateGroup));
    EXPECT_EQ((SignalOutcome{K::Failed, "No such process"}.describe()), "Failed(\"No such process\")");
}

}  // namespace
}  // namespace ravel::agents
