// The OpenCode handover run end to end over the real session start, mode
// change and prompt path, with an agent whose turns emit scripted chat
// events through the application's session event path.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/emission/session_event_listeners.h"
#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "session/opencode_handover_admission.h"
#include "session/opencode_handover_run.h"
#include "start_fixture.h"
#include "team/team_registry.h"

namespace ravel::test {
namespace {

using agents::AgentId;
using agents::SessionMode;
namespace ev = agents::event;
using session::OpenCodeRunArgs;

// Must equal the event name the run emits under. With a different name the lookups below would
// find no reports.
constexpr std::string_view kProgress = "opencode-orchestration-progress";

// What the agent does with its turns, shared by every handle of a test.
struct HandoverScript {
    // Held by the handle while it copies turn, hold or on_cancel, reads the scripted errors, or
    // records prompts and modes, since pool tasks and detached work can run away from the test's
    // thread.
    std::mutex mutex;
    std::vector<agents::EventPayload> turn;    ///< emitted in order once a prompt arrives
    // Emitted by the detached cancellation before it returns, as an agent would end its turn on
    // request.
    std::vector<agents::EventPayload> on_cancel;
    std::optional<std::string> send_error;     ///< send_user_message fails with it
    std::optional<std::string> mode_error;     ///< the mode change fails with it
    // When false, the handle offers no detached cancellation at all, which the run has to treat as
    // a failed cancel.
    bool detached_cancel = true;
    // Null lets the turn emit as soon as its pool task runs.
    std::shared_ptr<Gate> hold;                ///< the turn waits for it
    // Grows with each successful mode change, so the last entry is the mode the latest run asked
    // for.
    std::vector<SessionMode> modes;
    std::vector<std::string> prompts;
    // Atomic because the counters are raised without taking the mutex.
    std::atomic<int> cancels{0};
    std::atomic<int> shutdowns{0};
};

// Plays a live agent without a process. A prompt queues the scripted turn on the application's
// pool, and its events travel through emit_session_event to whatever listens on the session's chat
// channel. Work that can outlive the handle captures the shared script instead of the handle
// itself.
class HandoverHandle final : public agents::AgentProcessHandle {
public:
    // Keeps only a pointer to the application, which therefore has to outlive the handle and the
    // tasks it queues.
    HandoverHandle(agents::AppHandle const& app, std::string session, std::shared_ptr<HandoverScript> script)
        : app_(&app), session_(std::move(session)), script_(std::move(script)) {}

