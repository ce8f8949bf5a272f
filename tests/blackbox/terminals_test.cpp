// The terminal commands through the headless application: output, input,
// resizing, listing and Stop of a real shell on a pseudo-terminal; its end
// with its session's close and at exit; and, after the application was
// killed, the next start ending what the dead instance left running.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "blackbox/fake_claude_project.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/terminal_output.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Drives real shells through a harness and judges the result from two sides: the JSON each command
// answers, and the operating system's view of the shell's pid. The fixture starts shells that
// report their own pid, and the lifetime tests then poll that pid, because a process may end a
// little after the call that ends it has answered. The probe sends signal 0, which delivers
// nothing; only ESRCH counts as gone, so a process that exists but may not be signalled still
// counts as running.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct TerminalsBlackBox : FakeClaudeProjectTest {
    Harness::Options shell_options() {
        auto o = options();
        o.env["SHELL"] = "/bin/sh";
        return o;
    }
    // A terminal that prints its shell's pid, then waits.
    std::pair<std::string, pid_t> sleeper(Harness& h, std::string const& session, fs::path const& cwd) {
        // The exec replaces the shell with sleep under the same pid, so the number printed by $$
        // stays the one to watch for the terminal's whole life.
        Json created = h.call("create_terminal", {{"sessionId", session},
                                                  {"cwd", cwd.string()},
                                                  {"shell", "sh"},
                                                  {"args", {"-c", "echo pid=$$; exec sleep 300"}}});
        EXPECT_TRUE(created.contains("ok")) << dump_json(created);
        std::string id = created["ok"]["id"];
        EXPECT_TRUE(terminal_output_contains(h, id, "pid="));
        std::string text = terminal_output(h, id);
        // Skips the four characters of "pid=" and lets stol stop at the first non-digit, so
        // "pid=4321" followed by a line end gives 4321.
        return {id, static_cast<pid_t>(std::stol(text.substr(text.find("pid=") + 4)))};
    }
};

