/*
 * Drives the Codex sign-in check, version check and binary detection with small shell scripts in
 * place of the real CLI. A test writes a script into a temporary folder, runs a probe through the
 * shared environment, then checks the returned result, the register and release calls kept by the
 * recording ledger, and the pid or run-count files that the script itself wrote. The detection
 * tests extend the same fixture by pointing HOME, PATH and the data directory into the temporary
 * folder. The version text parser is tested alone, without starting a process.
 */
#include "agents/codex/probe_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fstream>

#include "agents/claude_code/probe_fixture.h"
#include "agents/codex/auth_probe.h"
#include "agents/codex/binary_detect.h"
#include "agents/codex/commands/codex_commands.h"
#include "support/process_probe.h"
#include "fake_cli/fake_cli_support.h"
#include "process/login_path.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

using namespace std::chrono_literals;
using claude_code::RecordingProbeLedger;
using LoginOutcome = auth_probe::AuthProbeOutcome;

/// A temporary folder for shell scripts standing in for the Codex CLI, run
/// against a recording ledger.
struct CodexProbeTest : ::testing::Test {
    ::ravel::test::TempDir dir;
    // Must stay above env, whose initializer copies this pointer: members are initialized in
    // declaration order. Sharing one ledger lets a test read the calls that a probe made through
    // env.
    std::shared_ptr<RecordingProbeLedger> ledger = std::make_shared<RecordingProbeLedger>();
    claude_code::ProbeEnvironment env{ledger, {}};

    // Turns body into an executable /bin/sh script, making parent folders as needed. The mode
    // becomes 0700, and without its execute bit a probe could not start the file. Calling it again
    // on the same path changes what an already known program does.
    std::filesystem::path script(std::filesystem::path const& path, std::string const& body) {
        std::filesystem::create_directories(path.parent_path());
        ::ravel::test::write_text(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    /// The pid a script wrote to dir/name.
    pid_t pid_in(std::string const& name) {
        // Stays 0 when the file is missing, so callers first assert a positive pid; that proves
        // the script got far enough to record it before the test asks whether the process is gone.
        pid_t pid = 0;
        std::ifstream(dir / name) >> pid;
        return pid;
    }
};

// Only the way the process ends decides the answer. The third script sends itself SIGTERM and so
// has no exit code at all, yet it counts as not signed in rather than as a failed check.
TEST_F(CodexProbeTest, SignInStateComesFromTheExitStatus) {
    struct Case {
        std::string_view body;
        LoginOutcome::Kind kind;
    } const cases[] = {
        {"echo 'Logged in using ChatGPT'; exit 0", LoginOutcome::Kind::SignedIn},
        {"echo 'Not logged in' >&2; exit 1", LoginOutcome::Kind::NotSignedIn},
        {"kill -TERM $$", LoginOutcome::Kind::NotSignedIn},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto codex = script(dir / "codex", std::string(c.body));
        LoginOutcome outcome = auth_probe::probe_login_status(codex.string(), env);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.failure;
    }
    // The ledger keeps its calls across the loop: three runs with one register and one release
    // each make six. Registers sit at indexes 0, 2 and 4, each followed by its release, and the
    // equal pids show that a release closes the record opened just before it.
    auto calls = ledger->calls();
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].what, "register");
        EXPECT_EQ(calls[i].kind, pid_tracker::OwnedProcessKind::CodexAuthProbe);
        EXPECT_EQ(calls[i + 1].what, "release");
        EXPECT_EQ(calls[i + 1].pid, calls[i].pid);
    }

    LoginOutcome const signed_in{LoginOutcome::Kind::SignedIn, {}};
    LoginOutcome const signed_out{LoginOutcome::Kind::NotSignedIn, {}};
    EXPECT_EQ(signed_in.actionable_message(), std::nullopt);
    EXPECT_EQ(signed_out.actionable_message(),
              "OpenAI Codex is not signed in. Run `codex login` in a terminal, then retry. Auth docs: " +
                  std::string(auth_probe::kCodexAuthDocs));
}