    AgentId agent_id() const override { return AgentId::OpenCode; }
    std::string const& session_id() const override { return session_; }
    // Stays true even after a scripted ProcessExited, so the run can learn of an exit only through
    // the event.
    bool is_running() const override { return true; }
    // Returns success before any event of the turn is out, so the caller has to wait for the
    // turn's end separately.
    agents::AgentResult<void> send_user_message(std::string prompt) override {
        std::vector<agents::EventPayload> turn;
        std::shared_ptr<Gate> hold;
        {
            std::lock_guard lock(script_->mutex);
            // Fails before the prompt is recorded or a turn is queued, so no event follows a
            // refused prompt.
            if (script_->send_error) return std::unexpected(agents::AgentError::send_failed(*script_->send_error));
            script_->prompts.push_back(std::move(prompt));
            // Copied under the lock, so a test can script the next turn without changing one
            // already queued.
            turn = script_->turn;
            hold = script_->hold;
        }
        // Captures copies and no handle pointer, because a run that timed out may destroy its
        // session while this task is still waiting on the gate.
        app_->pool.spawn([app = app_, session = session_, turn = std::move(turn), hold] {
            // Bounded, so a test that fails before it opens the gate does not block the pool
            // forever. After the wait the events are emitted in either case.
            if (hold) hold->wait(std::chrono::seconds(30));
            emit(*app, session, turn);
        });
        return {};
    }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override {
        return std::string("unused");
    }
    agents::AgentResult<void> apply_mode(SessionMode) override { return {}; }
    // The scripted refusal shows up when the work runs, not when it is handed out. A refused mode
    // is not recorded.
    std::optional<agents::DetachedWork<void>> detached_apply_mode(SessionMode mode) override {
        return agents::DetachedWork<void>([script = script_, mode]() -> agents::AgentResult<void> {
            std::lock_guard lock(script->mutex);
            if (script->mode_error) return std::unexpected(agents::AgentError::protocol(*script->mode_error));
            script->modes.push_back(mode);
            return {};
        });
    }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    // Hands out the cancellation as work that runs without the handle. None tells the run that
    // this session cannot be cancelled that way.
    std::optional<agents::DetachedWork<void>> detached_cancel_turn() override {
        if (!script_->detached_cancel) return std::nullopt;
        auto cancel = [app = app_, session = session_, script = script_]() -> agents::AgentResult<void> {
            ++script->cancels;
            std::vector<agents::EventPayload> events;
            {
                std::lock_guard lock(script->mutex);
                // Copied so that the events go out after the lock is released. A listener that
                // reached the script again while the lock was held would deadlock, since
                // std::mutex is not recursive.
                events = script->on_cancel;
            }
            emit(*app, session, events);
            return {};
        };
        return agents::DetachedWork<void>(std::move(cancel));
    }
    // Accepts the message but records no prompt and starts no turn.
    agents::AgentResult<void> send_user_message_before_deadline(std::string,
                                                                std::chrono::steady_clock::time_point) override {
        return {};
    }
    // The counter goes up when the returned work runs, so preparing a shutdown and then dropping
    // it counts as none.
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        return agents::DetachedShutdown([script = script_]() -> std::expected<void, std::string> {
            ++script->shutdowns;
            return {};
        });
    }
    std::string process_registry_generation() const override { return "gen-1"; }
    // Adds to the same counter as the detached path, so tests can count shutdowns without caring
    // which way was taken.
    void shutdown() && override { ++script_->shutdowns; }

private:
    // Static, so a pool task or a detached cancel can call it without a handle. It emits in script
    // order, and a failed emission does not stop the ones after it.
    static void emit(agents::AppHandle const& app, std::string const& session,
                     std::vector<agents::EventPayload> const& events) {
        for (auto const& payload : events)
            (void)agents::emit_session_event(app, agents::chat_channel(AgentId::OpenCode, session),
                                             agents::NormalizedEvent{AgentId::OpenCode, session, payload});
    }

    agents::AppHandle const* app_;
    std::string session_;
    std::shared_ptr<HandoverScript> script_;
};

// Hands out handles that share one script, so a test can steer and inspect a session without ever
// seeing its handle.
class HandoverAdapter final : public agents::AgentAdapter {
public:
    explicit HandoverAdapter(std::shared_ptr<HandoverScript> script) : script_(std::move(script)) {
        caps_.agent_id = AgentId::OpenCode;
    }
    AgentId agent_id() const override { return AgentId::OpenCode; }
    agents::AgentCapabilitySet const& capabilities() const override { return caps_; }
    // Any path will do, since spawn_session below starts no process.
    agents::AgentResult<std::string> detect_binary() const override { return std::string("/bin/true"); }
    // Takes the session id from the configuration, so the scripted events arrive on the channel of
    // the session the application created.
    agents::AgentResult<std::unique_ptr<agents::AgentProcessHandle>> spawn_session(
        agents::AppHandle const& app, std::string, std::optional<std::uint16_t>,
        agents::SessionConfig&& config) const override {
        return std::make_unique<HandoverHandle>(app, config.session_id, script_);
    }
    std::vector<agents::DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const&) const override {
        return {};
    }

private:
    std::shared_ptr<HandoverScript> script_;
    agents::AgentCapabilitySet caps_;
};

