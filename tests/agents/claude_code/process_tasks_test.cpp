/*
 * Checks the work that goes on around a spawned CLI: watching for its exit, cleaning up its
 * process group and approvals, reporting unreadable output, capturing raw stdout, keeping the end
 * of stderr and relaying attested events. The session tests script the fake CLI, spawn it and wait
 * for chat events; ledger checks poll because a registration may settle after the event is seen.
 * The stderr and relay tests instead call the task function on the test's own thread, so its input
 * must be complete, or its output closed, before the call for it to return.
 */
#include "agents/claude_code/process_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>

#include "claude_session_fixture.h"
#include "approval/approval_server_state.h"
#include "core/own_files.h"
#include "orchestration/agent_session_registry.h"
#include "support/file_modes.h"
#include "support/file_strangers.h"
#include "support/strangers.h"
#include "support/warning_capture.h"

namespace ravel::agents::claude_code::session_test {
namespace {

using ProcessTasksTest = ClaudeSessionFixture;

// Tests add the session before spawning so that the exit has a status to act on. An id already in
// the map keeps its old entry, because emplace does not overwrite.
void add_live_session(AppState& state, std::string const& id, SessionStatus status) {
    SessionInfo info;
    info.id = id;
    info.status = status;
    state.sessions.lock()->emplace(id, std::move(info));
}

// Only for ids added before: at() throws on an unknown one.
SessionStatus live_status(AppState& state, std::string const& id) { return state.sessions.lock()->at(id).status; }

TEST_F(ProcessTasksTest, TheExitIsReportedWithCodeAndTheLastTwentyStderrLines) {
    std::vector<Json> steps;
    for (int i = 1; i <= 25; ++i) steps.push_back(Json{{"stderr", fmt::format("line {}", i)}});
    steps.push_back(Json{{"exit", 3}});
    scenario(steps);
    add_live_session(*state, session_id, SessionStatus::Connected);
    // Taken before the spawn, so the measured wait covers the whole life of the CLI and is an
    // upper bound for the reported elapsed_ms.
    auto const started = std::chrono::steady_clock::now();
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(wait_for_chat("process_exited"));
    auto const waited = std::chrono::steady_clock::now() - started;

    Json const event = chat_events("process_exited").at(0);
    EXPECT_EQ(event["session_id"], session_id);
    EXPECT_EQ(event["exit_code"], 3);
    std::string tail;
    for (int i = 6; i <= 25; ++i) tail += fmt::format("{}line {}", i == 6 ? "" : "\n", i);
    EXPECT_EQ(event["stderr_tail"], tail);
    EXPECT_GT(event["elapsed_ms"].get<std::uint64_t>(), 0u);
    EXPECT_LE(std::chrono::milliseconds(event["elapsed_ms"].get<std::uint64_t>()), waited);
    // The exit moves a Connected session to Idle; the next test shows that a Closed one stays
    // Closed.
    EXPECT_EQ(live_status(*state, session_id), SessionStatus::Idle);
    EXPECT_FALSE(handle.value()->is_running());
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));
}

TEST_F(ProcessTasksTest, ASignalGivesNoCodeAndSilenceNoTail) {
    scenario({Json{{"kill_self", "KILL"}}});
    add_live_session(*state, session_id, SessionStatus::Closed);
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(wait_for_chat("process_exited"));
    Json const event = chat_events("process_exited").at(0);
    // A process ended by a signal has no exit code, so the field is null and not a number derived
    // from the signal. Silence on stderr likewise gives null, not an empty string.
    EXPECT_TRUE(event["exit_code"].is_null());
    EXPECT_TRUE(event["stderr_tail"].is_null());
    EXPECT_EQ(live_status(*state, session_id), SessionStatus::Closed);
}

