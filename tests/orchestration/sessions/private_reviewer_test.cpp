/*
 * Runs the review gate from end to end with a fake reviewer, over a real git repository and a real
 * database. The gate asks the adapter for a reviewer, sends it a prompt holding a nonce, and the
 * fake answers by publishing scripted events into the same event registry that the gate listens
 * to. Each test scripts an answer or a disturbance, such as a cancel, a collision, a send error or
 * a failed stop, and then checks the returned result, the stored execution, the session marker and
 * what is still live. The fixture must set up the repository, the run and the shared registry
 * before a gate can start.
 */
#include "orchestration/sessions/private_reviewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "orchestration/gates/review_gate_events.h"
#include "orchestration/gates/review_gate_execution.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/registry.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/store_fixture.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "orchestration/plan_fixture.h"
#include "core/text.h"
#include <fstream>

namespace ravel::orchestration_sessions {
namespace {

namespace fs = std::filesystem;
namespace orch = ravel::orchestration;
using orchestration::test::StoreFixture;

// Written into the plan's gate and into the request alike, since the gate refuses a request whose
// timeout differs from the frozen one. It is also how long the test of the silent reviewer has to
// wait.
constexpr std::uint64_t kFrozenTimeoutMs = 3'000;

// What the reviewer answers to its prompt, given the prompt's nonce: the
// events it emits, in order. Empty: it never answers.
using ReviewerScript = std::function<std::vector<Json>(std::string const& nonce)>;

// What the fake reviewer saw.
struct ReviewerRecord {
    // Guards the spawns and prompts lists, which the gate's thread fills while a test may be
    // reading them.
    std::mutex mutex;
    std::vector<agents::SessionConfig> spawns;
    std::vector<std::string> prompts;
    // Counts stop attempts, including those that then report failure.
    std::atomic<int> shutdowns = 0;
    // Only the deadline send looks at this. When it is set the prompt is neither recorded nor
    // answered.
    std::optional<agents::AgentError> send_error;  ///< what a send before the run's deadline answers
    // Makes the detached shutdown report that the process is still there, after the attempt has
    // been counted.
    std::atomic<bool> survives_shutdown = false;
};

// A reviewer that emits its events through the review bindings, as the
// session event emitter does for a live agent.
class FakeReviewer final : public agents::AgentProcessHandle {
public:
    FakeReviewer(std::string id, std::shared_ptr<orch::ReviewGateEventRegistry> sinks, ReviewerScript script,
                 std::shared_ptr<ReviewerRecord> record)
        : id_(std::move(id)), sinks_(std::move(sinks)), script_(std::move(script)), record_(std::move(record)) {}
    agents::AgentId agent_id() const override { return agents::AgentId::ClaudeCode; }
    std::string const& session_id() const override { return id_; }
    bool is_running() const override { return true; }
    agents::AgentResult<void> send_user_message(std::string prompt) override {
        std::smatch nonce;
        // Takes the nonce from the attestation line for PASS that the prompt quotes. It is the
        // only way for the fake to learn it, as for a real reviewer.
        static std::regex const attestation("RAVELTHORN_REVIEW_ATTESTATION ([0-9a-f]{32}): PASS");
        std::regex_search(prompt, nonce, attestation);
        {
            // The lock covers only the list and is released before the events are published, so
            // the code that receives them never runs under it. The prompt is copied, not moved,
            // because the match still points into it.
            std::lock_guard lock(record_->mutex);
            record_->prompts.push_back(prompt);
        }
        // The whole turn is published before the send returns, so the gate must be listening
        // before it sends its prompt. A prompt without a nonce gives the script an empty string.
        for (Json& event : script_(nonce.size() > 1 ? nonce[1].str() : std::string()))
            sinks_->publish(id_, std::move(event));
        return {};
    }
    agents::AgentResult<void> send_user_message_before_deadline(std::string prompt,
                                                                std::chrono::steady_clock::time_point) override {
        if (record_->send_error) return std::unexpected(*record_->send_error);
        return send_user_message(std::move(prompt));
    }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override { return "r"; }
    agents::AgentResult<void> apply_mode(agents::SessionMode) override { return {}; }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        // Shares the record with the closure, which may run once the handle itself is gone.
        auto record = record_;
        return agents::DetachedShutdown([record]() -> std::expected<void, std::string> {
            ++record->shutdowns;
            if (record->survives_shutdown) return std::unexpected(std::string("process group 4242 survived KILL"));
            return {};
        });
    }
    std::string process_registry_generation() const override { return "gen-1"; }
    void shutdown() && override { ++record_->shutdowns; }

private:
    std::string id_;
    std::shared_ptr<orch::ReviewGateEventRegistry> sinks_;
    ReviewerScript script_;
    std::shared_ptr<ReviewerRecord> record_;
};

// Gives out fake reviewers that share its event registry and record. The public members are set by
// a test before it runs the gate; each reviewer gets its own copy of the script as it is at the
// spawn.
class FakeReviewerAdapter final : public agents::AgentAdapter {
public:
    FakeReviewerAdapter(std::shared_ptr<orch::ReviewGateEventRegistry> sinks, std::shared_ptr<ReviewerRecord> record)
        : sinks_(std::move(sinks)), record_(std::move(record)) {}
    agents::AgentId agent_id() const override { return agents::AgentId::ClaudeCode; }
    agents::AgentCapabilitySet const& capabilities() const override { return capabilities_; }
    agents::AgentResult<std::string> detect_binary() const override { return std::string("/fake/claude"); }
    agents::AgentResult<std::unique_ptr<agents::AgentProcessHandle>> spawn_session(
        agents::AppHandle const&, std::string, std::optional<std::uint16_t>, agents::SessionConfig&& config) const override {
        {
            // Recorded before anything can go wrong, so a test can find the session id of a spawn
            // that failed.
            std::lock_guard lock(record_->mutex);
            record_->spawns.push_back(config);
        }
        // Runs while the gate is still waiting for its handle, the window in which a cancel or an
        // id collision can be staged. It is called outside the lock.
        if (during_spawn) during_spawn(config.session_id);
        if (spawn_error) return std::unexpected(agents::AgentError::spawn_failed(*spawn_error));
        return std::make_unique<FakeReviewer>(config.session_id, sinks_, script, record_);
    }
    std::vector<agents::DiscoveredMcpServer> discover_mcp_servers(fs::path const&) const override { return {}; }