// Builds the event that ends a turn. With no count given the usage stays absent, which is a
// different input from a usage whose counts are empty.
ev::TurnComplete turn_end(std::string stop_reason, std::optional<double> cost = std::nullopt,
                          std::optional<std::uint64_t> input = std::nullopt,
                          std::optional<std::uint64_t> output = std::nullopt) {
    ev::TurnComplete done;
    done.stop_reason = std::move(stop_reason);
    done.cost_usd = cost;
    if (input || output) {
        agents::UsageInfo usage;
        usage.input_tokens = input;
        usage.output_tokens = output;
        done.usage = usage;
    }
    return done;
}

// Each test gets its own script and registries, so active run ids, listeners and counters do not
// carry over from one test to the next.
struct OpenCodeHandoverRun : SessionStartFixture {
    std::shared_ptr<HandoverScript> script = std::make_shared<HandoverScript>();
    session::OpenCodeRunOptions options;

    void SetUp() override {
        SessionStartFixture::SetUp();
        shell->states().manage(std::make_shared<session::ActiveHandoverRegistry>());
        shell->states().manage(std::make_shared<agents::SessionEventListeners>());
        shell->states().manage(std::make_shared<TeamRegistry>());
        // Makes a new adapter on each call, all of them tied to this fixture's script. The lambda
        // holds the fixture pointer, so the options must not be used after the test ends.
        options.adapters = [this](AgentId) -> std::shared_ptr<agents::AgentAdapter const> {
            return std::make_shared<HandoverAdapter>(script);
        };
    }

    // Leaves session_id unset, which asks for a fresh session. Tests fill it in to continue an
    // existing one.
    OpenCodeRunArgs args(std::string run_id = "run-1") {
        OpenCodeRunArgs a;
        a.run_id = std::move(run_id);
        // The same folder for each run of a test, which is what makes two runs at once collide on
        // the workspace.
        a.project_path = repo->path().string();
        a.model = "ravelthorn-local/model-a";
        a.prompt = "Carry on with the refactor.";
        return a;
    }

    // Blocks until the run has its outcome, so a test that needs to act during a run has to call
    // it from another thread.
    std::expected<session::OpenCodeRunResult, std::string> run(OpenCodeRunArgs a) {
        return session::run_opencode_orchestration(app, *state, std::move(a), options);
    }

    /// The progress reports of one run.
    std::vector<Json> progress(std::string_view run_id) const {
        // The shell keeps the reports of earlier runs in the same test, hence the filter. Runs
        // that should be told apart need different ids.
        std::vector<Json> out;
        for (auto const& e : shell->events(kProgress))
            if (e.payload["runId"] == run_id) out.push_back(e.payload);
        return out;
    }
    // Returns the messages in emission order; the tests use its size to check that a run published
    // exactly one report of a type.
    std::vector<std::string> progress_of(std::string_view run_id, std::string_view type) const {
        std::vector<std::string> out;
        for (auto const& p : progress(run_id))
            if (p["eventType"] == type) out.push_back(p["message"].get<std::string>());
        return out;
    }
    std::vector<std::string> live_ids() {
        std::vector<std::string> out;
        for (auto const& [id, _] : *state->sessions.lock()) out.push_back(id);
        return out;
    }
};

