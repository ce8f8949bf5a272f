/*
 * Covers the probe that runs the CLI with --help and looks for the protocol tokens a session
 * needs. A run ends in an outcome (passed, missing tokens, failed or timed out), help_probe_reason
 * turns that into a message for the user, and promote_unknown_via_probe uses it to settle a
 * version verdict that is still open. The first test works on outcomes alone, while the others
 * start the fake CLI and steer it through environment variables. They also check the process
 * ledger and that no probe process is left behind.
 */
#include "agents/claude_code/cli_handshake_probe.h"

#include <gtest/gtest.h>

#include "agents/claude_code/probe_fixture.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
using Outcome = HelpProbeOutcome;

// The order of the tokens matters, because outcomes are compared whole and the message lists the
// tokens in this order.
Outcome missing(std::vector<std::string> tokens) { return Outcome{Outcome::Kind::Missing, std::move(tokens), {}}; }
Outcome failed(std::string text) { return Outcome{Outcome::Kind::Failed, {}, std::move(text)}; }

TEST(HelpProbeReason, NamesWhatWentWrong) {
    // The detail after this prefix is the first three lines of the error text joined by single
    // spaces. "one\r\ntwo\nthree\nfour\n" becomes "one two three": the CR before a newline goes
    // with the line ending, and the fourth line is cut.
    constexpr char kFailedPrefix[] =
        "The installed CLI failed to print --help. This typically means it is too old or broken. Details: ";
    struct Case {
        Outcome outcome;
        // A default outcome is a pass and has no reason. An empty line still counts as a line, so
        // "a\n\nc" yields two spaces between a and c. A CR that no newline follows belongs to the
        // text and is kept.
        std::optional<std::string> want;
    } const cases[] = {
        {Outcome{}, std::nullopt},
        {missing({"stream-json"}),
         "The installed CLI does not advertise the stream-json protocol that Ravelthorn requires (missing: "
         "stream-json). This typically means the CLI is too old."},
        {missing({"stream-json", "--input-format", "--output-format"}),
         "The installed CLI does not advertise the stream-json protocol that Ravelthorn requires (missing: "
         "stream-json, --input-format, --output-format). This typically means the CLI is too old."},
        {Outcome{Outcome::Kind::TimedOut, {}, {}},
         "The installed CLI did not respond to `--help` within 5 seconds. This typically means it is too old or "
         "broken."},
        {failed("one\r\ntwo\nthree\nfour\n"), std::string(kFailedPrefix) + "one two three"},
        {failed("only\n"), std::string(kFailedPrefix) + "only"},
        {failed("a\n\nc"), std::string(kFailedPrefix) + "a  c"},
        {failed("tail\r"), std::string(kFailedPrefix) + "tail\r"},
        {failed(""), std::string(kFailedPrefix)},
    };
    for (auto const& c : cases) EXPECT_EQ(help_probe_reason(c.outcome), c.want) << c.outcome.text;
}

using HelpProbe = ProbeTest;

TEST_F(HelpProbe, ChecksTheTokensOfTheHelpText) {
    EXPECT_EQ(probe_help_with_timeout(claude, kCliProbeLimit, env), Outcome{});
    auto calls = ledger->calls();
    // One probe makes exactly two ledger calls, the registration of the process and then its
    // release.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, pid_tracker::OwnedProcessKind::ClaudeHandshakeProbe);
    EXPECT_EQ(calls[1].what, "release");

    struct Case {
        std::string out, err;
        Outcome want;
    } const cases[] = {
        {"--input-format x --output-format y", "", missing({"stream-json"})},
        {"usage: claude [prompt]", "", missing({"stream-json", "--input-format", "--output-format"})},
        {"", "stream-json --input-format --output-format", Outcome{}},
        {"Stream-Json --input-format --output-format", "", missing({"stream-json"})},
    };
    for (auto const& c : cases) {
        vars.set("FAKE_CLAUDE_HELP_STDOUT", c.out).set("FAKE_CLAUDE_HELP_STDERR", c.err);
        EXPECT_EQ(probe_help_with_timeout(claude, kCliProbeLimit, env), c.want) << c.out << " / " << c.err;
    }
}