    ReviewerScript script;
    std::optional<std::string> spawn_error;
    std::function<void(std::string const&)> during_spawn;

private:
    std::shared_ptr<orch::ReviewGateEventRegistry> sinks_;
    std::shared_ptr<ReviewerRecord> record_;
    agents::AgentCapabilitySet capabilities_;
};

// The reviewer's text streamed as one message, then its terminal.
std::vector<Json> turn(std::string const& text, std::string const& stop_reason = "end_turn") {
    // The delta and the complete message carry the same text. The usage, cost and duration are
    // fixed so that the passing test can find the same numbers in its result. Only the stop reason
    // varies, to cut a turn short.
    return {Json{{"type", "text_delta"}, {"text", text}},
            Json{{"type", "text_complete"}, {"full_text", text}},
            Json{{"type", "turn_complete"},
                 {"cost_usd", 0.25},
                 {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}},
                 {"duration_ms", 4321},
                 {"stop_reason", stop_reason}}};
}

std::string verdict(std::string const& word, std::string const& nonce) {
    // Two lines, the verdict and its attestation, with the word repeated in both. For PASS they
    // end in "PASS" each, and the second also holds the nonce that ties the answer to this prompt.
    return fmt::format("ORCHESTRATION_VERDICT: {}\nRAVELTHORN_REVIEW_ATTESTATION {}: {}", word, nonce, word);
}

// A running version-2 run whose writer step "build" retained a clean
// checkout on branch "writer", reviewed by gate "review" against "main".
class ReviewGateRun : public StoreFixture {
protected:
    static void SetUpTestSuite() {
        // Static, so the directory lasts beyond this call and the tests of the suite share it. The
        // variable is set before the first test builds its application state.
        static ravel::test::TempDir ledger;
        ::setenv("RAVELTHORN_APP_DATA_DIR", ledger.path().c_str(), 1);
        // Keeps the git settings of the machine out of the commits and worktrees made below.
        ravel::test::isolate_git_config();
    }

