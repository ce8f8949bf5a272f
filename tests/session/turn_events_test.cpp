/*
 * Feeds normalized agent events into the turn-event code and checks what project context is told.
 * A tool start can yield path events, cancel running checkout captures, and put a verification
 * command into the pending registry. The matching result takes that entry out, reports pass or
 * fail, and may start a capture on the task pool that becomes evidence only if the checkout is
 * still the one the command ran in. The end of a turn drops what the session left open. The
 * workspace epoch ties these steps together: it is stored at the start and compared later.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/claude_code/claude_session_fixture.h"
#include "app_state/app_state.h"
#include "app_state/pending_verifications.h"
#include "project_context/agent_turns.h"
#include "project_context/tools/report.h"
#include "project_context/turn_events.h"
#include "project_context/verification_capture.h"
#include "project_context/verification_command.h"
#include "project_context/verification_evidence.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

namespace pc = project_context;
namespace ev = agents::event;
using namespace std::chrono_literals;

// Project context that keeps every turn event, real capture records, one
// bound descriptor and a settable workspace epoch.
class TurnRecordingContext final : public ProjectContextHook, public pc::SessionRuntime {
public:
    // The same object serves as hook and as runtime, so this pointer is valid only while the
    // context itself lives.
    pc::SessionRuntime* session_runtime() override { return this; }
    bool is_enabled() override { return true; }
    void remember_app_handle(CommandContext const&) override {}
    std::uint32_t automatic_context_budget_chars() override { return 0; }
    std::uint32_t combined_context_budget_chars() override { return 0; }
    std::expected<pc::SessionActivation, pc::ProjectContextError> activate_session(
        std::string const&, std::string const&, std::optional<std::string> const&) override {
        return std::unexpected(pc::ProjectContextError{pc::ErrorClass::Disabled, "not used"});
    }
    bool release_session(std::string const&) override { return false; }
    void clear_verification_evidence(std::string const& session_id) override {
        captures.clear_verification_evidence(session_id);
    }
    pc::CompileResult compile_for_prompt(pc::PromptCompileRequest const&) override {
        return pc::CompileAbstained{"no_coverage"};
    }
    bool bootstrap_was_delivered(std::string const&) override { return false; }
    void mark_bootstrap_delivered(std::string const&) override {}
    void note_citation_turn_event(std::string const&, std::vector<std::string> const&) override {}
    void record_automatic_delivery(std::string const&, std::vector<pc::Citation> const&, std::uint64_t) override {}

    std::optional<pc::ProjectDescriptor> try_session_descriptor(std::string const& session_id) override {
        // Any session but the bound one looks like a session without project context. The
        // forwarding test relies on this with its "unbound" session.
        if (session_id != bound_session) return std::nullopt;
        return descriptor;
    }
    std::optional<pc::WorkspaceEpoch> workspace_change_epoch(std::string const& workspace_key) override {
        if (workspace_key != descriptor.workspace_key) return std::nullopt;
        // fetch_add returns the count before this read, so a limit of 2 lets the reads numbered 0
        // and 1 through at once and delays those from the third on. The default limit is too high
        // to be reached in a test.
        if (epoch_reads.fetch_add(1) >= slow_after_reads) std::this_thread::sleep_for(150ms);
        return epoch;
    }
    bool note_session_turn_event(std::string const& session_id, std::string_view kind,
                                 std::vector<std::string> const& values,
                                 std::optional<std::string> const& value) override {
        // Events can arrive from another thread while a test reads them, as in the Claude session
        // test at the end, so each access to the list holds this mutex.
        std::lock_guard lock(mutex);
        // Builds one line from the session, the kind, the values and, after an equals sign, the
        // optional value: "s write a.rs b.rs" or "s verification cargo test =fail". The expected
        // texts in all tests follow this form.
        std::string line = session_id + " " + std::string(kind);
        for (auto const& v : values) line += " " + v;
        if (value) line += " =" + *value;
        events.push_back(line);
        return true;
    }
    pc::VerificationCaptures* verification_captures() override { return &captures; }

    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        // Reading also empties the list, so each check sees only what was reported since the one
        // before.
        return std::exchange(events, {});
    }

    std::string bound_session = "s";
    pc::ProjectDescriptor descriptor{.project_key = "p", .workspace_key = "w", .workspace_path = "/ws"};
    // The number and whether it can be relied on. Tests change either one between a tool's start
    // and its result to act out a changed or unobservable workspace.
    pc::WorkspaceEpoch epoch{1, true};
    // Atomic because epochs are read by the settlement on the pool as well as by the thread that
    // notes the events.
    std::atomic<int> epoch_reads{0};
    int slow_after_reads = 1 << 30;
    pc::VerificationCaptures captures;
    std::mutex mutex;
    std::vector<std::string> events;
};

agents::NormalizedEvent tool_start(std::string id, std::string tool, Json input, std::string session = "s") {
    return {agents::AgentId::ClaudeCode, std::move(session), ev::ToolUseStart{std::move(id), std::move(tool), std::move(input)}};
}
agents::NormalizedEvent tool_result(std::string id, bool error = false, std::string session = "s") {
    return {agents::AgentId::ClaudeCode, std::move(session), ev::ToolResult{std::move(id), std::nullopt, error}};
}
// Either reason can mark a turn as interrupted, so both are passed separately and may be missing.
agents::NormalizedEvent turn_end(std::optional<std::string> stop, std::optional<std::string> terminal) {
    ev::TurnComplete turn;
    turn.stop_reason = std::move(stop);
    turn.terminal_reason = std::move(terminal);
    return {agents::AgentId::ClaudeCode, "s", turn};
}

struct TurnEvents : ::testing::Test {
    std::shared_ptr<TurnRecordingContext> context = std::make_shared<TurnRecordingContext>();
    // Shares ownership with context: the code under test takes the hook type, while the tests need
    // the recording type to look inside.
    std::shared_ptr<ProjectContextHook> manager = context;
    PendingVerifications pending;
    TaskPool pool{TaskPool::Options{.name = "turn-events"}};

    // A destructor's body runs before the members are destroyed, so the pool is stopped while the
    // context and the pending registry still exist.
    ~TurnEvents() override { pool.shutdown(); }

    // Returns how many turn events were reported. Without a descriptor the event is handled as one
    // from a session whose workspace is not known.
    std::size_t note(agents::NormalizedEvent const& event, bool with_descriptor = true,
                     std::chrono::milliseconds capture_limit = pc::kVerificationCaptureLimit) {
        std::optional<pc::ProjectDescriptor> descriptor;
        if (with_descriptor) descriptor = context->descriptor;
        return pc::note_turn_event_with_scope(manager, pending, event, descriptor, &pool, capture_limit);
    }
};

TEST(PendingVerificationRegistry, KeepsTheNewest256) {
    PendingVerifications pending;
    // Calls c0 to c256 are 257 entries, one more than the registry holds, so the oldest, c0, is
    // pushed out and c1 becomes the front.
    for (int i = 0; i < 257; ++i)
        pending.remember(PendingVerification{.session_id = "s", .tool_call_id = "c" + std::to_string(i)});
    auto entries = pending.entries();
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(entries.front().tool_call_id, "c1");
    EXPECT_FALSE(pending.contains("s", "c0"));

    pending.remember(PendingVerification{.session_id = "s", .tool_call_id = "c5", .command = "newer"});
    // The same session and call id replace the older entry, so the count stays at 256 and nothing
    // else is pushed out.
    EXPECT_EQ(pending.entries().size(), 256u);
    EXPECT_EQ(pending.take("s", "c5")->command, "newer");
    // Taking an entry removes it, so one start can be matched by one result only.
    EXPECT_FALSE(pending.take("s", "c5"));
    pending.remember(PendingVerification{.session_id = "t", .tool_call_id = "c1"});
    // Both sessions hold a call named c1 at this point. Only the one of "s" goes, since entries
    // are told apart by session and call id together.
    pending.forget_session("s");
    EXPECT_EQ(pending.entries().size(), 1u);
    EXPECT_TRUE(pending.contains("t", "c1"));
}

TEST_F(TurnEvents, ToolStartsBecomePathEvents) {
    struct Case {
        agents::NormalizedEvent event;
        std::vector<std::string> expected;
    };
    std::string const content_hash = pc::fingerprint::text_hash("fn main() {}");
    // Paths are trimmed and reported once: " a.rs " and "a.rs" in case 2 give a single a.rs. Case
    // 3 adds the paths from locations, skips the numeric one, and reports a content hash for
    // file_path alone. Only the tools that read, write, edit or present a plan yield events here;
    // Grep and Bash yield none even with a path, and a plan text without any path yields none
    // either.
    Case const cases[] = {
        {tool_start("1", "Read", Json::object()), {}},
        {tool_start("2", "Read", Json{{"path", " a.rs "}, {"file_path", "a.rs"}}), {"s read a.rs"}},
        {tool_start("3", "Write", Json{{"file_path", "a.rs"}, {"locations", Json::array({Json{{"path", "b.rs"}}, Json{{"path", 7}}})},
                                      {"content", "fn main() {}"}}),
         {"s write a.rs b.rs", "s fingerprint a.rs " + content_hash}},
        {tool_start("4", "MultiEdit", Json{{"file_path", "c.rs"}}), {"s edit c.rs"}},
        {tool_start("5", "Grep", Json{{"path", "src"}}), {}},
        {tool_start("6", "ExitPlanMode", Json{{"plan", "1. change `src/lib.rs` and docs/guide.md"}}),
         {"s plan src/lib.rs docs/guide.md"}},
        {tool_start("7", "EnterPlanMode", Json{{"plan", "think first"}}), {}},
        {tool_start("8", "Bash", Json{{"command", "ls"}, {"path", "x"}}), {}},
    };
    for (auto const& c : cases) {
        note(c.event);
        EXPECT_EQ(context->take_events(), c.expected) << std::get<ev::ToolUseStart>(c.event.payload).tool_use_id;
    }
    // Case 8 is a Bash call, but ls is no verification command, so it leaves no entry.
    EXPECT_TRUE(pending.entries().empty());
}

TEST_F(TurnEvents, ToolsThatMayChangeTheCheckoutCancelCaptures) {
    auto& captures = context->captures;
    struct Case {
        char const* tool;
        bool with_descriptor;
        std::size_t left;  // of the captures in "w" and in "other"
    };
    // What counts is the tool's name, as the input is empty in every row. Tools that only read
    // leave both captures alone, while Bash may run anything and is treated like an edit.
    Case const cases[] = {
        {"Read", false, 2},
        {"Grep", false, 2},
        {"mcp__ravelthorn_project_context__ravelthorn_project_context_query", false, 2},
        {"Bash", true, 1},   // only those of the session's workspace
        {"Bash", false, 0},  // without a descriptor, every one
        {"Edit", true, 1},
    };
    for (auto const& c : cases) {
        // Clears what the row before left over, so that each row starts with exactly two captures.
        captures.cancel_all_verification_captures();
        auto here = captures.begin_verification_capture("s", "a", "w");
        auto there = captures.begin_verification_capture("t", "b", "other");
        note(tool_start("x", c.tool, Json::object()), c.with_descriptor);
        EXPECT_EQ(captures.pending_count(), c.left) << c.tool;
        // With one capture left, it has to be the one in the other workspace, not just any
        // survivor.
        if (c.left == 1) EXPECT_TRUE(captures.is_pending(*there));
    }
}

TEST_F(TurnEvents, VerificationCommandsAreTrackedInsideTheWorkspaceOnly) {
    struct Case {
        Json input;
        std::optional<std::string> working_directory;  // none: not tracked
    };
    // The directory is stored relative to the workspace, with "." for its root; a blank cwd means
    // the root as well. "pkg/../.." goes one level down and two up, so it ends outside and is not
    // tracked. "/wsx/core" begins with the same characters as "/ws" but is another directory, so
    // whole path components have to be compared. The input may also sit inside rawInput.
    Case const cases[] = {
        {Json{{"command", "cargo test"}}, "."},
        {Json{{"command", "cargo test"}, {"cwd", "  "}}, "."},
        {Json{{"command", "cargo test"}, {"cwd", "./pkg/."}}, "pkg"},
        {Json{{"command", "cargo test"}, {"cwd", "../other"}}, std::nullopt},
        {Json{{"command", "cargo test"}, {"cwd", "pkg/../.."}}, std::nullopt},
        {Json{{"command", "cargo test"}, {"cwd", "/ws/crates/core"}}, "crates/core"},
        {Json{{"command", "cargo test"}, {"cwd", "/ws"}}, "."},
        {Json{{"command", "cargo test"}, {"cwd", "/wsx/core"}}, std::nullopt},
        {Json{{"rawInput", Json{{"command", "npm test"}, {"cwd", "/ws/web"}}}}, "web"},
        {Json{{"command", "cargo run"}}, std::nullopt},
        {Json{{"command", 42}}, std::nullopt},
    };
    for (auto const& c : cases) {
        pending.forget_session("s");
        note(tool_start("call", "Bash", c.input));
        auto entries = pending.entries();
        if (!c.working_directory) {
            EXPECT_TRUE(entries.empty()) << dump_json(c.input);
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << dump_json(c.input);
        EXPECT_EQ(entries[0].working_directory, *c.working_directory) << dump_json(c.input);
        // The epoch is stored when the command starts, so that the result can later be checked
        // against the state the command began with.
        EXPECT_EQ(entries[0].epoch, 1u);
        EXPECT_EQ(entries[0].workspace_key, "w");
    }
    // Without a descriptor or a call id nothing is remembered; an unreliable epoch is kept as 0.
    pending.forget_session("s");
    note(tool_start("call", "Bash", Json{{"command", "cargo test"}}), false);
    note(tool_start(" ", "Bash", Json{{"command", "cargo test"}}));
    EXPECT_TRUE(pending.entries().empty());
    context->epoch.reliable = false;
    note(tool_start("call", "Bash", Json{{"command", "cargo test"}}));
    ASSERT_EQ(pending.entries().size(), 1u);
    EXPECT_EQ(pending.entries()[0].epoch, 0u);
}

TEST_F(TurnEvents, ResultsAndTurnEnds) {
    // A result nobody waits for gives no turn event and drops that call's evidence.
    auto earlier = context->captures.begin_verification_capture("s", "r0", "w");
    EXPECT_EQ(note(tool_result("r0")), 0u);
    EXPECT_FALSE(context->captures.is_pending(*earlier));

    // An entry seen with an unreliable epoch starts no capture but still reports.
    context->epoch.reliable = false;
    note(tool_start("r1", "Bash", Json{{"command", "pytest -q"}}));
    // Two events were reported: the activity of the call and its verification outcome, which is
    // fail because the result carried the error flag.
    EXPECT_EQ(note(tool_result("r1", true)), 2u);
    EXPECT_EQ(context->take_events(), (std::vector<std::string>{"s activity r1", "s verification pytest (scoped invocation) =fail"}));
    EXPECT_EQ(context->captures.pending_count(), 0u);
    EXPECT_FALSE(pending.contains("s", "r1"));

    struct Case {
        agents::NormalizedEvent event;
        std::vector<std::string> expected;
        bool forgets;
    };
    // The stop reason is matched without regard to case, and a terminal reason of abort overrides
    // a normal end_turn. A failed interrupt leaves the turn running, so nothing may be forgotten.
    // A process exit reports no turn event but still clears the session.
    Case const cases[] = {
        {turn_end("end_turn", std::nullopt), {"s turn_complete"}, true},
        {turn_end("USER_CANCELLED", std::nullopt), {"s turn_interrupted"}, true},
        {turn_end("end_turn", "aborted_streaming"), {"s turn_interrupted"}, true},
        {{agents::AgentId::Codex, "s", ev::InterruptResult{false, "no turn"}}, {}, false},
        {{agents::AgentId::Codex, "s", ev::InterruptResult{true, std::nullopt}}, {"s turn_interrupted"}, true},
        {{agents::AgentId::Codex, "s", ev::ProcessExited{}}, {}, true},
    };
    for (auto const& c : cases) {
        pending.remember(PendingVerification{.session_id = "s", .tool_call_id = "open"});
        // Uses the same call id in another session, so the last check of the loop proves that
        // clearing goes by session.
        pending.remember(PendingVerification{.session_id = "t", .tool_call_id = "open"});
        auto capture = context->captures.begin_verification_capture("s", "open", "w");
        // No descriptor is passed: ending a turn has to clean up even when the workspace is not
        // known.
        note(c.event, false);
        EXPECT_EQ(context->take_events(), c.expected) << agents::event_kind_tag(c.event.kind());
        EXPECT_EQ(pending.contains("s", "open"), !c.forgets);
        EXPECT_EQ(context->captures.is_pending(*capture), !c.forgets);
        EXPECT_TRUE(pending.contains("t", "open"));
    }
}

struct VerificationCaptureFlow : TurnEvents {
    test::TempDir dir;
    std::optional<test::GitRepo> repo;
    std::string head;

    // Captures read the HEAD commit and the working directory from disk, so this needs a real
    // repository with a commit. The descriptor is pointed at it before any event is noted.
    void SetUp() override {
        repo.emplace(dir / "ws");
        repo->write("pkg/lib.rs", "x\n");
        head = repo->commit_all("first");
        context->descriptor.workspace_path = repo->path().string();
        context->descriptor.git_top_level = repo->path().string();
        context->descriptor.is_git_repository = true;
    }

    // Runs a verification command to its result and waits until its capture
    // settled, within a limit a loaded machine meets (the application's is
    // far shorter).
    std::vector<pc::VerificationEvidence> run(std::string const& call, Json input, bool error = false) {
        note(tool_start(call, "Bash", std::move(input)));
        note(tool_result(call, error), true, 10s);
        // Waits longer than the 10 s capture limit, so a capture that runs into its limit has
        // still ended before the evidence is read.
        EXPECT_TRUE(test::eventually([&] { return context->captures.pending_count() == 0; }, 30s));
        return context->captures.evidence_for("s");
    }
};

TEST_F(VerificationCaptureFlow, AResultIsBoundToTheUnchangedCheckout) {
    auto const evidence = run("v", Json{{"command", "cargo test"}, {"cwd", "pkg"}}, true);
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].command.kind, "cargo test");
    EXPECT_FALSE(evidence[0].command.scoped);
    // A failed run is evidence as well; the outcome is recorded along with the checkout it applies
    // to.
    EXPECT_EQ(evidence[0].outcome, pc::VerificationOutcome::Fail);
    EXPECT_EQ(evidence[0].checkout.identity.relative_path, "pkg");
    EXPECT_EQ(evidence[0].checkout.head, head);
    // The same epoch as at the start of the command, which is the condition for recording
    // anything.
    EXPECT_EQ(evidence[0].checkout.workspace_epoch, 1u);
    EXPECT_EQ(context->take_events().back(), "s verification cargo test =fail");
}

TEST_F(VerificationCaptureFlow, ACapturedRunVerifiesOneReportedProof) {
    std::string const call = "t";
    auto const evidence = run(call, Json{{"command", "cargo test"}}, false);
    ASSERT_EQ(evidence.size(), 1u);
    pc::tools::bridge::CapabilityScope const scope{"s", "p", "w", "/ws", "/ws", "claude_code"};
    std::vector<pc::tools::RuntimeProofInput> const proofs = {
        {"cargo test", "failed", "", call},  // the outcome the agent saw differs: no match
        {"cargo test", "passed", "", call},
        {"cargo test", "passed", "", call},  // the same reference again: already used
    };
    auto const classified = pc::tools::classify_proofs(proofs, scope, &context->captures);
    // The first proof claims a failure although the run passed, so it does not match and also does
    // not use up the evidence. The second one takes it, and the third finds it already used. That
    // leaves one verified and two provisional.
    ASSERT_EQ(classified.verified.size(), 1u);
    EXPECT_EQ(classified.verified[0].proof.scope, ".");
    // The agent refers to the run by its tool call id; the verified proof carries a token derived
    // from session and call id instead.
    EXPECT_EQ(classified.verified[0].proof.evidence_ref, pc::durable_evidence_token("s", call));
    EXPECT_EQ(classified.verified[0].checkout->head, head);
    EXPECT_EQ(classified.provisional.size(), 2u);
}

TEST_F(VerificationCaptureFlow, ACheckoutThatCannotBeProvenRecordsNothing) {
    // The working directory went away before the result came.
    note(tool_start("gone", "Bash", Json{{"command", "cargo test"}, {"cwd", "pkg"}}));
    // The directory still existed when the command was accepted, so the entry is pending and the
    // failure can only come from the capture.
    std::filesystem::remove_all(dir / "ws" / "pkg");
    note(tool_result("gone"));
    EXPECT_TRUE(test::eventually([&] { return context->captures.pending_count() == 0; }));
    // The workspace changed while the command ran: no capture starts.
    note(tool_start("moved", "Bash", Json{{"command", "cargo test"}}));
    // The entry was stored with epoch 1, so the result now finds a different number.
    context->epoch.epoch = 2;
    note(tool_result("moved"));
    EXPECT_TRUE(context->captures.evidence_for("s").empty());
    // The outcome is still reported to project context; only the evidence that ties it to a
    // checkout is missing.
    EXPECT_EQ(context->take_events().back(), "s verification cargo test =pass");
}

TEST_F(VerificationCaptureFlow, ASettlementOverTheLimitIsCancelled) {
    // Every epoch read after the one at the result takes 150 ms.
    note(tool_start("slow", "Bash", Json{{"command", "cargo test"}}));
    // One more quick read is allowed for the result itself. If one read has happened so far, the
    // limit becomes 2: the result's read sees 1 and passes, and the next sees 2 and sleeps.
    // Setting this before the start event would shift the count.
    context->slow_after_reads = context->epoch_reads.load() + 1;
    note(tool_result("slow"));
    EXPECT_TRUE(test::eventually([&] { return context->captures.pending_count() == 0; }));
    std::this_thread::sleep_for(200ms);  // the settlement itself ends meanwhile
    // The pending count drops as soon as the capture is cancelled, before the slow work is over.
    // Checking after the pause shows that a late settlement cannot add evidence to a cancelled
    // capture.
    EXPECT_TRUE(context->captures.evidence_for("s").empty());

    // The same settlement within a longer limit is recorded.
    PendingVerification entry{"s", "direct", "cargo test", pc::fingerprint::text_hash("cargo test"), "p", "w", ".", 1};
    auto capture = context->captures.begin_verification_capture("s", "direct", "w");
    ASSERT_TRUE(capture);
    // Skips the events and schedules the settlement directly, so that only the limit differs.
    // Epoch reads are still slow, but 5 s leaves ample room for delays of 150 ms.
    pc::schedule_verification_checkout_capture(pool, manager, *capture, context->descriptor, entry, false, 5s);
    EXPECT_TRUE(test::eventually([&] { return !context->captures.evidence_for("s").empty(); }));
}

TEST_F(VerificationCaptureFlow, ForwardedEventsOfAnAppStateReachTheRegistry) {
    test::FakeShell shell;
    CommandContext app{shell, pool};
    auto state = std::make_shared<AppState>(nullptr);
    state->project_context_manager = context;
    // As forwarding is given just the command context, it reaches this state, and with it the
    // registry and the project context, through the shell.
    shell.states().manage(state);
    pc::forward_project_context_turn_event(app, tool_start("f", "Bash", Json{{"command", "cargo test"}}));
    EXPECT_TRUE(state->pending_verifications.contains("s", "f"));
    pc::forward_project_context_turn_event(app, tool_result("f"));
    EXPECT_FALSE(state->pending_verifications.contains("s", "f"));
    EXPECT_EQ(context->take_events(), (std::vector<std::string>{"s activity f", "s verification cargo test =pass"}));
    pc::forward_project_context_turn_event(app, tool_start("g", "Bash", Json{{"command", "cargo test"}}, "unbound"));
    EXPECT_TRUE(state->pending_verifications.entries().empty());  // no descriptor, nothing tracked
    // Waits until no capture is open before the shell and the state, which are local to this test,
    // are destroyed.
    EXPECT_TRUE(test::eventually([&] { return context->captures.pending_count() == 0; }));
}

// A Claude Code session's verification command, run by the fake CLI, reaches
// project context through the stream router.
struct ClaudeVerificationTurn : agents::claude_code::session_test::ClaudeSessionFixture {};

TEST_F(ClaudeVerificationTurn, TheRoutedToolCallAndResultBecomeVerificationEvents) {
    auto context = std::make_shared<TurnRecordingContext>();
    context->bound_session = session_id;
    context->descriptor.workspace_path = workspace.string();
    context->epoch.reliable = false;  // no checkout capture: only the turn events matter here
    state->project_context_manager = context;
    Json const tool_use{{"type", "assistant"},
                        {"message",
                         {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet"},
                          {"content", Json::array({Json{{"type", "tool_use"}, {"id", "toolu_v"}, {"name", "Bash"},
                                                        {"input", Json{{"command", "cargo test --quiet"}}}}})}}},
                        {"parent_tool_use_id", nullptr},
                        {"session_id", "cli"}};
    // The tool_use_id repeats the id of the tool call above; without that match the result would
    // find no pending entry and report nothing.
    Json const result{{"type", "user"},
                      {"message",
                       {{"role", "user"},
                        {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "toolu_v"},
                                                      {"content", "ok"}, {"is_error", false}}})}}},
                      {"parent_tool_use_id", nullptr},
                      {"session_id", "cli"}};
    // The process hangs after the two messages instead of exiting, because an exit would clear the
    // session's pending entries by itself and the check for an empty registry would prove nothing.
    scenario({Json{{"emit", tool_use}}, Json{{"emit", result}}, Json{{"hang", true}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    // The added flag makes this a scoped invocation in the label, whereas plain "cargo test" in
    // the tests above is reported without that note.
    std::vector<std::string> const want = {session_id + " activity toolu_v",
                                           session_id + " verification cargo test (scoped invocation) =pass"};
    EXPECT_TRUE(test::eventually([&] {
        // Compares under the lock and leaves the list in place. take_events() would empty it on
        // each poll, so the two events could be split between polls and never be seen together.
        std::lock_guard lock(context->mutex);
        return context->events == want;
    }));
    EXPECT_TRUE(state->pending_verifications.entries().empty());
    // shutdown is called on the moved handle, so it must not be used afterwards.
    std::move(**spawned).shutdown();
}

}  // namespace
}  // namespace ravel::session