// Only end_turn is a success and keeps its fresh session. A run stopped by max_tokens loses the
// text and the 0.1 cost it had gathered, because the error carries nothing but its message.
TEST_F(OpenCodeHandoverRun, TheTurnsEndDecidesTheAnswerAndWhetherAFreshSessionStays) {
    struct Case {
        std::string name;
        std::vector<agents::EventPayload> turn;
        std::optional<std::string> error;  ///< none: success
        std::string output;
        double cost;
        std::uint64_t input, output_tokens;
    };
    std::vector<Case> const cases = {
        {"end_turn with text, cost and usage",
         {ev::TextDelta{"Done "}, ev::TextDelta{"refactoring."}, turn_end("end_turn", 0.25, 1200, 340)},
         std::nullopt, "Done refactoring.", 0.25, 1200, 340},
        {"end_turn without usage", {turn_end("end_turn")}, std::nullopt, "", 0, 0, 0},
        {"another stop reason", {ev::TextDelta{"partial"}, turn_end("max_tokens", 0.1)},
         "OpenCode orchestration stopped before successful completion (max_tokens).", "", 0, 0, 0},
        {"the agent exits mid-turn", {ev::ProcessExited{1, std::nullopt, 5}},
         "OpenCode ACP session exited before completing the handover turn.", "", 0, 0, 0},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script->turn = c.turn;
        // The counter adds up over the cases, so each one is measured against its own start.
        int const shutdowns_before = script->shutdowns;
        std::string const run_id = "run-" + std::to_string(++n);
        auto result = run(args(run_id));
        auto started = progress_of(run_id, "started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], "OpenCode ACP is continuing the handover in an interactive session.");
        EXPECT_EQ(progress_of(run_id, "finished").size(), 1u) << "exactly one terminal report";
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->run_id, run_id);
            ASSERT_TRUE(result->session_id);
            EXPECT_EQ(result->output, c.output);
            // A turn end without cost or usage gives plain zeros here, whereas the progress
            // reports would carry a null cost.
            EXPECT_DOUBLE_EQ(result->cost_usd, c.cost);
            EXPECT_EQ(result->input_tokens, c.input);
            EXPECT_EQ(result->output_tokens, c.output_tokens);
            EXPECT_TRUE(live(*result->session_id)) << "the session stays open";
            EXPECT_EQ(script->shutdowns, shutdowns_before);
            Json const written = json::write(*result);
            // The nine characters are the opening brace, the quoted key and the colon, which pins
            // runId as the first key.
            EXPECT_EQ(written.dump().substr(0, 9), "{\"runId\":");
            EXPECT_TRUE(written["costUsd"].is_number());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            // A failed run returns no session id, so the id of the fresh session is taken from its
            // first progress report.
            auto const fresh = progress(run_id).front()["sessionId"].get<std::string>();
            EXPECT_FALSE(live(fresh)) << "a fresh session is rolled back";
            // The rollback has to remove the stored row as well as the live entry, or the failed
            // session would still be listed in the database.
            EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id = '" + fresh + "'").empty());
            EXPECT_EQ(script->shutdowns, shutdowns_before + 1);
        }
    }
    // Every run released its run id and workspace.
    script->turn = {turn_end("end_turn")};
    // The first case already used this id, and its session is still open on the same folder. A
    // workspace is thus held by an active run and not by an open session.
    EXPECT_TRUE(run(args("run-1")));
}

// Plan comes first, from either read_only or the agent "plan", even when auto_accept is set.
// Otherwise an auto_accept of false gives Normal, and leaving it unset gives AutoAccept.
TEST_F(OpenCodeHandoverRun, TheArgumentsChooseTheFreshSessionAndItsMode) {
    struct Case {
        std::string name;
        std::optional<bool> read_only, auto_accept;
        std::optional<std::string> agent;
        SessionMode mode;
    };
    std::vector<Case> const cases = {
        {"defaults", std::nullopt, std::nullopt, std::nullopt, SessionMode::AutoAccept},
        {"auto false", std::nullopt, false, std::nullopt, SessionMode::Normal},
        {"read-only wins over auto false", true, false, std::nullopt, SessionMode::Plan},
        {"agent plan", std::nullopt, true, "plan", SessionMode::Plan},
        {"another agent follows auto", std::nullopt, false, "build", SessionMode::Normal},
    };
    script->turn = {turn_end("end_turn")};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the rule by itself first, so a failure further down points to the mode not
        // reaching the agent.
        EXPECT_EQ(session::handover_permission_mode(c.read_only, c.agent, c.auto_accept), c.mode);
        // 30 characters long, to be cut to its first 24 in the session name below. The id can
        // repeat over the cases because each run gives it up when it returns.
        auto a = args("a-run-id-of-thirty-chars-xyz12");
        a.read_only = c.read_only;
        a.auto_accept = c.auto_accept;
        a.agent = c.agent;
        a.variant = "high";
        auto result = run(std::move(a));
        ASSERT_TRUE(result) << result.error();
        {
            std::lock_guard lock(script->mutex);
            ASSERT_FALSE(script->modes.empty());
            // The list grows over the cases, so only the last entry belongs to this run.
            EXPECT_EQ(script->modes.back(), c.mode);
        }
        // Held until the end of the loop body, because info refers into the locked map.
        auto sessions = state->sessions.lock();
        auto const& info = sessions->at(*result->session_id);
        EXPECT_EQ(info.name, "OpenCode handover a-run-id-of-thirty-chars");
        EXPECT_EQ(info.agent_id, AgentId::OpenCode);
        EXPECT_FALSE(info.worktree_path) << "the project folder itself";
    }
    // The cut counts characters, not bytes. The 24 kept here take 28 bytes, as four of them need
    // two bytes each, so a cut at 24 bytes would lose the end of this title.
    EXPECT_EQ(session::handover_session_title("ünïcødé-run-id-that-is-long"),
              "OpenCode handover ünïcødé-run-id-that-is-l");
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->prompts.back(), "Carry on with the refactor.");
}

