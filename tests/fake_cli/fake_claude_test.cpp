// The fake `claude` does what its scenario says: the sessions of other tests
// rely on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "fake_cli/fake_cli_support.h"
#include "process/subprocess.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One fake session with piped streams.
struct FakeSession {
    explicit FakeSession(Child c) : child(std::move(c)) {}
    // Must stay declared before the readers: members are initialised in declaration order, and
    // both readers take their pipe from child.
    Child child;
    LineReader out{child.stdout_pipe().get()};
    LineReader err{child.stderr_pipe().get()};

    // Reports trouble as a JSON string instead of failing: "<no line>" when nothing came, or the
    // raw text when it is not JSON. Comparisons then show what arrived, and loops can stop on
    // is_object().
    Json next_line(std::chrono::milliseconds limit = 5s) {
        auto line = out.next(limit);
        if (!line) return Json("<no line>");
        auto value = parse_json(*line);
        return value ? *value : Json(*line);
    }
    std::string next_error_line() { return err.next().value_or("<no line>"); }
    // The line feed ends the message for the fake. A failed ASSERT leaves only this helper, not
    // the calling test.
    void send(Json const& line) {
        std::string text = dump_json(line) + "\n";
        ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin() { child.stdin_pipe().reset(); }
    // The outer value is empty when waiting failed, the inner one when the child still runs after
    // 10 seconds. Either way the child is killed and reaped, so a stuck fake shows up as a wrong
    // status instead of a hanging test.
    ExitStatus finish() {
        auto st = child.wait_for(10s);
        if (!st || !*st) {
            child.signal(SIGKILL);
            return child.wait().value();
        }
        return **st;
    }
};

struct FakeClaude : ::testing::Test {
    TempDir dir;
    // Built from dir, so it must be declared after it. Each test records into its own folder, and
    // read_fake_runs() then finds only that test's runs.
    fs::path records = dir / "records";
    ScopedEnv vars;

    void SetUp() override {
        vars.set("FAKE_CLAUDE_RECORD", records.string()).set("FAKE_CLAUDE_FIXTURES", claude_fixtures_dir().string());
    }

    // Writes the same scenario file on each call, so let an earlier session finish before starting
    // another. Extra arguments go after the stream-json ones.
    FakeSession start(std::vector<Json> const& steps, std::vector<std::string> args = {}) {
        write_scenario(dir / "scenario.jsonl", steps);
        vars.set("FAKE_CLAUDE_SCENARIO", (dir / "scenario.jsonl").string());
        SpawnOptions options;
        options.argv = {install_fake_claude(dir / "bin").string(), "--input-format", "stream-json"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.in = Stdio::Pipe;
        return FakeSession{spawn(options).value()};
    }
};

Json user_line(std::string text) {
    return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(text)}}}};
}
// The id sits at the top level here, while the answer carries it inside "response".
Json control_line(std::string id, Json request) {
    return Json{{"type", "control_request"}, {"request_id", std::move(id)}, {"request", std::move(request)}};
}