    void SetUp() override {
        StoreFixture::SetUp();
        now = orchestration::now_millis();
        // Remembered so that TearDown can put it back; stays empty when the variable was not set.
        if (char const* saved = std::getenv("TMPDIR")) saved_tmpdir = saved;
        // Review snapshots are made below the temporary directory. With one of its own, each test
        // can check that nothing is left there without seeing the snapshots of another.
        fs::create_directories(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);

        Json definition = ravel::test::plan_fixture_definition();
        // The timeout has to be changed before start(), because the run freezes its plan then and
        // the gate later compares the request with the frozen value.
        for (Json& node : definition["nodes"])
            if (node["id"] == "review") node["timeoutMs"] = kFrozenTimeoutMs;
        run_id = start(start_input(definition)).run.id;

        repo = std::make_unique<ravel::test::GitRepo>(project);
        repo->write("a.txt", "base\n");
        repo->commit_all("base");
        // The branches part after "base": the writer changes a.txt and main adds b.txt. Source and
        // target are thus two different commits, neither containing the other.
        repo->git({"checkout", "-q", "-b", "writer"});
        repo->write("a.txt", "writer\n");
        source = repo->commit_all("writer");
        // Leaves the writer branch before the worktree is added, since git refuses to check out a
        // branch in a second worktree while the first one has it.
        repo->git({"checkout", "-q", "main"});
        repo->write("b.txt", "main\n");
        target = repo->commit_all("main");
        writer_dir = (dir_ / "wt").string();
        repo->git({"worktree", "add", "-q", writer_dir, "writer"});
        // Can only be resolved once git has created the directory. The resolved form is what the
        // attempt row stores.
        writer_dir = fs::canonical(writer_dir).string();

        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", now));
        // Puts the build step in the place where a gate may review it: its work done and under
        // verification, with the worktree and branch it retained.
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1, "
                         "worktree_path = '{}', branch = 'writer' WHERE node_id = 'build'",
                         writer_dir));

        state = std::make_shared<AppState>(db);
        // One registry for the state and the adapter: the gate listens on the first and the fake
        // publishes to the second. With two objects the events would never arrive.
        sinks = std::make_shared<orch::ReviewGateEventRegistry>();
        state->review_gate_sinks = sinks;
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;
        adapter = std::make_shared<FakeReviewerAdapter>(sinks, record);
        // The lookup ignores the agent id and gives back the fake. It holds the same adapter
        // object as the fixture, so a script or hook set later in a test still takes effect.
        shell.states().manage<orch::PrivateReviewerService>(std::make_shared<PrivateReviewer>(
            [a = adapter](agents::AgentId) -> std::shared_ptr<agents::AgentAdapter const> { return a; }));
        // Names the attempt under review, the gate, the two commits, the target branch and the
        // timeout. Tests that review again change only the source commit.
        input = {run_id, "build", 1, "review", source, target, "main", kFrozenTimeoutMs};
    }

    void TearDown() override {
        // An unset variable and an empty one are different, so the variable is removed when there
        // was none to restore.
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        StoreFixture::TearDown();
    }

    std::expected<orch::OrchestrationReviewGateResult, std::string> review() {
        // Built anew for each call from the fixture's shell and pool; the call blocks until the
        // gate has answered.
        CommandContext const app{shell, pool};
        return orch::orchestration_execute_review_gate(app, *state, input);
    }

    /// The one review session the gate made.
    std::string reviewer_session() {
        std::lock_guard lock(record->mutex);
        // The latest spawn, so in a loop of cases it names the current one's session. Empty when
        // no reviewer was spawned.
        return record->spawns.empty() ? std::string() : record->spawns.back().session_id;
    }
    std::string column(std::string const& sql) { return scalar(sql); }
    std::string execution_status() {
        // Joins the statuses of the run's executions, so a plain "completed" also proves that
        // there is just one; two would read like "failed,failed".
        return column(fmt::format("SELECT group_concat(status, ',') FROM orchestration_review_executions WHERE run_id = '{}'",
                                  run_id));
    }
    std::string marker(std::string const& id) {
        // Reads "private_review/0" while the session is reserved and "private_review/1" once it is
        // settled.
        return column(fmt::format(
            "SELECT purpose || '/' || (settled_at IS NOT NULL) FROM orchestration_managed_sessions WHERE session_id = '{}'",
            id));
    }
    /// Nothing of the review session is left live: no binding, registry
    /// entry, handle, mode or snapshot.
    void expect_nothing_left(std::string const& id) {
        EXPECT_FALSE(*sinks->is_active(id));
        EXPECT_FALSE(registry->holds_session(id));
        EXPECT_FALSE(state->process_handles.lock()->contains(id));
        EXPECT_FALSE(state->session_modes.lock()->contains(id));
        // Only the contents must be gone. The root directory itself is expected to remain.
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp" / std::string(orch::kReviewSnapshotRootName)));
    }

    // Without a value the variable was not set before the test.
    std::optional<std::string> saved_tmpdir;
    std::string run_id;
    std::unique_ptr<ravel::test::GitRepo> repo;
    std::string source, target, writer_dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<orch::ReviewGateEventRegistry> sinks;
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    std::shared_ptr<ReviewerRecord> record = std::make_shared<ReviewerRecord>();
    // Shared with the service in the shell, which is how the tests steer the reviewer.
    std::shared_ptr<FakeReviewerAdapter> adapter;
    ravel::test::FakeShell shell;
    TaskPool pool;
    orch::OrchestrationReviewGateInput input;
};