// Each stage clears its scripted error before the next, so the failures do not mix.
TEST_F(OpenCodeHandoverRun, FailuresBeforeTheTurnRollBackAFreshSessionOnly) {
    // A mode that cannot be applied: no progress at all.
    script->mode_error = "mode refused";
    auto refused = run(args("run-mode"));
    ASSERT_FALSE(refused);
    // A substring search, because the error passes through other layers that may add their own
    // text around it.
    EXPECT_NE(refused.error().find("mode refused"), std::string::npos) << refused.error();
    EXPECT_TRUE(progress("run-mode").empty());
    EXPECT_TRUE(live_ids().empty());
    script->mode_error.reset();

    // A prompt that cannot be sent: the send error, one terminal report.
    script->send_error = "pipe closed";
    auto unsent = run(args("run-send"));
    ASSERT_FALSE(unsent);
    auto finished = progress_of("run-send", "finished");
    ASSERT_EQ(finished.size(), 1u);
    // The report has to wrap the very error the caller gets, so the two are compared with each
    // other and not with a fixed text.
    EXPECT_EQ(finished[0], "OpenCode orchestration could not start: " + unsent.error());
    EXPECT_NE(unsent.error().find("pipe closed"), std::string::npos) << unsent.error();
    EXPECT_TRUE(live_ids().empty());
    script->send_error.reset();

    // An existing session is never removed, whatever the turn's end.
    script->turn = {turn_end("end_turn")};
    auto first = run(args("run-first"));
    ASSERT_TRUE(first) << first.error();
    script->turn = {turn_end("cancelled")};
    auto again = args("run-again");
    // Names the session the first run left open, so this run continues it and owns no fresh
    // session to roll back.
    again.session_id = first->session_id;
    auto second = run(std::move(again));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "OpenCode orchestration stopped before successful completion (cancelled).");
    EXPECT_TRUE(live(*first->session_id));
}

TEST_F(OpenCodeHandoverRun, ARunIdOrWorkspaceInUseIsRefusedWithoutDisturbingTheRun) {
    // A closed gate keeps the first run active for as long as the test needs it.
    script->hold = std::make_shared<Gate>();
    script->turn = {ev::TextDelta{"first"}, turn_end("end_turn")};
    // Needs a thread of its own, since run() does not return before the gate opens.
    auto first = std::async(std::launch::async, [&] { return run(args("run-busy")); });
    // The first report shows that the run is under way. Without this wait the second call could
    // claim the id first, and the wrong run would be refused.
    ASSERT_TRUE(shell->wait_for_events(kProgress, 1));

    auto same_id = run(args("run-busy"));
    ASSERT_FALSE(same_id);
    EXPECT_EQ(same_id.error(), "OpenCode handover run run-busy is already active.");
    // A different id on the same folder, so the workspace alone has to cause the refusal.
    auto same_workspace = run(args("run-other"));
    ASSERT_FALSE(same_workspace);

    // Opened only after both refusals, so the result below also shows that they left the waiting
    // run and its text intact.
    script->hold->open();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->output, "first");
    // Just the first run's session: the refused ones must leave none behind.
    EXPECT_EQ(live_ids().size(), 1u);
}