TEST_F(ProcessTasksTest, DroppingTheRecordKillsTheWholeGroup) {
    scenario({Json{{"spawn", "sleep 600"}}, Json{{"hang", true}}});
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    // The group must hold both processes before the drop, or the grandchild check would prove
    // nothing.
    auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("spawned").has_value(); });
    ASSERT_TRUE(run);
    pid_t const pgid = run->start["pgid"];
    pid_t const grandchild = (*run->event("spawned"))["spawned"];
    EXPECT_TRUE(process_alive(grandchild));

    handle->reset();  // no shutdown: the drop safety net acts
    EXPECT_TRUE(group_gone(pgid));
    EXPECT_FALSE(process_alive(grandchild));
    // The monitor still reaps the CLI, settles its registration and reports.
    ASSERT_TRUE(wait_for_chat("process_exited"));
    // The null code shows that the CLI was ended by a signal, as the script itself only hangs.
    EXPECT_TRUE(chat_events("process_exited")[0]["exit_code"].is_null());
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));
}

TEST_F(ProcessTasksTest, AnOrphanedCliIsEndedByTheMonitor) {
    scenario({Json{{"spawn", "sleep 600"}}, Json{{"hang", true}}});
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("spawned").has_value(); });
    ASSERT_TRUE(run);
    pid_t const pgid = run->start["pgid"];

    // Destroyed while an exception unwinds: the safety net stays out of it.
    try {
        // Moving the handle into a local makes its destructor run while the exception is in
        // flight, which is the case where it must leave the group alone.
        auto doomed = std::move(*handle);
        throw std::runtime_error("unwinding");
    } catch (std::runtime_error const&) {
    }
    // Members are still there right after the destructor, so it did not kill them. Nothing else in
    // the test acts before group_gone succeeds, which leaves the monitor as the one that ended the
    // group.
    EXPECT_FALSE(group_members(pgid).empty());
    EXPECT_TRUE(group_gone(pgid));
    ASSERT_TRUE(wait_for_chat("process_exited"));
    EXPECT_TRUE(chat_events("process_exited")[0]["exit_code"].is_null());
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));
}

TEST_F(ProcessTasksTest, TheEndOfTheCliReleasesTheSessionsApprovals) {
    ApprovalServerState& approvals = *state->approval_state;
    for (bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "shutdown" : "exit");
        session_id = uuid_v4();
        // The fake waits for a user message before it exits, which keeps the CLI alive while the
        // approvals are registered. An immediate exit could release the session's approvals before
        // there were any.
        scenario({Json{{"expect", "user"}}, Json{{"exit", 0}}});
        auto handle = spawn(config());
        ASSERT_TRUE(handle) << handle.error().message();
        auto waiting = approvals.register_pending("req-" + session_id, session_id);
        approvals.record_shown(session_id, "Bash");
        // The second session uses the same tool name, so a cleanup that matched on the tool and
        // not on the session would be caught.
        auto other = approvals.register_pending("req-other", "another-session");
        approvals.record_shown("another-session", "Bash");

        if (by_shutdown) {
            std::move(**handle).shutdown();
        } else {
            ASSERT_TRUE(handle.value()->send_user_message("bye"));
            ASSERT_TRUE(wait_for_chat("process_exited"));
        }
        // These checks do not poll: the approvals must already be released when shutdown returns
        // or when process_exited is seen.
        EXPECT_TRUE(waiting->is_closed());
        EXPECT_TRUE(approvals.pending_for_session(session_id).empty());
        EXPECT_FALSE(approvals.was_shown(session_id, "Bash"));
        // Other sessions keep theirs.
        EXPECT_FALSE(other->is_closed());
        EXPECT_TRUE(approvals.was_shown("another-session", "Bash"));
        // The other session's entries have the same names in both passes, so they are removed here
        // to give the second pass a fresh start.
        approvals.remove_pending("req-other");
        approvals.clear_shown("another-session");
    }
}

TEST_F(ProcessTasksTest, UnreadableOutputIsReportedOnce) {
    std::vector<Json> steps;
    for (int i = 0; i < 8; ++i) steps.push_back(Json{{"emit_raw", "this is not json"}});
    steps.push_back(Json{{"hang", true}});
    scenario(steps);
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(wait_for_chat("process_error"));
    // Eight bad lines could bring further reports after the first, so the test waits before it
    // counts.
    std::this_thread::sleep_for(300ms);
    auto errors = chat_events("process_error");
    ASSERT_EQ(errors.size(), 1u);
    // Only the text up to the bracket is compared, which leaves the details inside it free to
    // change.
    EXPECT_TRUE(errors[0]["error"].get<std::string>().starts_with(
        "The Claude Code CLI is producing output we cannot parse ("));
    std::move(*handle.value()).shutdown();
}