TEST_F(TerminalsBlackBox, RunsAShellThroughEveryCommand) {
    Harness h(shell_options());
    fs::path const cwd = repo->path();
    Json created = h.call("create_terminal", {{"sessionId", "s1"}, {"cwd", cwd.string()}});
    ASSERT_TRUE(created.contains("ok")) << dump_json(created);
    std::string const id = created["ok"]["id"];
    // Compares the serialized text, so key order and the default name count as well as the values.
    EXPECT_EQ(dump_json(created["ok"]), R"({"id":")" + id + R"(","session_id":"s1","name":"Terminal"})");
    // An empty name is kept as given, not replaced by the default.
    Json named = h.call("create_terminal", {{"sessionId", "s1"}, {"cwd", cwd.string()}, {"name", ""}, {"shell", "true"}});
    EXPECT_EQ(named["ok"]["name"], "");

    // The terminal may echo the typed line, which holds the unexpanded arithmetic; "hello-42" can
    // only come from the shell having run it.
    EXPECT_TRUE(h.call("send_terminal_input", {{"terminalId", id}, {"data", "echo hello-$((6*7))\n"}})["ok"].is_null());
    EXPECT_TRUE(terminal_output_contains(h, id, "hello-42"));
    EXPECT_TRUE(h.call("resize_terminal", {{"terminalId", id}, {"cols", 100}, {"rows", 40}})["ok"].is_null());
    h.call("send_terminal_input", {{"terminalId", id}, {"data", "stty size\n"}});
    // stty prints rows before columns, the reverse of the argument order above.
    EXPECT_TRUE(terminal_output_contains(h, id, "40 100"));

    Json listed = h.call("list_terminals", {{"sessionId", "s1"}});
    // The second terminal's program, true, exits at once, yet its entry is expected to stay listed
    // until it is closed.
    EXPECT_EQ(listed["ok"].size(), 2u);
    EXPECT_EQ(listed["ok"][0], id);
    EXPECT_EQ(dump_json(h.call("list_terminals", {{"sessionId", "nobody"}})["ok"]), "[]");

    EXPECT_TRUE(h.call("close_terminal", {{"terminalId", id}})["ok"].is_null());
    EXPECT_TRUE(h.call("close_terminal", {{"terminalId", named["ok"]["id"]}})["ok"].is_null());
    EXPECT_EQ(dump_json(h.call("list_terminals", {{"sessionId", "s1"}})["ok"]), "[]");

    std::ofstream(cwd / "plain-file") << "x";
    struct Refusal {
        std::string cmd;
        Json args;
        std::string error;
    } const refusals[] = {
        {"send_terminal_input", {{"terminalId", id}, {"data", "x"}}, "Terminal not found: " + id},
        {"resize_terminal", {{"terminalId", id}, {"cols", 1}, {"rows", 1}}, "Terminal error: Terminal not found: " + id},
        {"create_terminal", {{"sessionId", "s1"}, {"cwd", (cwd / "plain-file").string()}},
         "Terminal error: Working directory does not exist: " + (cwd / "plain-file").string()},
        {"resize_terminal", {{"terminalId", id}, {"cols", 70000}, {"rows", 1}},
         "invalid args `cols` for command `resize_terminal`: invalid value: integer `70000`, expected u16"},
    };
    // An answer without "err" becomes null here, so an unexpected success fails the comparison and
    // names the command.
    for (auto const& r : refusals) EXPECT_EQ(h.call(r.cmd, r.args).value("err", Json()), r.error) << r.cmd;
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(TerminalsBlackBox, NoTerminalOutlivesItsSessionOrTheApplication) {
    Harness h(shell_options());
    Json session = h.call("create_session",
                           {{"projectPath", repo->path().string()}, {"isolation", "worktree"}, {"name", "Term"}});
    ASSERT_TRUE(session.contains("ok")) << dump_json(session);
    std::string const session_id = session["ok"]["id"];
    fs::path const checkout = session["ok"]["worktree_path"].get<std::string>();

    // Three cases: the session's own terminal, another session's terminal working inside the
    // checkout, and another session's terminal outside it. Closing the session must end the first
    // two and spare the third.
    auto [own, own_pid] = sleeper(h, session_id, checkout);
    auto [inside, inside_pid] = sleeper(h, "someone-else", checkout);
    auto [outside, outside_pid] = sleeper(h, "someone-else", repo->path());
    Json closed = h.call("close_session", {{"sessionId", session_id}});
    ASSERT_TRUE(closed.contains("ok")) << dump_json(closed);
    EXPECT_TRUE(eventually([&] { return pid_gone(own_pid); }));
    EXPECT_TRUE(eventually([&] { return pid_gone(inside_pid); }));
    // Checked after both others are gone, so the closing has already taken effect when this one is
    // found running.
    EXPECT_FALSE(pid_gone(outside_pid));
    EXPECT_EQ(dump_json(h.call("list_terminals", {{"sessionId", session_id}})["ok"]), "[]");

    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_TRUE(eventually([&] { return pid_gone(outside_pid); }));
}

TEST_F(TerminalsBlackBox, TheNextStartEndsWhatAKilledInstanceLeftRunning) {
    pid_t orphan = 0;
    {
        Harness h(shell_options());
        orphan = sleeper(h, "s1", repo->path()).second;
        // SIGKILL cannot be caught, so the application gets no chance to end its terminals itself.
        EXPECT_NE(h.signal_and_wait(SIGKILL), 0);
    }
    // Without this, a shell that died along with its owner would let the final check pass with
    // nothing proved about the next start.
    ASSERT_FALSE(pid_gone(orphan));  // the shell outlived its killed owner...
    Harness again(shell_options());
    EXPECT_TRUE(eventually([&] { return pid_gone(orphan); }));  // ...until the next start
    EXPECT_EQ(again.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