// Sends lines out of step with the scenario to check that each expect picks its own match from the
// queue, then compares the recorded run with what was sent.
TEST_F(FakeClaude, EmitsExpectsAndAnswers) {
    auto s = start({
        Json{{"emit", {{"type", "system"}, {"session_id", "${session_id}"}}}},
        Json{{"emit_raw", "not json ${pid}"}},
        Json{{"stderr", "warming up"}},
        Json{{"expect", "user"}, {"contains", "second"}},
        Json{{"emit", {{"echo", "${user_text}"}}}},
        Json{{"expect", "user"}},
        Json{{"emit", {{"echo", "${user_text}"}}}},
        Json{{"expect", "control_request"}, {"subtype", "interrupt"}, {"reply", "error"}, {"error", "busy"}},
        Json{{"expect", "control_request"}, {"reply", "never"}},
        Json{{"expect", "control_request"}, {"response", {{"ok", "${request_id}"}}}},
        Json{{"exit", 4}},
    });
    EXPECT_EQ(s.next_line(), (Json{{"type", "system"}, {"session_id", "cli-fake"}}));
    // The raw line is not JSON, so next_line() gives it back as a string. It also shows that
    // ${pid} is the spawned process itself.
    EXPECT_EQ(s.next_line(), Json("not json " + std::to_string(s.child.pid())));
    EXPECT_EQ(s.next_error_line(), "warming up");
    s.send(user_line("first"));
    s.send(user_line("second"));
    EXPECT_EQ(s.next_line(), (Json{{"echo", "second"}}));
    EXPECT_EQ(s.next_line(), (Json{{"echo", "first"}}));  // kept queued for the later expect
    s.send(control_line("req_1", {{"subtype", "interrupt"}}));
    EXPECT_EQ(s.next_line(), Json::parse(R"({"type":"control_response","response":{"subtype":"error",)"
                                         R"("request_id":"req_1","error":"busy"}})"));
    // The second control step has reply "never", so req_2 gets no line and the next output must
    // belong to req_3.
    s.send(control_line("req_2", {{"subtype", "initialize"}}));
    s.send(control_line("req_3", {{"subtype", "set_model"}, {"model", "m"}}));
    EXPECT_EQ(s.next_line(), Json::parse(R"({"type":"control_response","response":{"subtype":"success",)"
                                         R"("request_id":"req_3","response":{"ok":"req_3"}}})"));
    EXPECT_EQ(s.finish().code, 4);

    auto runs = read_fake_runs(records);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].mode(), "session");
    // Two user lines and three control requests; the unanswered one is recorded too.
    EXPECT_EQ(runs[0].stdin_lines.size(), 5u);
    // The child leads its own process group, which signal_group() relies on in the grandchildren
    // test.
    EXPECT_EQ(runs[0].start.value("pgid", 0), static_cast<int>(s.child.pid()));
    EXPECT_EQ(runs[0].event("exit").value()["exit"], 4);
    EXPECT_TRUE(runs[0].event("control_unanswered"));
}

TEST_F(FakeClaude, AnswersControlRequestsAutomatically) {
    auto s = start({Json{{"auto_control", "success"}}, Json{{"expect", "user"}}, Json{{"emit", {{"done", true}}}}},
                   {"--resume", "cli-resumed"});
    // Answered while the scenario is still waiting in its expect step for a user line, so the
    // answer does not depend on how far the steps have got.
    s.send(control_line("req_a", {{"subtype", "initialize"}}));
    Json init = s.next_line();
    EXPECT_EQ(init["response"]["request_id"], "req_a");
    EXPECT_TRUE(init["response"]["response"].contains("commands"));
    s.send(control_line("req_b", {{"subtype", "set_permission_mode"}, {"mode", "plan"}}));
    EXPECT_EQ(s.next_line()["response"]["response"], (Json{{"mode", "plan"}}));
    s.send(user_line("go"));
    EXPECT_EQ(s.next_line(), (Json{{"done", true}}));
    s.close_stdin();
    EXPECT_EQ(s.finish().code, 0);
}

// Nothing is sent on stdin, so the refusal has to come without the first expect ever being met.
TEST_F(FakeClaude, RefusesAnAnswerRuleAfterAnotherStep) {
    // Such a rule would race the requests the reader answers meanwhile.
    auto s = start({Json{{"expect", "user"}}, Json{{"auto_control", "success"}}});
    EXPECT_EQ(s.next_error_line(),
              R"(fake-cli: the step {"auto_control":"success"} configures answers: it must open the scenario)");
    EXPECT_EQ(s.finish().code, 98);
}

TEST_F(FakeClaude, ServesTextTurnsByDefaultAndReplaysFixtures) {
    // Without a scenario the fake serves text turns until stdin ends.
    vars.unset("FAKE_CLAUDE_SCENARIO");
    SpawnOptions options;
    options.argv = {install_fake_claude(dir / "bin").string()};
    options.in = Stdio::Pipe;
    FakeSession s{spawn(options).value()};
    s.send(user_line("hello"));
    EXPECT_EQ(s.next_line()["subtype"], "init");
    Json last = Json::object();
    // Skips the stream events and the whole message, whose number does not matter here, and reads
    // at most 20 lines to find the result.
    for (int i = 0; i < 20 && last.value("type", "") != "result"; ++i) last = s.next_line();
    EXPECT_EQ(last["result"], "Hello from fake.");
    EXPECT_EQ(last["session_id"], "cli-fake");
    s.close_stdin();
    EXPECT_EQ(s.finish().code, 0);

    auto replay = start({Json{{"emit_fixture", "text_turn.jsonl"}, {"session_id", "cli-x"}}, Json{{"exit", 0}}});
    int lines = 0;
    // Ends at the first value that is not an object, which is the "<no line>" string once the fake
    // has exited.
    for (Json line = replay.next_line(); line.is_object(); line = replay.next_line()) {
        ++lines;
        EXPECT_EQ(line["session_id"], "cli-x");
    }
    EXPECT_EQ(lines, 11);
}