// In the first case the cancel makes the agent end its turn with "cancelled", yet the run must
// still answer with the limit's text. In the second no cancel can be detached, and the error has
// to say so as well.
TEST_F(OpenCodeHandoverRun, ATurnPastTheSafetyLimitIsCancelledWithOneTerminalReport) {
    // Short limits keep the test quick, and the error texts below spell out this 150ms, so the two
    // must change together.
    options.limits.safety_limit = std::chrono::milliseconds(150);
    options.limits.cancel_request = std::chrono::milliseconds(500);
    options.limits.cancel_grace = std::chrono::milliseconds(100);
    script->hold = std::make_shared<Gate>();  // the turn never ends on its own
    struct Case {
        std::string name;
        bool detached_cancel;
        std::vector<agents::EventPayload> on_cancel;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"cancelled; the agent then ends the turn", true, {turn_end("cancelled")},
         "OpenCode orchestration exceeded the 150ms safety limit and was cancelled."},
        {"no detached cancellation", false, {},
         "OpenCode orchestration exceeded the 150ms safety limit; cancellation failed: OpenCode session disappeared "
         "or cannot detach timeout cancellation."},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script->detached_cancel = c.detached_cancel;
        script->on_cancel = c.on_cancel;
        std::string const run_id = "run-slow-" + std::to_string(++n);
        auto result = run(args(run_id));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        auto finished = progress_of(run_id, "finished");
        // The turn end emitted by the cancel also reaches the listener, but must not add a second
        // finish.
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0], c.error);
        EXPECT_TRUE(live_ids().empty()) << "the fresh session is rolled back";
    }
    // The first case's cancel alone; the second never gets any work to run.
    EXPECT_EQ(script->cancels, 1);
    EXPECT_EQ(shell->state<agents::SessionEventListeners>()->size(), 0u) << "every listener was removed";
    // Lets the waiting pool tasks go now instead of after their 30 seconds. The scripted turn is
    // empty here, so they emit nothing.
    script->hold->open();
}

// Completed means that an outcome arrived, even one that holds an error.
TEST(OpenCodeHandoverWait, RacesTheOutcomeAgainstTheLimit) {
    using Kind = session::HandoverWait::Kind;
    struct Case {
        std::string name;
        std::function<void(OneshotSender<session::HandoverCompletion>&)> sender;
        std::chrono::milliseconds limit;
        Kind kind;
    };
    // Adding milliseconds::max() to the current time would overflow a 64-bit nanosecond clock, and
    // a deadline wrapped into the past could look like a timeout. That case therefore expects the
    // sent outcome to win.
    std::vector<Case> const cases = {
        {"an outcome already sent", [](auto& s) { (void)s.send(session::HandoverCompletion{}); },
         std::chrono::milliseconds(50), Kind::Completed},
        {"a limit beyond the clock", [](auto& s) { (void)s.send(std::unexpected(std::string("x"))); },
         std::chrono::milliseconds::max(), Kind::Completed},
        {"the sender dropped", [](auto& s) { auto gone = std::move(s); }, std::chrono::milliseconds(50), Kind::Closed},
        {"nothing in time", [](auto&) {}, std::chrono::milliseconds(20), Kind::TimedOut},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = oneshot<session::HandoverCompletion>();
        // Runs before the wait, so no second thread is needed. Where it does nothing, tx stays
        // alive in this scope, which is why that case times out instead of finding the channel
        // closed.
        c.sender(tx);
        EXPECT_EQ(session::wait_for_handover_completion(rx, c.limit).kind, c.kind);
    }
}

}  // namespace
}  // namespace ravel::test