TEST_F(ReviewGateRun, APassingReviewIsStoredSettledAndReleasedWithItsReviewerGone) {
    adapter->script = [](std::string const& nonce) { return turn("The change is sound.\n" + verdict("PASS", nonce)); };
    auto result = review();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->error, std::nullopt);
    // The stored output keeps the verdict line but drops the attestation line, so the nonce does
    // not appear in it.
    EXPECT_EQ(result->output, "The change is sound.\nORCHESTRATION_VERDICT: PASS");
    EXPECT_EQ(result->duration_ms, 4321u);
    EXPECT_EQ(result->input_tokens, 1200u);
    EXPECT_EQ(result->output_tokens, 80u);
    EXPECT_EQ(result->cost_usd, 0.25);

    std::string const id = reviewer_session();
    ASSERT_EQ(record->spawns.size(), 1u);
    agents::SessionConfig const& config = record->spawns.front();
    // The temporary directory is resolved first because the path given to the reviewer is
    // canonical. The snapshot directory is named after the review session.
    std::string const snapshot = (fs::canonical(dir_ / "tmp") / std::string(orch::kReviewSnapshotRootName) / id).string();
    EXPECT_EQ(config.project_path, snapshot);
    EXPECT_EQ(config.session_name, "Orchestration review");
    EXPECT_EQ(config.instructions, std::string(kReviewerSystemPrompt));
    // The reviewer gets an isolated workspace without the internal tools, yet is not limited to a
    // bare response.
    EXPECT_TRUE(config.isolated_workspace && config.no_internal_tools && !config.response_only);
    ASSERT_EQ(record->prompts.size(), 1u);
    EXPECT_NE(record->prompts.front().find(source), std::string::npos);

    EXPECT_EQ(execution_status(), "completed");
    EXPECT_EQ(column(fmt::format("SELECT json_extract(result_json, '$.success') FROM orchestration_review_executions "
                                 "WHERE session_id = '{}'",
                                 id)),
              "1");
    EXPECT_EQ(marker(id), "private_review/1");
    // At least one, because the fake counts both the detached shutdown and the direct one.
    EXPECT_GE(record->shutdowns.load(), 1);
    expect_nothing_left(id);
    // The reviewed worktree and its registration are left as they were.
    EXPECT_EQ(repo->git({"worktree", "list", "--porcelain"}).find(snapshot), std::string::npos);
    EXPECT_TRUE(fs::exists(writer_dir));

    // The same gate again answers the stored result without a reviewer, and
    // gives back the reservation it made for itself.
    auto again = review();
    ASSERT_TRUE(again) << again.error();
    // The same execution id, with no second spawn, shows that the stored result was read back and
    // not made again.
    EXPECT_EQ(again->execution_id, result->execution_id);
    EXPECT_TRUE(again->success);
    EXPECT_EQ(record->spawns.size(), 1u);
    EXPECT_EQ(execution_status(), "completed");
    // Counts what is still unsettled in the whole table, so it also covers the reservation the
    // second call made under its own id.
    EXPECT_EQ(column("SELECT count(*) FROM orchestration_managed_sessions WHERE settled_at IS NULL"), "0");
    EXPECT_FALSE(registry->holds_session(id));
}