TEST_F(FakeClaude, RunsTheHookFromTheSettingsAndBranchesOnItsDecision) {
    fs::path hook = dir / "hook.sh";
    // The hook saves its input beside itself and denies when that input holds DANGER, so the "ls"
    // step takes the allow branch and the other the deny branch.
    write_text(hook,
               "input=$(cat)\n"
               "printf '%s\\n' \"$input\" > \"$(dirname \"$0\")/hook-input.json\"\n"
               "case \"$input\" in *DANGER*) d=deny;; *) d=allow;; esac\n"
               "printf '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"%s\","
               "\"permissionDecisionReason\":\"because\"}}' \"$d\"\n");
    Json settings = {{"hooks",
                      {{"PreToolUse",
                        Json::array({{{"matcher", ".*"},
                                      {"hooks", Json::array({{{"type", "command"},
                                                              {"command", "bash \"" + hook.string() + "\""},
                                                              {"timeout", 10}}})}}})}}}};
    Json branches = {{"allow", Json::array({Json{{"emit", {{"ran", "${h.decision}"}}}}})},
                     {"deny", Json::array({Json{{"emit", {{"blocked", "${h.reason}"}}}}})}};
    auto s = start({Json{{"hook", "PreToolUse"}, {"save_as", "h"}, {"input", {{"tool_input", {{"command", "ls"}}}}},
                         {"if_decision", branches}},
                    Json{{"hook", "PreToolUse"}, {"save_as", "h"}, {"input", {{"tool_input", {{"command", "DANGER"}}}}},
                         {"if_decision", branches}},
                    Json{{"exit", 0}}},
                   {"--settings", dump_json(settings)});
    EXPECT_EQ(s.next_line(), (Json{{"ran", "allow"}}));
    EXPECT_EQ(s.next_line(), (Json{{"blocked", "because"}}));
    EXPECT_EQ(s.finish().code, 0);
    // The script overwrites this file on each run, so it holds the input of the second hook step.
    auto input = parse_json(read_text(dir / "hook-input.json")).value();
    EXPECT_EQ(input["hook_event_name"], "PreToolUse");
    // The steps give only tool_input, so the tool name is filled in by the fake.
    EXPECT_EQ(input["tool_name"], "Bash");
    EXPECT_EQ(input["session_id"], "cli-fake");
    // The run holds two hook events, allow and then deny; the first is the one returned.
    EXPECT_EQ(read_fake_runs(records).at(0).event("hook").value()["decision"], "allow");
}

TEST_F(FakeClaude, SpawnsGrandchildrenInsideAndOutsideItsGroup) {
    // Ignoring TERM comes first so that it is in force before the pids are reported, and the final
    // hang keeps the parent alive for the signals.
    auto s = start({Json{{"ignore_term", true}},
                    Json{{"spawn", "sleep 30"}},
                    Json{{"emit", {{"in_group", "${spawned_pid}"}}}},
                    Json{{"spawn_setsid", "sleep 30"}},
                    Json{{"emit", {{"own_session", "${spawned_pid}"}}}},
                    Json{{"hang", true}}});
    pid_t inside = std::stoi(s.next_line()["in_group"].get<std::string>());
    pid_t outside = std::stoi(s.next_line()["own_session"].get<std::string>());
    EXPECT_EQ(::getpgid(inside), s.child.pid());
    // A process whose session id is its own pid leads that session, so a signal to the fake's
    // group does not reach it.
    EXPECT_EQ(::getsid(outside), outside);
    ::kill(s.child.pid(), SIGTERM);
    EXPECT_FALSE(s.child.wait_for(300ms).value());  // TERM is ignored
    s.child.signal_group(SIGKILL);
    EXPECT_EQ(s.child.wait().value().signal, SIGKILL);
    // The orphaned grandchild still answers signal 0 until it has been reaped by another process,
    // so its end has to be polled for.
    EXPECT_TRUE(eventually([&] { return ::kill(inside, 0) != 0; }, 5s));
    // Signal 0 only tests that the process exists. The group kill missed it, so the test has to
    // end it itself.
    EXPECT_EQ(::kill(outside, 0), 0);
    ::kill(outside, SIGKILL);
}

