#include "terminal/terminal_pool.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/ledger_registrar.h"
#include "core/text.h"
#include "runtime/task_pool.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/ledger_records.h"
#include "support/switchable_ledger.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "terminal/repository_layout.h"

// Terminals on real pseudo-terminals, with /bin/sh as the shell and a ledger
// in the test's own data directory.

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

// Gone, or a zombie this process (a subreaper) collects now.
bool process_gone(pid_t pid) {
    int status;
    (void)::waitpid(pid, &status, WNOHANG);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A paste of many lines, as a terminal's line discipline keeps them all.
std::string big_paste(char c) {
    std::string line(99, c);
    line.push_back('\n');
    std::string paste;
    while (paste.size() < (1u << 20)) paste += line;
    return paste;
}

class Terminals : public ::testing::Test {
protected:
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphaned background children come back to be reaped
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        if (char const* shell_var = std::getenv("SHELL")) saved_shell = shell_var;
        ::setenv("SHELL", "/bin/sh", 1);
        cwd = fs::canonical(dir.path()) / "work";
        fs::create_directories(cwd);
    }
    void TearDown() override {
        (void)terminals.close_all_terminals();
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        if (saved_shell)
            ::setenv("SHELL", saved_shell->c_str(), 1);
        else
            ::unsetenv("SHELL");
    }

    std::string create(std::string const& session, std::optional<std::string> program = std::nullopt,
                       std::optional<std::vector<std::string>> args = std::nullopt,
                       std::optional<fs::path> where = std::nullopt) {
        auto id = terminals.create_terminal(shell, session, (where ? *where : cwd).string(), program, args);
        EXPECT_TRUE(id) << id.error().message();
        return id ? *id : std::string();
    }
    std::string output(std::string const& id) {
        std::string text;
        for (auto const& e : shell.events("terminal-output-" + id)) text += e.payload.get<std::string>();
        return text;
    }
    bool output_contains(std::string const& id, std::string const& needle) {
        return eventually([&] { return output(id).find(needle) != std::string::npos; });
    }
    std::vector<Json> ledger_records() { return test::ledger_records(dir / "data"); }

    test::TempDir dir;
    std::optional<std::string> saved_shell;
    fs::path cwd;
    TaskPool pool{TaskPool::Options{.name = "terminal-test"}};
    test::FakeShell shell;
    std::shared_ptr<test::SwitchableLedger> ledger = std::make_shared<test::SwitchableLedger>();
    TerminalPool terminals{pool, ledger};
};

TEST_F(Terminals, RunsAProgramThroughTheLoginShellOnItsOwnTerminal) {
    std::string const id = create("s1", "sh", std::vector<std::string>{"-c", "printf '%s|' \"$TERM\" \"$0\"; tty; sleep 30"});
    ASSERT_TRUE(output_contains(id, "/dev/pts/")) << output(id);
    EXPECT_TRUE(output(id).starts_with("xterm-256color|sh|")) << output(id);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(terminals.list_for_session("s1"), std::vector<std::string>{id});
    EXPECT_EQ(terminals.terminal_cwd(id), cwd.string());

    auto records = ledger_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "integrated_terminal_group");
    EXPECT_EQ(records[0]["sessionId"], "s1");
    EXPECT_EQ(records[0]["workspacePath"], cwd.string());
    pid_t const pid = static_cast<pid_t>(*terminals.terminal_pid(id));
    EXPECT_EQ(::getsid(pid), pid);  // it leads a session (and its group)

    ASSERT_TRUE(terminals.close_terminal(id));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(ledger_records().empty());
    EXPECT_TRUE(terminals.list_for_session("s1").empty());
    EXPECT_EQ(terminals.terminal_cwd(id), std::nullopt);
    EXPECT_TRUE(terminals.close_terminal(id));  // an id no table holds
    EXPECT_TRUE(terminals.close_terminal("never-opened"));
}

TEST_F(Terminals, TakesInputAndResizing) {
    std::string const id = create("s1");
    ASSERT_TRUE(terminals.send_input(id, "stty size\n"));
    ASSERT_TRUE(output_contains(id, "24 80"));
    ASSERT_TRUE(terminals.resize(id, 40, 100));
    ASSERT_TRUE(terminals.send_input(id, "stty size\n"));
    ASSERT_TRUE(output_contains(id, "40 100"));
    EXPECT_TRUE(terminals.send_input(id, ""));

    EXPECT_EQ(terminals.send_input("nope", "x").error().message(), "Terminal error: Terminal not found: nope");
    EXPECT_EQ(terminals.resize("nope", 1, 1).error().message(), "Terminal error: Terminal not found: nope");
}