// Every reviewer answer that is not an attested PASS ends in a stored,
// unsuccessful result that says why.
TEST_F(ReviewGateRun, OnlyTheAttestedLastTwoLinesPass) {
    struct Case {
        std::string name;
        ReviewerScript script;
        std::string want_error;
    };
    std::string const unmatched = "Review output did not contain one matching backend-attested terminal verdict";
    // The quoted case ends in the right two lines, but an earlier verdict line makes the match
    // ambiguous, so it is refused. The lower-case one has a correct attestation and fails on the
    // spelling of its verdict line alone. In the last case the text would pass, and the stop
    // reason max_tokens spoils it.
    Case const cases[] = {
        {"attested fail", [](std::string const& n) { return turn("Broken.\n" + verdict("FAIL", n)); },
         "The backend-attested reviewer rejected the frozen snapshot"},
        {"quoted earlier verdict",
         [](std::string const& n) { return turn("ORCHESTRATION_VERDICT: PASS\nas asked\n" + verdict("PASS", n)); },
         unmatched},
        {"other nonce",
         [](std::string const&) { return turn(verdict("PASS", "0123456789abcdef0123456789abcdef")); }, unmatched},
        {"lower case",
         [](std::string const& n) {
             return turn(fmt::format("orchestration_verdict: pass\nRAVELTHORN_REVIEW_ATTESTATION {}: PASS", n));
         },
         unmatched},
        {"verdict not last",
         [](std::string const& n) { return turn(verdict("PASS", n) + "\nOne more thing."); }, unmatched},
        {"turn cut short", [](std::string const& n) { return turn(verdict("PASS", n), "max_tokens"); },
         "Review agent turn ended without an explicit successful terminal status (stop_reason=max_tokens, "
         "terminal_reason=missing)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reviews a fresh writer commit, so it is a gate of its own.
        std::ofstream(fs::path(writer_dir) / "a.txt") << c.name << "\n";
        // Without a new commit the gate would find the result stored for the previous case and
        // spawn no reviewer.
        repo->git({"-C", writer_dir, "commit", "-qam", c.name});
        // The output of git ends in a newline, which must not become part of the commit id.
        input.source_sha = std::string(trim(repo->git({"-C", writer_dir, "rev-parse", "HEAD"})));
        adapter->script = c.script;
        std::size_t const before = record->spawns.size();
        auto result = review();
        ASSERT_TRUE(result) << result.error();
        // Proves that this case had a reviewer of its own and was not answered from storage.
        EXPECT_EQ(record->spawns.size(), before + 1);
        // A rejected review is still a successful call: the gate returns a result whose success is
        // false, and the reason is in its error field.
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->error, c.want_error);
        std::string const id = reviewer_session();
        EXPECT_EQ(marker(id), "private_review/1");
        expect_nothing_left(id);
    }
}

TEST_F(ReviewGateRun, AReviewerFailureAfterThePromptFailsTheRunForUnattestedUsage) {
    // The process exits without a turn_complete event, so the tokens spent since the prompt are
    // unknown.
    adapter->script = [](std::string const&) {
        return std::vector<Json>{Json{{"type", "text_delta"}, {"text", "thinking"}},
                                 Json{{"type", "process_exited"}, {"exit_code", 137}}};
    };
    auto result = review();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Provider usage attestation unavailable after dispatch: private review ended after provider enqueue without "
              "complete terminal usage: Review agent process exited (137)");
    EXPECT_EQ(execution_status(), "failed");
    // With its usage unknown after the dispatch the whole run is failed, not just this execution,
    // and listeners of the run are told.
    EXPECT_EQ(column(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run_id)), "failed");
    EXPECT_FALSE(shell.events("orchestration-run-event").empty());
    std::string const id = reviewer_session();
    EXPECT_EQ(marker(id), "private_review/1");
    expect_nothing_left(id);
}