TEST_F(FakeClaude, KillsItselfAndTimesOutExpects) {
    // SIGKILL cannot be caught, so the status carries a signal and no exit code of the fake's own.
    auto killed = start({Json{{"kill_self", "KILL"}}});
    EXPECT_EQ(killed.finish().signal, SIGKILL);
    // Stdin stays open and silent, so only the 200 ms limit can end the wait; a timed-out expect
    // exits with 97.
    auto waiting = start({Json{{"expect", "user"}, {"timeout_ms", 200}}});
    EXPECT_EQ(waiting.finish().code, 97);
}

TEST_F(FakeClaude, ScenarioFolderGivesEachRunTheNextFile) {
    fs::path folder = dir / "scenarios";
    write_scenario(folder / "1.jsonl", {Json{{"exit", 11}}});
    write_scenario(folder / "2.jsonl", {Json{{"exit", 12}}});
    vars.set("FAKE_CLAUDE_SCENARIO", folder.string());
    SpawnOptions options;
    options.argv = {install_fake_claude(dir / "bin").string()};
    // Each run is waited for before the next starts, so they take 1.jsonl and 2.jsonl in turn. The
    // third finds no file left and exits with 98.
    for (int want : {11, 12, 98}) EXPECT_EQ(spawn(options).value().wait().value().code, want);
}

TEST_F(FakeClaude, ProbesAnswerFromTheEnvironment) {
    auto claude = install_fake_claude(dir / "bin").string();
    auto run = [&](std::vector<std::string> argv) {
        SpawnOptions options;
        options.argv = std::move(argv);
        return run_with_deadline(options, 5s).value();
    };
    EXPECT_EQ(run({claude, "--version"}).stdout_text, "2.1.348 (Claude Code)\n");
    EXPECT_NE(run({claude, "--help"}).stdout_text.find("stream-json"), std::string::npos);
    // Set after the first two probes and named for AUTH only. The line feeds expected below are
    // added by the fake.
    vars.set("FAKE_CLAUDE_AUTH_STDOUT", "{}").set("FAKE_CLAUDE_AUTH_EXIT", "1").set("FAKE_CLAUDE_AUTH_STDERR", "e");
    auto auth = run({claude, "auth", "status", "--json"});
    EXPECT_EQ(auth.stdout_text, "{}\n");
    EXPECT_EQ(auth.stderr_text, "e\n");
    EXPECT_EQ(auth.status.code, 1);
    // The probes ran one after another, so listing them by start time gives the order of the
    // calls.
    std::vector<std::string> modes;
    for (auto const& r : read_fake_runs(records)) modes.push_back(r.mode());
    EXPECT_EQ(modes, (std::vector<std::string>{"version", "help", "auth"}));
}

// Pids wrap (and come back) on a busy machine: the runs are listed by when
// they started, and a run whose pid an earlier run had keeps its own records.
TEST_F(FakeClaude, RunsAreListedByStartEvenWhenPidsWrap) {
    fs::create_directories(records);
    auto record = [&](pid_t pid, std::int64_t started, std::string const& mode, std::string const& input) {
        // Pid and start time together name a run: 300-100 and 300-900 stay separate files although
        // the pid is the same.
        std::string const stem = std::to_string(pid) + "-" + std::to_string(started);
        write_text(records / (stem + ".json"),
                   dump_json(Json{{"mode", mode}, {"pid", pid}, {"started", started}}) + "\n");
        write_text(records / (stem + ".stdin"), input + "\n");
    };
    // Written in neither start order nor pid order. Sorting by pid would put both runs of 300
    // before 32000, giving version, session, help instead of the expected order.
    record(300, 900, "session", "third");
    record(32000, 500, "help", "second");
    record(300, 100, "version", "first");
    std::vector<std::string> seen;
    // Pairing each mode with its input also catches a run that was given the stdin of the other
    // run with its pid.
    for (auto const& r : read_fake_runs(records)) seen.push_back(r.mode() + ":" + r.stdin_lines.at(0));
    EXPECT_EQ(seen, (std::vector<std::string>{"version:first", "help:second", "session:third"}));
}

}  // namespace
}  // namespace ravel::test