TEST_F(Terminals, RefusesWhatItCannotOpen) {
    std::ofstream(cwd / "file") << "x";
    for (std::string const& where : {(cwd / "file").string(), (cwd / "missing").string()}) {
        auto refused = terminals.create_terminal(shell, "s1", where, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Terminal error: Working directory does not exist: " + where);
    }
    EXPECT_TRUE(terminals.list_for_session("s1").empty());

    std::vector<std::string> six;
    for (int i = 0; i < 6; ++i) six.push_back(create("s1", "sleep", std::vector<std::string>{"60"}));
    auto seventh = terminals.create_terminal(shell, "s1", cwd.string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(seventh);
    EXPECT_EQ(seventh.error().message(), "Terminal error: Maximum 6 terminals per session");
    EXPECT_TRUE(create("s2", "sleep", std::vector<std::string>{"60"}).size() == 36u);  // another session may

    // Created through a link, a terminal runs in (and records) the directory
    // that was checked.
    fs::create_directory_symlink(cwd, dir / "link");
    std::string const linked = create("s3", "sleep", std::vector<std::string>{"60"}, dir / "link");
    EXPECT_EQ(terminals.terminal_cwd(linked), cwd.string());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*terminals.terminal_pid(linked)) + "/cwd"), cwd);
    ASSERT_TRUE(terminals.close_all_for_session("s1"));
    EXPECT_TRUE(terminals.list_for_session("s1").empty());
}

TEST_F(Terminals, AProgramThatNeverReadsHoldsOnlyItsOwnInput) {
    std::string const stuck = create("s1", "sleep", std::vector<std::string>{"60"});
    std::string const other = create("s1");
    auto const started = std::chrono::steady_clock::now();
    std::optional<Result<void>> paste;
    std::thread writer([&] { paste = terminals.send_input(stuck, big_paste('x')); });
    std::this_thread::sleep_for(300ms);
    // Meanwhile the pool serves everything else.
    ASSERT_TRUE(terminals.send_input(other, "echo still-here\n"));
    EXPECT_TRUE(output_contains(other, "still-here"));
    EXPECT_TRUE(terminals.resize(stuck, 30, 90));
    writer.join();
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(paste && !*paste);
    EXPECT_EQ(paste->error().message(),
              "Terminal error: Write failed: the terminal did not take the input within 5 seconds");
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 8s);

    // And a Stop of the stuck terminal works while a paste waits on it.
    std::thread again([&] { paste = terminals.send_input(stuck, big_paste('y')); });
    std::this_thread::sleep_for(200ms);
    auto const stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminals.close_terminal(stuck));
    again.join();
    EXPECT_EQ(paste->error().message(), "Terminal error: Write failed: the terminal was closed");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
}