TEST_F(ProcessTasksTest, RawStdoutIsCapturedOnlyWhenAskedExactly) {
    fs::path const capture = dir / "home" / ".ravelthorn" / ("raw-stream-" + session_id + ".jsonl");
    // The order matters: "true" must leave no file, and that could not be seen once the "1" pass
    // had created it.
    for (std::string flag : {"true", "1"}) {
        env.set("RAVELTHORN_RAW_STREAM_LOG", flag);
        scenario({Json{{"emit_init", Json::object()}}, Json{{"hang", true}}});
        auto handle = spawn(config());
        ASSERT_TRUE(handle) << handle.error().message();
        // Chat events add up over both passes, so the second pass has to wait for a second
        // session_init and not be satisfied by the first.
        ASSERT_TRUE(wait_for_chat("session_init", flag == "1" ? 2 : 1));
        std::move(*handle.value()).shutdown();
        handle->reset();
        EXPECT_EQ(fs::exists(capture), flag == "1") << flag;
    }
    // Appended across runs, private to the user.
    std::string const text = test::read_text(capture);
    EXPECT_NE(text.find("\"subtype\":\"init\""), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(capture.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The capture where it may wait at a pipe no one reads: a call with a
// deadline, after which a reader that opens the pipe and goes lets it end.
std::optional<UniqueFd> open_capture_within_deadline(fs::path const& at, std::string const& session_id) {
    // The lambda holds session_id by reference, which is fine because this function does not
    // return before get() has the result.
    auto opening = std::async(std::launch::async, [&] { return maybe_open_raw_stream_log(session_id); });
    // Returning early on a timeout would not help, since the future from std::async waits for its
    // thread when destroyed. Opening the pipe for reading, without blocking, releases an open for
    // writing that waits for a reader; get() can then finish and the failure is reported instead
    // of a hang.
    if (opening.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "waited at " << at;
        UniqueFd reader(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return opening.get();
}

// The capture is one of the application's own files: a stranger at its
// name (a link, dangling or not, a pipe, a folder, another user's file) is
// moved aside whole and named, a new capture made the user's alone, and
// nothing the stranger names is written or changed. A second name of a file
// is taken into a capture of its own first, named, the file outside as it
// was.
TEST_F(ProcessTasksTest, TheCaptureIsWrittenOnlyToAFileOfTheApplicationsOwn) {
    env.set("RAVELTHORN_RAW_STREAM_LOG", "1");
    fs::path const folder = dir / "home" / ".ravelthorn";
    fs::path const capture = folder / ("raw-stream-" + session_id + ".jsonl");
    fs::path const outside = dir / "outside" / "users.jsonl";
    for (auto const& c : test::every_file_stranger()) {
        SCOPED_TRACE(c.name);
        // Both folders are rebuilt for each case, so that entries moved aside earlier are not
        // counted again below.
        fs::remove_all(folder);
        fs::remove_all(outside.parent_path());
        fs::create_directories(folder);
        fs::create_directories(outside.parent_path());
        test::write_text(outside, test::kStrangersText);
        ::chmod(outside.c_str(), 0644);
        // A stranger that cannot be planted in this environment is skipped, not failed.
        if (!c.plant(capture, outside)) continue;
        struct stat planted {};
        // lstat records the entry itself and not what a link points to, so the entry found aside
        // can be compared with the one planted.
        ASSERT_EQ(::lstat(capture.c_str(), &planted), 0);
        test::WarningCapture warnings;
        auto fd = open_capture_within_deadline(capture, session_id);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd->get(), "{}\n", 3), 3);
        bool const second_name = test::is_second_name(c);
        // A second name keeps its content: the capture holds the stranger's text followed by
        // "{}\n". In the other cases the capture starts empty and holds "{}\n" alone.
        EXPECT_EQ(test::read_text(capture), std::string(second_name ? test::kStrangersText : "") + "{}\n");
        EXPECT_EQ(test::mode_of(capture), 0600u);
        auto const aside = test::moved_aside_from(capture);
        if (second_name) {
            // With a second name nothing is moved aside. The outside file keeping its text and
            // mode 0644, while the capture is 0600, shows that the two no longer share one file.
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(test::read_text(outside), test::kStrangersText);
            EXPECT_EQ(test::mode_of(outside), 0644u);
            EXPECT_NE(warnings.text().find("[raw-stream-log] The capture file \"" + capture.string() + "\" " +
                                           std::string(kTakenIntoOwnCopy)),
                      std::string::npos)
                << warnings.text();
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(test::is_planted_entry(planted, aside[0]));
        EXPECT_EQ(test::read_text(outside), test::kStrangersText);
        EXPECT_EQ(test::mode_of(outside), 0644u);
        EXPECT_TRUE(test::nothing_made_outside(outside));
        EXPECT_NE(warnings.text().find(std::string(c.why) + "; it was moved aside to \"" + aside[0].string()),
                  std::string::npos)
            << warnings.text();
    }
}

// A capture folder that is a link is refused as its read refuses it, and
// one exchanged again and again with a link to a folder of the user's while
// sessions start leads no capture there.
TEST_F(ProcessTasksTest, TheCaptureFolderIsNeverReachedThroughALink) {
    env.set("RAVELTHORN_RAW_STREAM_LOG", "1");
    fs::path const folder = dir / "home" / ".ravelthorn";
    test::UsersFolder const users(dir / "users");
    users.link_at(folder);
    {
        test::WarningCapture warnings;
        EXPECT_FALSE(maybe_open_raw_stream_log(session_id));
        EXPECT_NE(warnings.text().find("[raw-stream-log] cannot create dir: " + folder.string() + " is a symbolic link"),
                  std::string::npos)
            << warnings.text();
    }
    EXPECT_TRUE(users.untouched());

    // Removing the path takes away the link itself and not the folder it points to, so a real
    // folder can take its place.
    fs::remove(folder);
    fs::create_directories(folder);
    {
        // The inner block stops the swapper before the user's folder is checked.
        test::FolderSwapper const swapper(folder, users.path());
        // Thirty starts with new ids give the swaps many moments to strike. A start may be refused
        // when it meets the link, so a missing descriptor is accepted; what counts is that nothing
        // lands in the user's folder.
        for (int start = 0; start < 30; ++start)
            if (auto fd = maybe_open_raw_stream_log(uuid_v4())) (void)::write(fd->get(), "{}\n", 3);
    }
    EXPECT_TRUE(users.untouched());
}

TEST(StderrReader, KeepsTheLastTwentyLinesWithoutTerminators) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    for (int i = 1; i <= 24; ++i) text += fmt::format("l{}\r\n", i);
    text += "last without a line feed";
    // The text is small enough for the pipe's buffer, so it can be written whole before a reader
    // exists. The write end is then closed, without which the reader would never meet the end of
    // its input.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    auto tail = std::make_shared<StderrTail>();
    // The reader takes ownership of the read end and returns at the end of input, so the tail is
    // complete on the next line.
    run_stderr_reader(UniqueFd(fds[0]), "s", tail);
    auto lines = tail->with([](auto const& d) { return std::vector<std::string>(d.begin(), d.end()); });
    // There are 24 numbered lines and a final one without a line feed, 25 in all. Keeping 20 drops
    // l1 to l5 and leaves l6 to l24 at 0 to 18 and the unfinished line at 19, with both "\r" and
    // "\n" removed.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "l6");
    EXPECT_EQ(lines[18], "l24");
    EXPECT_EQ(lines.back(), "last without a line feed");
}

// Orchestration's registry as the relay sees it: records every call.
class RecordingRegistry final : public OrchestrationAgentSessionRegistry {
public:
    // When set, recording an attestation fails with this text, though the call is still listed.
    std::optional<std::string> record_error;
    // The answer given when a rejection is failed; true makes the relay go on to stage the
    // terminal state.
    bool stage_after_fail = false;
    std::vector<std::string> calls;

    std::expected<void, std::string> record_managed_claude_policy_attestation(
        std::string const& session_id, std::optional<std::string> rejection) override {
        // Logged before the error is returned, so a failed attempt shows up in the expected calls
        // as well. No rejection is written as "accepted".
        calls.push_back("record " + session_id + " " + rejection.value_or("accepted"));
        if (record_error) return std::unexpected(*record_error);
        return {};
    }
    std::expected<bool, std::string> fail_managed_claude_policy_rejection(std::string const& session_id,
                                                                          std::string const& reason) override {
        calls.push_back("fail " + session_id + " " + reason);
        return stage_after_fail;
    }
    std::expected<void, std::string> stage_and_terminalize_managed_agent_terminal_for_handoff(
        AppState&, std::string const& session_id) override {
        calls.push_back("stage " + session_id);
        return {};
    }
};

// Without a mode the permissionMode key is left out altogether, not set to null.
RawStreamEvent init_event(std::optional<std::string> mode) {
    stream::System s;
    s.subtype = "init";
    if (mode) s.extra["permissionMode"] = *mode;
    return s;
}

TEST(AttestationRelay, InitEventsAreAttestedAndEveryEventForwarded) {
    std::string const rejected =
        "Managed Claude policy attestation expected system/init permissionMode=dontAsk, received default";
    struct Row {
        std::optional<std::string> mode;
        std::optional<std::string> record_error;
        bool stage;
        bool registry;
        std::vector<std::string> calls;
    };
    // The second row runs the whole path: "default" is recorded as a rejection, failed with the
    // same text, and staged because the registry answered true. In the third the mode is right but
    // recording fails, so the session is failed with a reason built from that error, and the false
    // answer stops it before staging.
    std::vector<Row> const rows = {
        {"dontAsk", std::nullopt, false, true, {"record s accepted"}},
        {"default", std::nullopt, true, true, {"record s " + rejected, "fail s " + rejected, "stage s"}},
        {"dontAsk", "Session s is not owned by the orchestrator", false, true,
         {"record s accepted",
          "fail s Could not publish managed Claude policy attestation: Session s is not owned by the orchestrator"}},
        // Until orchestration serves runs there is no registry: never accepted.
        {"dontAsk", std::nullopt, false, false, {}},
    };
    for (auto const& row : rows) {
        test::FakeShell shell;
        TaskPool pool;
        auto state = std::make_shared<AppState>(nullptr);
        auto registry = std::make_shared<RecordingRegistry>();
        registry->record_error = row.record_error;
        registry->stage_after_fail = row.stage;
        if (row.registry) state->orchestration_agent_sessions = registry;
        shell.states().manage(state);

        auto from_parser = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
        auto to_router = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
        // The init event sits between two others to show that only it is attested. All three are
        // queued and the channel closed first, so the relay can drain it and return on this
        // thread.
        ASSERT_TRUE(from_parser->send(RawStreamEvent(stream::MessageStart{})));
        ASSERT_TRUE(from_parser->send(init_event(row.mode)));
        ASSERT_TRUE(from_parser->send(RawStreamEvent(stream::MessageStop{})));
        from_parser->close();
        run_attestation_relay(CommandContext{shell, pool}, "s", from_parser, to_router);

        EXPECT_EQ(registry->calls, row.calls);
        std::vector<std::size_t> kinds;
        while (auto e = to_router->try_recv()) kinds.push_back(e->index());
        // These are the variant positions of MessageStart, System and MessageStop. The same list
        // is expected in every row, so even a rejected init event is passed on, and in its place.
        EXPECT_EQ(kinds, (std::vector<std::size_t>{6, 0, 8}));
        // The relay closes its output once its input has ended, which tells the router that no
        // more events will come.
        EXPECT_TRUE(to_router->is_closed());
    }
}

TEST(AttestationRelay, AGoneRouterStopsTheParser) {
    test::FakeShell shell;
    TaskPool pool;
    auto from_parser = std::make_shared<StreamEventChannel>(4);
    auto to_router = std::make_shared<StreamEventChannel>(4);
    // The router's end is closed first while the parser's stays open, so the relay has to notice
    // the refused send. If it merely waited for the next event, this call would not return.
    to_router->close();
    ASSERT_TRUE(from_parser->send(RawStreamEvent(stream::MessageStop{})));
    run_attestation_relay(CommandContext{shell, pool}, "s", from_parser, to_router);
    // Closing the parser's channel passes the stop upstream, so a parser does not go on filling a
    // channel that no one reads.
    EXPECT_TRUE(from_parser->is_closed());
}

}  // namespace
}  // namespace ravel::agents::claude_code::session_test
