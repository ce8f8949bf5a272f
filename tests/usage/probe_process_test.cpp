/*
 * Runs real child processes, small scripts put in a temporary folder, to check how a probe starts
 * a CLI, talks to it and ends it. A test composes a script body, wraps it with command() and
 * passes it to run_probe or run_wake_probe together with an exchange function that reads the
 * child's output. The checks then look at the answer or error, at the files the script left behind
 * and, through /proc, at whether its helpers are gone.
 */
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/fake_usage_cli.h"
#include "support/temp_dir.h"
#include "usage/probe_process.h"

namespace ravel::usage {
namespace {

namespace cli = test::usage_cli;
using namespace std::chrono_literals;

// An exchange that reads one line and answers it.
std::expected<std::string, std::string> first_line(ProbeIo& io) {
    // The request goes out before the read because the script in the first test reads a request
    // before it answers; the other order would leave both sides waiting.
    io.write("hello\n");
    ProbeLine line = io.read_line();
    if (line.kind == ProbeLine::Kind::Line) return line.text;
    if (line.kind == ProbeLine::Kind::Closed) return std::unexpected(std::string("closed"));
    return std::unexpected("read failed: " + line.text);
}

// An exchange that reads until the output ends, then fails.
std::expected<std::string, std::string> until_closed(ProbeIo& io) {
    // A time-out ends this loop just as a closed stream does, so the error below is the same for
    // both. The time limit test relies on that: the limit message it expects must come from
    // run_probe itself.
    while (io.read_line().kind == ProbeLine::Kind::Line) {
    }
    return std::unexpected(std::string("the CLI ended"));
}

// Running or sleeping: a killed helper whose parent is gone may stay a zombie
// until someone reaps it.
bool alive(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain one. Searching from the end finds the real closing one: in "12 (a) b) Z 1" the
    // letter sits two places after the last ")".
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// A killed process is gone within a moment of its kill.
bool gone_soon(pid_t pid) {
    // Polls up to 200 times with 10 ms between, so about two seconds at the longest, and stops at
    // the first look that finds the process gone.
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

pid_t read_pid(std::filesystem::path const& file) {
    auto text = read_file(file);
    return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

struct ProbeProcessTest : ::testing::Test {
    test::TempDir dir;
    ProbeCommand command(std::string const& body, std::chrono::milliseconds limit = 5s) {
        ProbeCommand c;
        c.program = cli::install(dir / "bin", "cli", body).string();
        // The space in "b c" shows that arguments reach the child whole: the recorded list has it
        // on one line.
        c.args = {"a", "b c"};
        c.unset_env = {"CLAUDECODE"};
        c.set_env = {{"PROBE_MARK", "1"}};
        c.limit = limit;
        return c;
    }
};

TEST_F(ProbeProcessTest, AnAnswerEndsTheChildAndEveryHelperItStarted) {
    ::setenv("CLAUDECODE", "1", 1);
    // CLAUDECODE is set in this process around the run, so the child would inherit it if unset_env
    // had no effect. The script lingers after answering, so its end and that of its helper have to
    // come from the probe.
    auto r = run_probe<std::string>(
        command(cli::helper(dir / "helper.pid") + cli::read_request() + cli::say("answer") + cli::linger()),
        first_line);
    ::unsetenv("CLAUDECODE");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "answer");
    EXPECT_TRUE(gone_soon(read_pid(dir / "helper.pid")));
    EXPECT_EQ(read_file(dir / "bin" / "cli.args").value_or(""), "a\nb c\n");
    std::string env = read_file(dir / "bin" / "cli.env").value_or("");
    EXPECT_NE(env.find("PROBE_MARK=1"), std::string::npos);
    EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
}

TEST_F(ProbeProcessTest, AnExchangeErrorCarriesTheLastFiveLinesOfStandardError) {
    // Of seven lines the first two are dropped and 3 to 7 follow the exchange's error after a
    // colon. Without standard error the colon is left out as well.
    auto r = run_probe<std::string>(command(cli::noise(7)), until_closed);
    EXPECT_EQ(r.error(), "the CLI ended: noise 3\nnoise 4\nnoise 5\nnoise 6\nnoise 7");
    auto quiet = run_probe<std::string>(command("exit 0\n"), until_closed);
    EXPECT_EQ(quiet.error(), "the CLI ended");
}

TEST_F(ProbeProcessTest, ATimeLimitNamesItsSecondsWithoutATailAndEndsTheGroup) {
    // The script writes two lines to standard error, yet the message must equal the limit text
    // exactly, so no tail may be added here.
    auto r = run_probe<std::string>(command(cli::helper(dir / "helper.pid") + cli::noise(2) + cli::linger(), 1s),
                                    until_closed);
    EXPECT_EQ(r.error(), "The Claude CLI usage probe did not finish within 1s");
    EXPECT_TRUE(gone_soon(read_pid(dir / "helper.pid")));
}

TEST_F(ProbeProcessTest, ASpawnFailureNamesTheSystemError) {
    ProbeCommand c = command("");
    // Replaces the installed script with a path that does not exist, so the start fails with error
    // 2. The texts decide which CLI the message names.
    c.program = (dir / "missing").string();
    c.texts = &kCodexProbeTexts;
    EXPECT_EQ(run_probe<std::string>(c, first_line).error(),
              "Failed to launch the Codex CLI for a usage sync: No such file or directory (os error 2)");
}

// The wake-turn run: a reader that collects lines up to "end".
std::expected<std::vector<std::string>, std::string> collect(ProbeIo& io) {
    // This reader never fails: a closed stream, a time-out and "end" all return what was collected
    // so far. The errors expected below therefore have to come from run_wake_probe.
    std::vector<std::string> out;
    for (;;) {
        ProbeLine line = io.read_line();
        if (line.kind != ProbeLine::Kind::Line || line.text == "end") return out;
        out.push_back(line.text);
    }
}

TEST_F(ProbeProcessTest, TheWakeTurnJudgesTheChildsOwnExit) {
    struct Case {
        char const* name;
        std::string body;
        std::string error;  ///< empty: the records are answered
        std::vector<std::string> records;
    } const cases[] = {
        {"a failed exit without records", cli::noise(1) + "exit 1\n", "Claude CLI exited with exit status: 1: noise 1",
         {}},
        {"a failed exit without records or noise", "exit 3\n", "Claude CLI exited with exit status: 3", {}},
        {"a failed exit after records", cli::say("r1") + "exit 1\n", "", {"r1"}},
        {"a child still running after its stream ended", cli::say("r1") + cli::say("end") + cli::linger(), "", {"r1"}},
        {"nothing and a clean exit", "exit 0\n", "", {}},
    };
    // The exit status counts only when no record was read: exit 1 after "r1" is a success, exit 1
    // with nothing is an error. A clean exit without records is an empty success.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeCommand cmd = command(c.body);
        cmd.piped_input = false;
        auto started = std::chrono::steady_clock::now();
        auto r = run_wake_probe<std::string>(cmd, collect, 300ms);
        // The bound lies below the command's own limit of 5 s, so the lingering child must have
        // been given up after the short 300 ms wait and not at the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.records);
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Neither a record nor the end of the output arrives here, so the limit of 1 s ends the run,
    // again without the noise line in the message.
    ProbeCommand slow = command(cli::noise(1) + cli::linger(), 1s);
    slow.piped_input = false;
    EXPECT_EQ(run_wake_probe<std::string>(slow, collect, 300ms).error(),
              "The Claude CLI usage probe did not finish within 1s");
}

}  // namespace
}  // namespace ravel::usage