TEST_F(Terminals, AStopKillsAShellThatIgnoresTermAndRefusesASecondStopMeanwhile) {
    std::string const id = create("s1", "sh", std::vector<std::string>{"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
    ASSERT_TRUE(output_contains(id, "ready"));
    pid_t const pid = static_cast<pid_t>(*terminals.terminal_pid(id));
    std::optional<Result<void>> first;
    std::thread stopping([&] { first = terminals.close_terminal(id); });
    ASSERT_TRUE(eventually([&] { return !terminals.terminal_pid(id).has_value(); }));
    auto second = terminals.close_terminal(id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Terminal error: Terminal shutdown is still in progress; retry Stop: " + id);
    stopping.join();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(ledger_records().empty());
}

TEST_F(Terminals, ADevServerTerminalAnnouncesItsUrlAndItsEnd) {
    std::string const session = "devserver-0a1b2c3d";
    std::string const id = create(session, "sh",
                                  std::vector<std::string>{"-c", "echo 'Local: http://localhost:5173/'; "
                                                                 "echo 'Local: http://localhost:5173/'; "
                                                                 "echo 'Port 3000 is in use'; sleep 60"});
    ASSERT_TRUE(shell.wait_for_events("dev-server-detected", 1));
    std::this_thread::sleep_for(200ms);
    auto detected = shell.events("dev-server-detected");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(dump_json(detected[0].payload),
              R"({"terminalId":")" + id + R"(","sessionId":")" + session + R"(","port":5173,"url":"http://localhost:5173"})");
    EXPECT_EQ(ledger_records()[0]["kind"], "dev_server_group");

    ASSERT_TRUE(terminals.close_terminal(id));
    std::this_thread::sleep_for(100ms);
    auto closed = shell.events("dev-server-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(dump_json(closed[0].payload),
              R"({"terminalId":")" + id + R"(","sessionId":")" + session + R"(","reason":"shutdown_requested"})");

    // A dev server that ends by itself announces its end from the reader,
    // and its later close announces nothing.
    std::string const done = create(session, "true");
    ASSERT_TRUE(eventually([&] { return shell.events("dev-server-closed").size() == 2; }));
    EXPECT_EQ(shell.events("dev-server-closed")[1].payload["reason"], "pty_eof");
    ASSERT_TRUE(terminals.close_terminal(done));
    EXPECT_EQ(shell.events("dev-server-closed").size(), 2u);

    // Output of other sessions' terminals is never scanned.
    std::string const plain = create("devserver", "echo", std::vector<std::string>{"Local: http://localhost:5174/"});
    ASSERT_TRUE(output_contains(plain, "5174"));
    EXPECT_EQ(shell.events("dev-server-detected").size(), 1u);
}

TEST_F(Terminals, ABackgroundChildKeepsTheGroupOwnedUntilStop) {
    std::string const id = create("devserver-00000000", "sh",
                                  std::vector<std::string>{"-c", "trap '' HUP; sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(eventually([&] { return output(id).find('\n') != std::string::npos; }));
    pid_t const background = static_cast<pid_t>(std::stol(std::string(trim(output(id)))));
    // The shell is gone, its group is not: the record stays, nothing is announced.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(process_gone(background));
    EXPECT_EQ(ledger_records().size(), 1u);
    EXPECT_TRUE(shell.events("dev-server-closed").empty());
    EXPECT_EQ(terminals.list_for_session("devserver-00000000"), std::vector<std::string>{id});

    ASSERT_TRUE(terminals.close_terminal(id));
    EXPECT_TRUE(eventually([&] { return process_gone(background); }));
    EXPECT_TRUE(ledger_records().empty());
    EXPECT_EQ(shell.events("dev-server-closed").size(), 1u);
}

TEST_F(Terminals, TheFirstStopAfterTheShellEndedEndsAMemberThatIgnoresTerm) {
    // Only the Stop's KILL ends the member, just before the release looks at
    // the group: the release must give it the moment its exit takes (the
    // member holds 64 MB, which the kernel frees as it exits).
    std::string const id = create("s1", "sh",
                                  std::vector<std::string>{"-c", "trap '' TERM HUP; "
                                                                 "perl -e '$x = chr(97) x 64000000; sleep 300' "
                                                                 "</dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(eventually([&] { return output(id).find('\n') != std::string::npos; }));
    pid_t const member = static_cast<pid_t>(std::stol(std::string(trim(output(id)))));
    pid_t const leader = static_cast<pid_t>(*terminals.terminal_pid(id));
    // The reader reaps the shell (a reap here would take that from it) and
    // keeps the group's record, as a member still runs.
    ASSERT_TRUE(eventually([&] { return ledger->exit_settlements.load() == 1; }));
    EXPECT_TRUE(::kill(leader, 0) != 0 && errno == ESRCH);
    EXPECT_FALSE(process_gone(member));
    EXPECT_EQ(ledger_records().size(), 1u);

    auto stopped = terminals.close_terminal(id);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(process_gone(member));
    EXPECT_TRUE(ledger_records().empty());
    EXPECT_TRUE(terminals.list_for_session("s1").empty());
}

TEST_F(Terminals, AStopWhileTheReaderSettlesTheShellsExitWaitsForIt) {
    // The reader holds the record's claim while the Stop arrives: the Stop
    // waits for that settlement instead of blaming another instance. A dev
    // server's terminal, as its Stop takes the same path.
    ledger->hold_next_settlement = true;
    std::string const session = "devserver-1a2b3c4d";
    std::string const id = create(session, "true");
    ASSERT_TRUE(eventually([&] { return ledger->held_settlements.load() == 1; }));

    auto stopped = terminals.close_terminal(id);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(ledger_records().empty());
    EXPECT_TRUE(terminals.list_for_session(session).empty());
    EXPECT_EQ(shell.events("dev-server-closed").size(), 1u);
}

TEST_F(Terminals, AnUnprovenStopKeepsTheTerminalForARetry) {
    std::string const a = create("s1", "sleep", std::vector<std::string>{"60"});
    std::string const b = create("s1", "sleep", std::vector<std::string>{"60"});
    ledger->releases_fail = true;
    auto retained = terminals.close_terminal_ids({a, b});
    ASSERT_FALSE(retained);
    std::string const reason = "Terminal error: Terminal shutdown could not yet be confirmed; retry Stop: group Some(";
    std::string const text = retained.error().message();
    EXPECT_TRUE(text.starts_with("Terminal error: 2 terminal shutdown(s) remain unresolved: " + a + ": " + reason))
        << text;
    EXPECT_NE(text.find("; " + b + ": " + reason), std::string::npos) << text;
    EXPECT_NE(text.find("release remained StillRunning (reader reaped: true)"), std::string::npos) << text;
    EXPECT_EQ(terminals.list_for_session("s1").size(), 2u);
    EXPECT_EQ(terminals.send_input(a, "x").error().message(),
              "Terminal error: Terminal shutdown is pending and accepts no input: " + a);

    ledger->releases_fail = false;
    ASSERT_TRUE(terminals.close_all_terminals());
    EXPECT_TRUE(terminals.list_for_session("s1").empty());
    EXPECT_TRUE(ledger_records().empty());
}

TEST_F(Terminals, ACreationWaitingOnAShutdownIsRefusedAfterIt) {
    std::optional<Result<std::string>> waiting;
    std::thread creating;
    {
        SessionTerminalShutdown shutdown = terminals.begin_session_shutdown("s1");
        creating = std::thread([&] {
            waiting = terminals.create_terminal(shell, "s1", cwd.string(), std::string("true"), std::nullopt);
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(waiting.has_value());
        ASSERT_TRUE(terminals.close_all_during_shutdown(shutdown));
        // Dropping the record lowers the gate; the creation then sees its
        // generation moved on.
    }
    creating.join();
    ASSERT_TRUE(waiting && !*waiting);
    EXPECT_EQ(waiting->error().message(),
              "Terminal error: Terminal creation was rejected because session shutdown is in progress: s1");
    // After the shutdown the session can have terminals again.
    EXPECT_EQ(create("s1", "true").size(), 36u);

    SessionTerminalShutdown foreign("s2", std::make_shared<SessionTerminalGate>(), {});
    EXPECT_EQ(terminals.close_all_during_shutdown(foreign).error().message(),
              "Terminal error: Terminal shutdown guard is not active for session: s2");
}

TEST_F(Terminals, RefusesRepositoryWritesWhileATerminalCanWrite) {
    test::make_repository_layout(cwd);
    std::string const in_sub = create("s2", "sleep", std::vector<std::string>{"60"}, cwd / "repo" / "sub");
    std::string const in_linked = create("s3", "sleep", std::vector<std::string>{"60"}, cwd / "linked");
    std::string const unrelated = create("s4", "sleep", std::vector<std::string>{"60"}, cwd / "repository");
    std::string const own = create("s1", "sleep", std::vector<std::string>{"60"}, cwd / "repository");

    auto refused = terminals.reject_repository_writers("s1", {(cwd / "repo").string(), "  "});
    ASSERT_FALSE(refused);
    std::vector<std::pair<std::string, std::string>> writers = {
        {in_sub, (cwd / "repo" / "sub").string()}, {in_linked, (cwd / "linked").string()}, {own, (cwd / "repository").string()}};
    std::sort(writers.begin(), writers.end());
    std::vector<std::string> entries;
    for (auto const& [id, where] : writers) entries.push_back(id + " (" + where + ")");
    EXPECT_EQ(refused.error(), "Cannot start supervised integration while a terminal can still write this repository: " +
                                   join(entries, ", ") + ". Stop the terminal, wait for confirmed shutdown, and retry.");
    EXPECT_EQ(refused.error().find(unrelated), std::string::npos);

    // Blank repository paths leave only the session's own terminals.
    EXPECT_EQ(terminals.reject_repository_writers("s1", {" "}).error().find(in_sub), std::string::npos);
    EXPECT_TRUE(terminals.reject_repository_writers("s9", {}));

    // A checkout's close takes the session's terminals and any working in it.
    ASSERT_TRUE(terminals.close_all_for_session_and_worktree("s1", cwd / "linked"));
    EXPECT_TRUE(terminals.list_for_session("s1").empty());
    EXPECT_TRUE(terminals.list_for_session("s3").empty());
    EXPECT_EQ(terminals.list_for_session("s2").size(), 1u);
}

}  // namespace
}  // namespace ravel