TEST_F(ReviewGateRun, AReviewerThatNeverAnswersTimesOutAndIsStopped) {
    // Accepts the prompt and publishes nothing, so only the timeout can end the wait.
    adapter->script = [](std::string const&) { return std::vector<Json>{}; };
    auto const started = std::chrono::steady_clock::now();
    auto result = review();
    ASSERT_FALSE(result);
    // The gate must have waited out the 3000 ms; an earlier end would mean that it failed for
    // another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kFrozenTimeoutMs));
    EXPECT_EQ(result.error(),
              "Provider usage attestation unavailable after dispatch: private review ended after provider enqueue without "
              "complete terminal usage: review agent turn timed out before completion");
    EXPECT_EQ(execution_status(), "failed");
    EXPECT_GE(record->shutdowns.load(), 1);
    expect_nothing_left(reviewer_session());
}

TEST_F(ReviewGateRun, AReviewerThatCannotStartLeavesTheRunAndRemovesTheSnapshot) {
    // The fake records the spawn before it refuses it, which is why reviewer_session() below has
    // an id to check.
    adapter->spawn_error = "no such file";
    auto result = review();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("no such file"), std::string::npos) << result.error();
    // No prompt was sent, so no usage can be in doubt and the error must not be of the kind that
    // fails the run.
    EXPECT_FALSE(result.error().starts_with("Provider usage attestation unavailable")) << result.error();
    // The execution is failed with the plain error; the run goes on.
    EXPECT_EQ(execution_status(), "failed");
    EXPECT_EQ(column(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run_id)), "running");
    std::string const id = reviewer_session();
    EXPECT_EQ(marker(id), "private_review/1");
    expect_nothing_left(id);
}