// The folder "nowhere" is never created, so starting the program fails with error 2. That is a
// failed check, kept apart from "not signed in", and its message carries the system's reason.
TEST_F(CodexProbeTest, AMissingProgramCannotBeChecked) {
    LoginOutcome outcome = auth_probe::probe_login_status((dir / "nowhere" / "codex").string(), env);
    ASSERT_EQ(outcome.kind, LoginOutcome::Kind::Failed);
    EXPECT_EQ(outcome.failure, "No such file or directory (os error 2)");
    EXPECT_EQ(outcome.actionable_message(),
              "Could not check Codex auth status: No such file or directory (os error 2). Auth docs: " +
                  std::string(auth_probe::kCodexAuthDocs));
    // No process came into being, so there is no pid to register or release.
    EXPECT_TRUE(ledger->calls().empty());
}

// A refused registration leaves no record behind, so a release here would settle something that
// was never opened. The probe still runs to its end and takes its answer from the exit status.
TEST_F(CodexProbeTest, ARefusedRegistrationStillClassifiesAndSettlesNothing) {
    ledger->register_error = "ledger is read-only";
    auto codex = script(dir / "codex", "exit 0");
    EXPECT_EQ(auth_probe::probe_login_status(codex.string(), env).kind, LoginOutcome::Kind::SignedIn);
    EXPECT_EQ(ledger->count("register"), 1u);
    EXPECT_EQ(ledger->count("release"), 0u);
}

// The npm `codex` is a Node wrapper around a native child: at the deadline
// the whole group goes, and the record is released only after that.
TEST_F(CodexProbeTest, AHangingStatusCommandAndItsChildAreKilledAtTheDeadline) {
    // The script puts a long sleep in the background, records that child's pid from $! and its own
    // from $$, then waits. Both processes therefore stay alive until something kills them.
    auto codex = script(dir / "codex", "sleep 300 &\necho $! > '" + (dir / "child.pid").string() + "'\necho $$ > '" +
                                           (dir / "leader.pid").string() + "'\nwait");
    auto start = std::chrono::steady_clock::now();
    LoginOutcome outcome = auth_probe::probe_login_status(codex.string(), env);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the probe waits out its full 5s limit; the upper one leaves 4s
    // for ending the group, far below the 300s that the child would sleep.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 9s);
    ASSERT_EQ(outcome.kind, LoginOutcome::Kind::Failed);
    EXPECT_EQ(outcome.failure, "`codex login status` did not exit within 5s");
    ASSERT_GT(pid_in("leader.pid"), 0);
    ASSERT_GT(pid_in("child.pid"), 0);
    EXPECT_TRUE(::ravel::test::process_gone(pid_in("leader.pid")));
    EXPECT_TRUE(::ravel::test::process_gone(pid_in("child.pid")));
    EXPECT_EQ(ledger->count("register"), 1u);
    EXPECT_EQ(ledger->count("release"), 1u);
}

TEST_F(CodexProbeTest, WhatTheGroupLeavesBehindAfterAnExitIsEnded) {
    // The wrapper exits at once; its child lingers and keeps standard output open.
    auto codex = script(dir / "codex", "echo 'codex-cli 0.46.0'\nsleep 300 &\necho $! > '" +
                                           (dir / "child.pid").string() + "'\nexit 0");
    // The sleeping child inherited standard output, so reading until end of file would block for
    // up to 300s. The probe has to go by the exit of the script itself, keep the text already
    // printed, and then end the child.
    auto status = binary_detect::validate_binary(codex.string(), env);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->version, "codex-cli 0.46.0");
    EXPECT_EQ(status->parsed_version, "0.46.0");
    EXPECT_EQ(status->binary_path, codex.string());
    ASSERT_GT(pid_in("child.pid"), 0);
    EXPECT_TRUE(::ravel::test::process_gone(pid_in("child.pid")));
    EXPECT_EQ(ledger->count("release"), 1u);

    // A version run that never ends is given up after its limit, group and all.
    script(dir / "slow", "sleep 300 &\necho $! > '" + (dir / "slow.pid").string() + "'\nwait");
    // Calling run_codex_probe directly lets the test pass its own short duration of 300ms instead
    // of waiting out the limits that the higher-level checks use.
    CodexProbeSpec spec{(dir / "slow").string(), {"--version"}, true, 300ms, 5s, "[codex version probe]"};
    auto run = run_codex_probe(spec, env);
    EXPECT_EQ(run.ending, CodexProbeResult::Ending::TimedOut);
    EXPECT_TRUE(::ravel::test::process_gone(pid_in("slow.pid")));
}