TEST_F(HelpProbe, FailedRunReportsItsErrorOutputOnly) {
    vars.set("FAKE_CLAUDE_HELP_EXIT", "1").set("FAKE_CLAUDE_HELP_STDERR", "bad flag\nsecond\nthird\nfourth");
    Outcome outcome = probe_help_with_timeout(claude, kCliProbeLimit, env);
    // The outcome keeps the error output whole, and the cut to three lines happens only when the
    // reason is built.
    EXPECT_EQ(outcome, failed("bad flag\nsecond\nthird\nfourth\n"));
    EXPECT_EQ(help_probe_reason(outcome),
              "The installed CLI failed to print --help. This typically means it is too old or broken. Details: "
              "bad flag second third");

    // A program that cannot be started is the same kind of failure as one that exits badly, with
    // the system's error as its text.
    EXPECT_EQ(probe_help_with_timeout(dir / "missing", kCliProbeLimit, env),
              failed("spawn failed: No such file or directory (os error 2)"));
}

TEST_F(HelpProbe, HangingCliTimesOutAndIsReaped) {
    vars.set("FAKE_CLAUDE_HELP_HANG", "1");
    auto start = std::chrono::steady_clock::now();
    // The short limit of 300 ms keeps the test quick. The 3 s bound leaves time to end and reap
    // the process but would expose a probe that waits for the hanging CLI.
    EXPECT_EQ(probe_help_with_timeout(claude, 300ms, env).kind, Outcome::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(all_runs_gone());
    EXPECT_EQ(ledger->count("release"), 1u);
}

TEST_F(HelpProbe, ObserverIsToldThePidAndOwnsTheRegistration) {
    std::optional<std::uint32_t> seen;
    // The observer takes the place of the default registration. It returns an empty pointer here,
    // so the probe has to run to its end without a ledger record.
    auto outcome = probe_help_with_timeout_observed(
        claude, kCliProbeLimit,
        [&](std::optional<std::uint32_t> pid) {
            seen = pid;
            return RegistrationPtr{};
        },
        env);
    EXPECT_EQ(outcome, Outcome{});
    ASSERT_TRUE(seen);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(runs()[0].pid), *seen);
    EXPECT_TRUE(ledger->calls().empty());  // unregistered: nothing to release
}

ClaudeStatus status_with(CliSupport support, std::optional<std::string> path) {
    ClaudeStatus s;
    s.installed = true;
    s.support = std::move(support);
    s.binary_path = std::move(path);
    return s;
}

TEST_F(HelpProbe, OnlyAnUndecidedVerdictWithAPathIsProbed) {
    vars.set("FAKE_CLAUDE_HELP_STDOUT", "nothing useful");
    // None of these may start a process: two verdicts are already decided, and the third has no
    // binary to run. The useless help text set above would turn a probed status into outdated, so
    // a wrong probe would show.
    for (auto const& s : {status_with(CliSupport::supported(), claude.string()),
                          status_with(CliSupport::outdated("old"), claude.string()),
                          status_with(CliSupport::unknown("u"), std::nullopt)}) {
        ClaudeStatus changed = s;
        promote_unknown_via_probe(changed, env);
        EXPECT_EQ(changed, s);
    }
    EXPECT_TRUE(runs().empty());

    ClaudeStatus undecided = status_with(CliSupport::unknown("u"), claude.string());
    promote_unknown_via_probe(undecided, env);
    EXPECT_EQ(undecided.support.kind, CliSupport::Kind::Outdated);
    EXPECT_EQ(runs().size(), 1u);

    vars.unset("FAKE_CLAUDE_HELP_STDOUT");
    // Passing the probe does not prove the version is supported, so the verdict stays unknown and
    // keeps its original text. A probe can only lower the verdict.
    ClaudeStatus passing = status_with(CliSupport::unknown("keep me"), claude.string());
    promote_unknown_via_probe(passing, env);
    EXPECT_EQ(passing.support, CliSupport::unknown("keep me"));
}

TEST_F(HelpProbe, HangingCliBecomesOutdatedAfterFiveSeconds) {
    vars.set("FAKE_CLAUDE_HELP_HANG", "1");
    ClaudeStatus s = status_with(CliSupport::unknown("u"), claude.string());
    auto start = std::chrono::steady_clock::now();
    promote_unknown_via_probe(s, env);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the full five seconds were granted, with 100 ms of slack. The
    // upper one leaves room for ending the process group.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(s.support, CliSupport::outdated("The installed CLI did not respond to `--help` within 5 seconds. This "
                                              "typically means it is too old or broken."));
    EXPECT_TRUE(all_runs_gone());
}

}  // namespace
}  // namespace ravel::agents::claude_code