// What happens to the run or the live handles while the reviewer spawns
// ends the dispatch before its prompt; whatever was started is stopped.
TEST_F(ReviewGateRun, ACancelOrCollisionDuringTheSpawnEndsTheReviewBeforeItsPrompt) {
    // This answer would pass the gate, so a failure here can only come from what happened during
    // the spawn.
    adapter->script = [](std::string const& nonce) { return turn(verdict("PASS", nonce)); };
    // Marks only the live registry entry. The run's row in the database is left untouched.
    auto cancel = [this](std::string const& id) { (*registry->current(id))->mark_cancelled(); };
    struct Case {
        std::string name;
        std::function<void(std::string const&)> during_spawn;
        std::string want;
        int shutdowns;  // of the reviewer this gate spawned
        bool other_handle_kept;
    };
    // The first two cases differ in timing: the 200 ms pause keeps the spawn running after the
    // cancel, so the gate notices it while still waiting and answers with the other message. In
    // the third a foreign handle takes the id first. It has a record of its own, so a stop of it
    // would not be counted among this gate's shutdowns.
    Case const cases[] = {
        {"cancelled as it starts", cancel, "Orchestration run was cancelled before the reviewer was published", 1, false},
        {"cancelled while it spawns",
         [&](std::string const& id) {
             cancel(id);
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         "Orchestration run was cancelled while the reviewer was spawning", 1, false},
        {"id already live",
         [&](std::string const& id) {
             state->process_handles.lock()->emplace(
                 id, std::make_unique<FakeReviewer>(id, sinks, adapter->script, std::make_shared<ReviewerRecord>()));
         },
         "Private review process id collided", 1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(fs::path(writer_dir) / "a.txt") << c.name << "\n";
        repo->git({"-C", writer_dir, "commit", "-qam", c.name});
        input.source_sha = std::string(trim(repo->git({"-C", writer_dir, "rev-parse", "HEAD"})));
        adapter->during_spawn = c.during_spawn;
        // Counted per case, while the prompts are never cleared, so the check that they are empty
        // covers the earlier cases as well.
        record->shutdowns = 0;
        auto result = review();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
        std::string const id = reviewer_session();
        EXPECT_TRUE(record->prompts.empty());
        // Whatever was spawned is stopped before the gate answers, also a
        // spawn that was still running when the run was cancelled.
        EXPECT_EQ(record->shutdowns.load(), c.shutdowns);
        EXPECT_EQ(column(fmt::format("SELECT status || '/' || error_message FROM orchestration_review_executions WHERE "
                                     "session_id = '{}'",
                                     id)),
                  "failed/" + c.want);
        EXPECT_EQ(marker(id), "private_review/1");
        // A collision must not cost the other owner its handle: the gate stops the reviewer it
        // spawned and leaves the entry it found.
        EXPECT_EQ(state->process_handles.lock()->contains(id), c.other_handle_kept);
        // Removes the foreign handle by hand, since the check below expects none under this id. In
        // the other cases there is nothing to erase.
        state->process_handles.lock()->erase(id);
        expect_nothing_left(id);
    }
}

// The run's cancel and the gate's own teardown meet on the same locks; each
// finishes, and the review ends failed and settled exactly once.
TEST_F(ReviewGateRun, ARunCancelledWhileItsReviewerWorksStopsTheReviewerAndFailsTheReviewOnce) {
    // A silent reviewer keeps the gate waiting for its answer, which is when the cancel has to
    // arrive.
    adapter->script = [](std::string const&) { return std::vector<Json>{}; };
    // The launch policy forces a thread of its own; a deferred call would not start until get()
    // and the loop below would wait for nothing.
    auto gate = std::async(std::launch::async, [this] { return review(); });
    // Cancel once the reviewer has its prompt (on a busy machine the spawn
    // and the dispatch take seconds).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the recorded prompts instead of sleeping for a fixed time, and gives up after 30
    // seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(record->mutex);
            if (!record->prompts.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also on its own thread, so that the cancel and the teardown of the gate can truly overlap
    // and both waits can be bounded.
    auto cancelled = std::async(std::launch::async, [this] {
        return cancel_orchestration_agent_sessions_for_run(pool, *state, sinks.get(), run_id);
    });
    // Readiness is checked before get(), which would otherwise wait without limit if the two
    // blocked each other.
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(gate.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto stopped = cancelled.get();
    EXPECT_TRUE(stopped) << stopped.error();
    auto result = gate.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Orchestration run was cancelled during review"), std::string::npos) << result.error();
    // A single "failed" means one execution that was ended once, although both sides took part in
    // stopping it.
    EXPECT_EQ(execution_status(), "failed");
    std::string const id = reviewer_session();
    EXPECT_EQ(marker(id), "private_review/1");
    EXPECT_GE(record->shutdowns.load(), 1);
    expect_nothing_left(id);
}

// Under the run's duration deadline a send the agent refused before its
// provider had the prompt withdraws the dispatch intent and leaves the run;
// any other send error may have reached the provider and fails the run.
TEST_F(ReviewGateRun, ASendErrorIsClassedByWhetherThePromptCouldHaveReachedTheProvider) {
    // The fake looks at send_error only in the deadline send, so the run is given a duration
    // limit. 3600000 ms is an hour, far more than the test takes; the elapsed deadline is the
    // fake's answer and not a real one.
    exec(fmt::format("UPDATE orchestration_runs SET budget_json = json_set(budget_json, '$.maxDurationMs', 3600000) "
                     "WHERE id = '{}'",
                     run_id));
    adapter->script = [](std::string const& nonce) { return turn(verdict("PASS", nonce)); };
    // Says that the deadline passed before the prompt went out, so the provider cannot have seen
    // it.
    record->send_error = agents::AgentError::effect_deadline_elapsed();
    auto denied = review();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(),
              fmt::format("V2 private review dispatch denied because run {} reached its backend duration deadline", run_id));
    // The 1 stands for a dispatched_at that is null again: the intent to send was withdrawn, and
    // with it any doubt about usage. The run therefore goes on.
    EXPECT_EQ(column("SELECT status || '/' || (dispatched_at IS NULL) FROM orchestration_review_executions"), "failed/1");
    EXPECT_EQ(column(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run_id)), "running");
    expect_nothing_left(reviewer_session());

    // A new commit makes this a gate of its own, separate from the execution that has just failed.
    std::ofstream(fs::path(writer_dir) / "a.txt") << "again\n";
    repo->git({"-C", writer_dir, "commit", "-qam", "again"});
    input.source_sha = std::string(trim(repo->git({"-C", writer_dir, "rev-parse", "HEAD"})));
    // A broken pipe does not tell how much was already written, so the provider may have the
    // prompt and the run is failed.
    record->send_error = agents::AgentError::send_failed("pipe closed");
    auto ambiguous = review();
    ASSERT_FALSE(ambiguous);
    EXPECT_TRUE(ambiguous.error().starts_with("Provider usage attestation unavailable after dispatch: "));
    EXPECT_NE(ambiguous.error().find("private review dispatch returned an ambiguous provider-writer error: "),
              std::string::npos)
        << ambiguous.error();
    EXPECT_EQ(column(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run_id)), "failed");
    expect_nothing_left(reviewer_session());
}

TEST_F(ReviewGateRun, AnUnfinishedEarlierReviewRefusesTheGateAndRollsItsOwnSetupBack) {
    constexpr char kEarlier[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Stands in for an earlier gate on the same commits that reserved its execution and never
    // finished. No reviewer and no managed session are made for it.
    auto earlier = orch::authorize_orchestration_review_execution(
        *db, {run_id, "build", 1, "review", input.source_sha, input.target_sha, "main"}, kEarlier);
    ASSERT_TRUE(earlier && earlier->reserved_execution_id);
    auto result = review();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("review gate has an unfinished execution; recovery must settle it before retry"),
              std::string::npos)
        << result.error();
    EXPECT_TRUE(record->spawns.empty());
    // The status and the count of 1 belong to the earlier execution, which the refused gate must
    // leave as it was.
    EXPECT_EQ(execution_status(), "reserved");
    // The earlier execution never had a session marker, so none at all may remain: the refused
    // gate has taken back its own.
    EXPECT_EQ(column("SELECT count(*) FROM orchestration_managed_sessions"), "0");
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp" / std::string(orch::kReviewSnapshotRootName)));
    EXPECT_EQ(column("SELECT count(*) FROM orchestration_review_executions"), "1");
}

// A reviewer whose process cannot be proven gone keeps everything the review
// owns for recovery: nothing is stored, settled or released.
TEST_F(ReviewGateRun, AReviewerThatSurvivesItsStopKeepsTheReviewReservedForRecovery) {
    // The review itself passes, so the failure comes from the teardown alone.
    adapter->script = [](std::string const& nonce) { return turn(verdict("PASS", nonce)); };
    record->survives_shutdown = true;
    auto result = review();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(
        "Review completed but private teardown failed; additionally failed to settle private review: "))
        << result.error();
    EXPECT_NE(result.error().find("process group 4242 survived KILL"), std::string::npos) << result.error();
    std::string const id = reviewer_session();
    // Storing the result would mark the review as finished while its process may still be running.
    // The execution stays reserved, and the marker's 0 shows that the session is unsettled.
    EXPECT_EQ(execution_status(), "reserved");
    EXPECT_EQ(marker(id), "private_review/0");
    // The binding, the handle and the snapshot stay together, because recovery needs them to find
    // and stop the process before it removes its files.
    EXPECT_TRUE(*sinks->is_active(id));
    EXPECT_TRUE(state->process_handles.lock()->contains(id));
    EXPECT_TRUE(fs::exists(dir_ / "tmp" / std::string(orch::kReviewSnapshotRootName) / id));
}