// Leading v letters are dropped, at least two dotted parts are needed and no more than three are
// kept. "0.46.0-alpha.3" splits into 0, 46, 0-alpha and 3, so losing the fourth part gives
// "0.46.0-alpha". Words that do not qualify, such as "(build", are passed over and leave an
// earlier match standing, while in "1.2.3 0.9" the later word replaces the first.
TEST(CodexVersionText, TheLastWordThatReadsAsAVersionWins) {
    struct Case {
        std::string_view text;
        std::optional<std::string> parsed;
    } const cases[] = {
        {"codex-cli 0.46.0", "0.46.0"},
        {"codex-cli 0.46.0-alpha.3", "0.46.0-alpha"},
        {"codex-cli 0.46.0 (build abc)", "0.46.0"},
        {"v1.2", "1.2"},
        {"vv2.0.1", "2.0.1"},
        {"1", std::nullopt},
        {"1.", std::nullopt},
        {"1.2.3.4", "1.2.3"},
        {"a1.2", std::nullopt},
        {"1.2,3", std::nullopt},
        {"1.2.3 0.9", "0.9"},
        {"\n  codex-cli 0.50.1\n\n", "0.50.1"},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(binary_detect::parse_version_string(c.text), c.parsed) << c.text;
}

// Gives detection a home and a PATH folder of its own, both empty at first, so that a codex
// installed on the machine is not picked up through either variable. The base fixture's dir is
// constructed before the two paths derived from it.
struct CodexDetectionTest : CodexProbeTest {
    ::ravel::test::ScopedEnv vars;
    std::filesystem::path home = dir / "home";
    std::filesystem::path bin = dir / "bin";

    void SetUp() override {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bin);
        vars.set("HOME", home.string()).set("PATH", bin.string()).set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    }
};

// The copy on PATH fails while the one under .local/bin would report a version. The result is
// still "not installed", with no path, so detection settles on the PATH copy and does not fall
// back to the other.
TEST_F(CodexDetectionTest, TheFirstCandidateFoundDecidesEvenWhenItFails) {
    script(home / ".local/bin/codex", "echo 'codex-cli 0.40.0'");
    script(bin / "codex", "exit 1");
    auto status = binary_detect::detect_codex(env);
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.binary_path, std::nullopt);
}

TEST_F(CodexDetectionTest, NvmInstallationsAreTriedNewestVersionFirst) {
    // The fixture does not control what a login shell adds to its PATH, and a CLI found there
    // could be chosen before the nvm folders.
    if (locate_via_login_shell("codex")) GTEST_SKIP() << "a Codex CLI is on the login shell's PATH";
    // The versions are picked so that sorting them as text gives the wrong answer: "v9.11.2" would
    // come after every "v20", and "v20.9.5" after "v20.10.0". Compared number by number, 20.10.0
    // is the highest. "system" is no version and must not win.
    for (std::string version : {"v9.11.2", "v20.1.0", "v20.10.0", "v20.9.5", "system"})
        script(home / ".nvm/versions/node" / version / "bin/codex", "exit 0");
    EXPECT_EQ(binary_detect::find_codex_candidate(), home / ".nvm/versions/node/v20.10.0/bin/codex");
}

