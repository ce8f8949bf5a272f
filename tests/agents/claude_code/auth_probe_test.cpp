/*
 * Checks the login probe at two levels: classify_response on its own against a table of outputs,
 * then whole probe runs against a fake CLI steered by FAKE_CLAUDE_ variables. The runs are judged
 * by the returned answer, by the ledger's register and release calls, and by whether the started
 * processes are gone. The last test replaces the in-memory ledger with the system environment and
 * counts record files on disk while a probe hangs in a second thread.
 */
#include "agents/claude_code/auth_probe.h"

#include <gtest/gtest.h>

#include "agents/claude_code/probe_fixture.h"
#include "support/sync.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
using Kind = pid_tracker::OwnedProcessKind;

// The tests compare error texts whole, so rewording a message in the probe means changing it here
// as well.
constexpr char kInvalid[] = "`claude auth status --json` returned invalid JSON";
constexpr char kLoginButFailed[] = "`claude auth status --json` reported a login but exited unsuccessfully";

// The exit status matters only for a claimed login: false is accepted with either status, while
// true with a failed exit becomes an error. The key must appear once at the top level and hold a
// boolean; duplicates inside a nested object do no harm.
TEST(AuthProbe, ClassifiesTheAnswer) {
    struct Case {
        std::string_view out;
        bool success;
        // Holds either a boolean or an error text, so "logged out" (false) stays distinct from
        // "could not tell".
        AuthProbeAnswer want;
    } const cases[] = {
        {R"({"loggedIn": true, "extra": 1})", true, true},
        {"{\n  \"loggedIn\": true,\n  \"authMethod\": \"api_key\"\n}\n", true, true},
        {R"({"loggedIn": false})", false, false},
        {R"({"loggedIn": false})", true, false},
        {R"({"loggedIn": true})", false, std::unexpected(std::string(kLoginButFailed))},
        {"", true, std::unexpected(std::string(kInvalid))},
        {R"({"loggedIn": "yes"})", true, std::unexpected(std::string(kInvalid))},
        {R"({})", true, std::unexpected(std::string(kInvalid))},
        {R"({"loggedIn": true} trailing)", true, std::unexpected(std::string(kInvalid))},
        {R"({"loggedIn": true, "loggedIn": true})", true, std::unexpected(std::string(kInvalid))},
        {R"({"loggedIn": null})", true, std::unexpected(std::string(kInvalid))},
        {"[true]", true, std::unexpected(std::string(kInvalid))},
        {R"({"other": {"loggedIn": 1, "loggedIn": 2}, "loggedIn": true})", true, true},
    };
    for (auto const& c : cases) EXPECT_EQ(classify_response(c.success, c.out), c.want) << c.out;
}

using AuthProbeRun = ProbeTest;

TEST_F(AuthProbeRun, AnswersFromTheCliAndReleasesItsRegistration) {
    // Comparing with true checks the held value too. A bare truth test would also pass for a
    // logged-out answer, because an expected that holds false still has a value.
    EXPECT_EQ(probe_auth_status(claude, env), true);
    auto calls = ledger->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "register");
    EXPECT_EQ(calls[0].kind, Kind::ClaudeAuthProbe);
    EXPECT_EQ(calls[1].what, "release");
    EXPECT_EQ(calls[1].pid, calls[0].pid);

    auto probe_runs = runs();
    ASSERT_EQ(probe_runs.size(), 1u);
    EXPECT_EQ(probe_runs[0].argv(), (std::vector<std::string>{claude.string(), "auth", "status", "--json"}));
    // Equal pids show that the registered process is the CLI itself and not some parent of it. The
    // cast brings the signed pid to the ledger's unsigned type.
    EXPECT_EQ(static_cast<std::uint32_t>(probe_runs[0].pid), calls[0].pid);

    // Logged out (exit 1) is an answer, not a failure; standard error changes nothing.
    vars.set("FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn": false, "authMethod": "none"})")
        .set("FAKE_CLAUDE_AUTH_EXIT", "1")
        .set("FAKE_CLAUDE_AUTH_STDERR", R"({"loggedIn": true})");
    EXPECT_EQ(probe_auth_status(claude, env), false);
    // Death by signal counts as an unsuccessful exit, so the login claim ends in the same error as
    // in the table.
    vars.set("FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn": true})").set("FAKE_CLAUDE_AUTH_SIGNAL", "TERM");
    EXPECT_EQ(probe_auth_status(claude, env), std::unexpected(std::string(kLoginButFailed)));
}