TEST_F(ReviewGateRun, RefusedRequestsCreateNothing) {
    struct Case {
        std::string name;
        std::function<void(orch::OrchestrationReviewGateInput&)> change;
        std::string want;
    };
    // The durable integers are signed 64-bit, so 1 shifted by 63, which is 9223372036854775808, is
    // one past the largest. The value 5 fits the range but differs from the frozen 3000.
    Case const cases[] = {
        {"zero timeout", [](auto& in) { in.timeout_ms = 0; },
         "Review gate timeout must fit the positive durable integer range"},
        {"timeout past the durable range", [](auto& in) { in.timeout_ms = std::uint64_t{1} << 63; },
         "Review gate timeout must fit the positive durable integer range"},
        {"other timeout", [](auto& in) { in.timeout_ms = 5; },
         fmt::format("Review timeout 5 differs from frozen gate timeout {}", kFrozenTimeoutMs)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that a change made for one case does not carry over into the next.
        auto in = input;
        c.change(in);
        auto result = orch::orchestration_execute_review_gate(CommandContext{shell, pool}, *state, in);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
    // The refusals come before anything is spawned, stored or reserved, so there is nothing to
    // roll back.
    EXPECT_TRUE(record->spawns.empty());
    EXPECT_EQ(column("SELECT count(*) FROM orchestration_review_executions"), "0");
    EXPECT_EQ(column("SELECT count(*) FROM orchestration_managed_sessions"), "0");
}

}  // namespace
}  // namespace ravel::orchestration_sessions