// The version run is made once per state of the executable: an unchanged CLI
// is answered from the cache, a rewritten or replaced one (even through the
// same link) is run again, and a failed run is not kept.
TEST_F(CodexDetectionTest, VersionRunsAreKeptUntilTheExecutableChanges) {
    std::filesystem::path const runs = dir / "runs";
    auto body = [&](std::string const& version) {
        return "echo run >> '" + runs.string() + "'\necho 'codex-cli " + version + "'";
    };
    // Each run of a script appends one line to the runs file, so the number of newlines is the
    // number of times the CLI was really started.
    auto run_count = [&] {
        std::string const text = ::ravel::test::read_text(runs);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    auto real = script(dir / "pkg" / "codex-1.js", body("0.46.0"));
    std::filesystem::create_symlink(real, bin / "codex");

    EXPECT_EQ(binary_detect::detect_codex(env).parsed_version, "0.46.0");
    // Detection and direct validation share the kept result, so this second request starts
    // nothing. The reported path stays the link that was asked for, not the file behind it.
    auto again = binary_detect::validate_binary((bin / "codex").string(), env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->parsed_version, "0.46.0");
    EXPECT_EQ(again->binary_path, (bin / "codex").string());
    EXPECT_EQ(run_count(), 1u);

    // A step without a version is one whose run fails, which also changes how many runs are
    // expected.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::optional<std::string> version;
    };
    std::vector<Step> const steps = {
        {"rewritten in place", [&] { script(real, body("0.47.0")); }, "0.47.0"},
        {"link pointed at another file",
         [&] {
             auto other = script(dir / "pkg" / "codex-2.js", body("0.48.0"));
             std::filesystem::remove(bin / "codex");
             std::filesystem::create_symlink(other, bin / "codex");
         },
         "0.48.0"},
        {"replaced by a file renamed over it",
         [&] {
             // The link and the path it names stay the same here; only the file found at that path
             // is a different one.
             auto next = script(dir / "pkg" / "next.js", body("0.49.0"));
             std::filesystem::rename(next, dir / "pkg" / "codex-2.js");
         },
         "0.49.0"},
        {"failing", [&] { script(dir / "pkg" / "codex-2.js", "echo run >> '" + runs.string() + "'\nexit 1"); },
         std::nullopt},
    };
    // Counts the run already made above. The three successful steps add one each and the failing
    // step two, so the total goes 1, 2, 3, 4, 6.
    std::size_t expected_runs = 1;
    for (auto const& step : steps) {
        // File times advance with the kernel's clock tick: a change made
        // within the same tick as the last run could keep them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        step.change();
        EXPECT_EQ(binary_detect::detect_codex(env).parsed_version, step.version) << step.what;
        EXPECT_EQ(binary_detect::detect_codex(env).parsed_version, step.version) << step.what;
        // A failure is run again on every call; a success once.
        expected_runs += step.version ? 1 : 2;
        EXPECT_EQ(run_count(), expected_runs) << step.what;
    }
}

// The front end's status check: detection, then the sign-in probe.
TEST_F(CodexDetectionTest, StatusCommandReportsInstallationAndSignIn) {
    // The script answers by its arguments, and any call other than the two expected ones exits 2.
    // The spaces around the version must be gone from the reported text.
    script(bin / "codex", "if [ \"$1\" = --version ]; then echo '  codex-cli 0.46.0  '; exit 0; fi\n"
                          "[ \"$1 $2\" = 'login status' ] && exit 1\nexit 2");
    Json status = commands::codex::check_codex_status();
    EXPECT_EQ(dump_json(status), R"({"installed":true,"version":"codex-cli 0.46.0","parsed_version":"0.46.0",)"
                                 R"("binary_path":")" + (bin / "codex").string() + R"(","authenticated":false})");

    script(bin / "codex", "[ \"$1 $2\" = 'login status' ] && exit 0\necho 'codex-cli 0.47.0'");
    EXPECT_EQ(commands::codex::check_codex_status()["authenticated"], true);
}

}  // namespace
}  // namespace ravel::agents::codex
