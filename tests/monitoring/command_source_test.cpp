// The command source against real children: argument substitution, exit
// codes and signals, the stderr tail, and the time-out that takes the whole
// process group down.
#include "monitoring/command_source.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

// Puts the program first in argv and the arguments after it, as exec expects. The child gets a
// process group of its own, so a signal sent to the group in the time-out test reaches the shell's
// children and not the test process.
SpawnOptions shell_builder(std::string const& program, std::vector<std::string> const& args) {
    SpawnOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.new_process_group = true;
    return o;
}

struct Run {
    std::expected<std::pair<SourceScanOutcome, std::string>, SourceError> result;
    std::vector<FindingDraft> drafts;
};

// Runs the script as sh -c script sh --since=..., where the second sh fills $0 and the since
// argument arrives as $1. The placeholder stands twice in that argument, so a substitution that
// stopped at the first one would show.
Run run_sh(std::string const& script, std::string since = "", std::chrono::seconds timeout = std::chrono::seconds(10),
           OnCommandTimeout on_timeout = {}) {
    ScanEngine engine("prod");
    CommandSourceConfig config{"/bin/sh", {"-c", script, "sh", "--since={since}{since}"}, {}, timeout, 40};
    Run run{scan_command(config, std::move(since), "NOW", shell_builder, on_timeout, engine), {}};
    DraftList sink;
    // The flush uses up the engine, so it has to follow the scan. It runs for a failed scan too,
    // which lets the failure cases check that no draft was left behind.
    std::move(engine).flush_into(sink);
    run.drafts = std::move(sink.drafts);
    return run;
}

TEST(CommandSource, SubstitutesSinceAndScansStandardOutputOnly) {
    // One error line goes to each stream. A single item and a single draft below show that the
    // line on standard error was not scanned.
    auto first = run_sh("echo \"ERROR $1\"; echo 'ERROR on stderr' >&2");
    ASSERT_TRUE(first.result) << first.result.error().display();
    EXPECT_EQ(first.result->second, "NOW");
    EXPECT_EQ(first.result->first.items_scanned, 1u);
    EXPECT_EQ(first.result->first.events, 1u);
    ASSERT_EQ(first.drafts.size(), 1u);
    // With no earlier position, since becomes the start of the Unix epoch, and both placeholders
    // take the same value.
    EXPECT_EQ(first.drafts[0].sample, "ERROR --since=1970-01-01T00:00:00Z1970-01-01T00:00:00Z");

    auto later = run_sh("echo \"ERROR $1\"", "2024-05-01T00:00:00Z");
    ASSERT_EQ(later.drafts.size(), 1u);
    EXPECT_EQ(later.drafts[0].sample, "ERROR --since=2024-05-01T00:00:00Z2024-05-01T00:00:00Z");

    auto quiet = run_sh("true");
    ASSERT_TRUE(quiet.result);
    EXPECT_EQ(quiet.result->first.events, 0u);
}

// Of the fifteen stderr lines in the first case, the error keeps the last ten, line6 to line15. In
// the second, the text on standard output appears neither in the error nor as a draft, although it
// would match a pattern.
TEST(CommandSource, FailuresAreExecErrors) {
    struct Case {
        std::string script;
        std::string want;
    } const cases[] = {
        {"for i in $(seq 1 15); do echo line$i >&2; done; exit 2",
         "exec: \"/bin/sh\" exited with 2: line6 | line7 | line8 | line9 | line10 | line11 | line12 | line13 | "
         "line14 | line15"},
        {"echo ERROR on stdout; exit 1", "exec: \"/bin/sh\" exited with 1: (no stderr)"},
        {"kill -TERM $$", "exec: \"/bin/sh\" exited with signal: (no stderr)"},
    };
    for (auto const& c : cases) {
        auto run = run_sh(c.script);
        ASSERT_FALSE(run.result) << c.script;
        EXPECT_EQ(run.result.error().display(), c.want);
        EXPECT_TRUE(run.drafts.empty());
    }
    ScanEngine engine("prod");
    auto missing = scan_command({"/no/such/program", {}, {}, std::chrono::seconds(1), 40}, "", "NOW", shell_builder,
                                {}, engine);
    ASSERT_FALSE(missing);
    // A program that cannot be started fails at the spawn, before there is an exit code. The cause
    // after the colon is left out of the comparison.
    EXPECT_TRUE(missing.error().display().starts_with("exec: spawn \"/no/such/program\" failed: "))
        << missing.error().display();
}

TEST(CommandSource, TimeOutKillsTheWholeGroupGrandchildrenIncluded) {
    test::TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    // The grandchild writes its pid, then outlives its parent unless its
    // group is killed.
    std::string const script = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
    pid_t hooked = 0;
    // With a limit of zero seconds the time-out is reached while the shell still waits for its
    // sleep, and the hook is what does the killing.
    auto run = run_sh(script, "", std::chrono::seconds(0), [&](Child& child) {
        hooked = child.pid();
        // The shell makes the file before it writes the pid: wait for the
        // whole line.
        (void)test::eventually([&] { return test::read_text(pid_file).ends_with('\n'); }, std::chrono::seconds(30));
        // Killing the shell alone would leave the sleep running for its thirty seconds, so the
        // signal goes to the group.
        child.signal_group(SIGKILL);
    });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), "exec: \"/bin/sh\" timed out after 0s and was killed");
    EXPECT_GT(hooked, 0);
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing and just asks whether the pid exists. The check is repeated
    // because a killed process keeps its pid until its new parent has reaped it.
    EXPECT_TRUE(test::eventually([&] { return ::kill(grandchild, 0) != 0; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ravel::monitoring