TEST_F(AuthProbeRun, MissingExecutableGivesTheSystemMessageAndNoRecord) {
    // Even the parent folder is absent, so the start fails with ENOENT, which is error 2. Without
    // a process there is no pid to register, hence the empty ledger below.
    EXPECT_EQ(probe_auth_status(dir / "nowhere" / "claude", env),
              std::unexpected(std::string("No such file or directory (os error 2)")));
    EXPECT_TRUE(ledger->calls().empty());
}

TEST_F(AuthProbeRun, LedgerFailuresDoNotChangeTheAnswer) {
    ledger->register_error = "ledger is read-only";
    EXPECT_EQ(probe_auth_status(claude, env), true);
    // A registration that failed leaves nothing to give back, so no release may follow.
    EXPECT_EQ(ledger->count("release"), 0u);

    // Must be cleared first: with registration still failing, the second run would not get as far
    // as the release under test.
    ledger->register_error.reset();
    ledger->release_error = "claim busy";
    EXPECT_EQ(probe_auth_status(claude, env), true);
    // Counts both runs together: none from the first and one from the second, so a failed release
    // is not retried.
    EXPECT_EQ(ledger->count("release"), 1u);
}

TEST_F(AuthProbeRun, HangingCliIsKilledAtTheDeadline) {
    vars.set("FAKE_CLAUDE_AUTH_HANG", "1");
    auto start = std::chrono::steady_clock::now();
    // Goes below probe_auth_status to pass a short deadline; the default is five seconds.
    auto answer = probe_command_with_timeout(claude, {"auth", "status", "--json"}, 300ms, env);
    // Three seconds leaves ample room after 300ms yet stays under the five-second default, so a
    // probe that ignored the given deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(answer, std::unexpected(std::string("`claude auth status --json` did not exit within 300ms")));
    EXPECT_TRUE(all_runs_gone());
    // The clean-up released the registration.
    EXPECT_EQ(ledger->count("register"), 1u);
    EXPECT_EQ(ledger->count("release"), 1u);
}

TEST_F(AuthProbeRun, CliBlockedOnAFullErrorPipeEndsAtTheDeadline) {
    // Standard output is read to its end first; a CLI that fills the error
    // pipe before closing its output never gets there.
    vars.set("FAKE_CLAUDE_AUTH_STDERR", std::string(1000, 'e')).set("FAKE_CLAUDE_AUTH_STDERR_REPEAT", "2000");
    // 1000 bytes written 2000 times make about two million, far beyond the 64 KiB a Linux pipe
    // holds by default. The fake blocks while writing errors, the probe waits for the end of
    // standard output, and the deadline is what breaks the tie.
    auto answer = probe_command_with_timeout(claude, {"auth", "status", "--json"}, 500ms, env);
    EXPECT_EQ(answer, std::unexpected(std::string("`claude auth status --json` did not exit within 500ms")));
    EXPECT_TRUE(all_runs_gone());
}

TEST_F(AuthProbeRun, RealLedgerHoldsTheRecordOnlyWhileTheProbeRuns) {
    // Set before the system environment is built, so the real records land under the test folder.
    vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    auto records_dir = dir / "data" / "process-ownership" / "v1";
    auto record_count = [&] {
        // The error_code overload turns a folder that does not exist yet into a count of 0 instead
        // of an exception, which the polling below relies on.
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(records_dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    auto system = ProbeEnvironment::system();

    // While it hangs, its record is there; the full five-second deadline ends it.
    vars.set("FAKE_CLAUDE_AUTH_HANG", "1");
    // Written by the probe thread and read after join, so it needs no lock.
    std::optional<AuthProbeAnswer> answer;
    std::thread probe([&] { answer = probe_auth_status(claude, system); });
    // Four seconds is less than the probe's five, so the record has to show up while the CLI still
    // hangs. This is EXPECT and not ASSERT because an early return would destroy a joinable thread
    // and terminate the program.
    EXPECT_TRUE(test::eventually([&] { return record_count() == 1; }, 4s));
    auto start = std::chrono::steady_clock::now();
    probe.join();
    // The fake hangs for good: the probe's end proves the deadline. The bound
    // leaves a loaded machine room to kill and reap the group after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(*answer, std::unexpected(std::string("`claude auth status --json` did not exit within 5s")));
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(all_runs_gone());

    // Otherwise the next run would hang as well and end in the deadline error instead of true.
    vars.unset("FAKE_CLAUDE_AUTH_HANG");
    EXPECT_EQ(probe_auth_status(claude, system), true);
    EXPECT_EQ(record_count(), 0u);
}

}  // namespace
}  // namespace ravel::agents::claude_code
