/*
 * Checks how an automated remediation is run as a child process, which programs are refused
 * beforehand, and which command lines are composed for installing agents. The installer tests run
 * real shell scripts through the fixture, which collects the reported lines. The fixture changes
 * HOME and the application data directory for the whole process, so TearDown has to undo this for
 * later tests. The agent test only composes commands and inspects a temporary home.
 */
#include "preflight/installer.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "json/json.h"
#include "preflight/cli_setup.h"
#include "support/temp_dir.h"

namespace ravel::preflight {
namespace {

using namespace std::chrono_literals;

TEST(PrivilegeScreen, RefusesProgramsThatRaisePrivileges) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool refused;
    };
    // The program name is trimmed and compared without regard to case. A name is refused when sudo
    // occurs anywhere in it, as in visudo-helper; pseudocode passes because its letters run seudo.
    Case const cases[] = {
        {"  SUDO ", {}, true},
        {"doas", {"apt"}, true},
        {"/usr/bin/sudo", {}, true},
        {"pseudocode", {}, false},
        {"visudo-helper", {}, true},
        {"su", {"-"}, true},
        {"su", {"-c", "make install"}, false},
        {"bash", {"-c", "sudo make install"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(is_privileged(c.program, c.args), c.refused);
    }
}

// Runs against the ledger of a temporary application data directory.
struct InstallerTest : ::testing::Test {
    test::TempDir dir;
    // Filled by the progress callback without a lock, so the installer must report from one thread
    // at a time and be done with reporting when run returns.
    std::vector<std::pair<std::string, ProgressStream>> lines;
    // Read while the fixture is constructed, before SetUp replaces HOME; reading it later would
    // save the temporary path.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // A home of its own keeps the login shell that finds the PATH quick.
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        ::setenv("HOME", home.c_str(), 1);
    }

    std::expected<InstallResult, InstallError> run_script(std::string script, std::optional<std::string> message = {},
                                                          std::chrono::milliseconds limit = kInstallTimeLimit) {
        AutomatedRemediation r;
        r.command = "sh";
        r.args = {"-c", std::move(script)};
        r.success_message = std::move(message);
        // The callback copies the line into a string, so the record does not depend on the view
        // staying valid after the call.
        return installer::run(
            Remediation{r}, [this](std::string_view line, ProgressStream s) { lines.emplace_back(line, s); }, dir.path(),
            limit);
    }
    // Gives results and errors one string form: a run that ended becomes JSON, even with a failing
    // exit, and a run that could not be carried out becomes the plain error message.
    static std::string result_json(std::expected<InstallResult, InstallError> const& r) {
        return r ? dump_json(json::write(*r)) : r.error().message();
    }
};

TEST_F(InstallerTest, EveryLineIsReportedAndTheExitDecides) {
    // The carriage return is stripped, and b is reported although no newline follows it.
    auto failed = run_script("printf 'a\\r\\nb'; echo oops >&2; exit 3");
    EXPECT_EQ(result_json(failed), R"J({"success":false,"exitCode":3,"message":"Install failed (exit 3)"})J");
    // Each stream keeps its order; the two streams may interleave.
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (auto const& [line, stream] : lines) (stream == ProgressStream::Stdout ? out : err).push_back(line);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(err, std::vector<std::string>{"oops"});

    EXPECT_EQ(result_json(run_script("true", "Ready.")), R"J({"success":true,"exitCode":0,"message":"Ready."})J");
    EXPECT_EQ(result_json(run_script("true")), R"J({"success":true,"exitCode":0,"message":"Install completed"})J");
    // The shell kills itself with a signal, so there is no exit code: null in the result, a
    // question mark in the message.
    EXPECT_EQ(result_json(run_script("kill -9 $$")), R"J({"success":false,"exitCode":null,"message":"Install failed (exit ?)"})J");
    // A timeout is a result with success false, not an error. The limit is shown in seconds, 1000
    // ms as 1 s.
    EXPECT_EQ(result_json(run_script("sleep 30", std::nullopt, 1000ms)),
              R"J({"success":false,"exitCode":null,"message":"Install timed out after 1 s"})J");
    // The octal escape 377 is the byte 0xFF, which cannot occur in UTF-8. Unlike a timeout, this
    // gives an error. The sleep keeps the script running after the bad line is written.
    EXPECT_EQ(result_json(run_script("printf '\\377\\n'; sleep 30")), "io error: stream did not contain valid UTF-8");
}

TEST_F(InstallerTest, NothingStartsForOtherKindsOrPrivilegedPrograms) {
    auto sink = [](std::string_view, ProgressStream) {};
    EXPECT_EQ(installer::run(Remediation{GuidedStepsRemediation{}}, sink, dir.path()).error().message(),
              "not an automated remediation kind");
    EXPECT_EQ(installer::run(Remediation{UnsupportedRemediation{}}, sink, dir.path()).error().message(),
              "not an automated remediation kind");
    AutomatedRemediation sudo;
    sudo.command = "sudo";
    EXPECT_EQ(installer::run(Remediation{sudo}, sink, dir.path()).error().message(),
              "blocked: command requires elevated privileges (`sudo`/`su`)");
    AutomatedRemediation missing;
    // This name passes the screen, so the failure comes from starting the program.
    missing.command = "no-such-installer-program";
    EXPECT_EQ(installer::run(Remediation{missing}, sink, dir.path()).error().message(),
              "io error: No such file or directory (os error 2)");
}

TEST(AgentCliSetup, ComposesTheCommandLineOfEachAgent) {
    providers::ServiceEndpoints endpoints;
    endpoints.set(providers::endpoint::kClaudeInstall, "http://127.0.0.1:9");
    using agents::AgentId;
    struct Case {
        AgentId agent;
        std::optional<std::string> channel;
        bool native;
        std::string line;
    };
    // A native install without a channel updates itself. A channel makes it download the script
    // instead, and bash -s hands the channel to that script as an argument. The three malformed
    // channels are dropped, which leads back to claude update.
    Case const cases[] = {
        {AgentId::ClaudeCode, std::nullopt, true, "claude update"},
        {AgentId::ClaudeCode, std::nullopt, false, "curl -fsSL http://127.0.0.1:9/install.sh | bash"},
        {AgentId::ClaudeCode, "  stable ", true, "curl -fsSL http://127.0.0.1:9/install.sh | bash -s stable"},
        {AgentId::ClaudeCode, "a;b", true, "claude update"},
        {AgentId::ClaudeCode, "a b", true, "claude update"},
        {AgentId::ClaudeCode, "a_b", true, "claude update"},
        {AgentId::Codex, "beta", false, "curl -fsSL https://openai.com/codex/install.sh | sh"},
        {AgentId::OpenCode, std::nullopt, false, "curl -fsSL https://opencode.ai/install | bash"},
        {AgentId::Grok, std::nullopt, false, "curl -fsSL https://x.ai/cli/install.sh | bash"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // Channels are passed on for Claude alone, so beta never reaches the command for Codex.
        auto channel = c.agent == AgentId::ClaudeCode ? sanitize_channel(c.channel) : std::nullopt;
        auto r = build_remediation(c.agent, channel, c.native, endpoints);
        EXPECT_EQ(r.command, "sh");
        EXPECT_EQ(r.args, (std::vector<std::string>{"-c", c.line}));
    }
    EXPECT_EQ(build_remediation(AgentId::OpenCode, std::nullopt, false, endpoints).success_message,
              "OpenCode installed successfully. Re-checking…");

    test::TempDir home;
    EXPECT_FALSE(claude_is_native(home.path()));
    // An empty file is enough as the target, since its content plays no part in the check.
    test::write_text(home / "target", "");
    std::filesystem::create_directories(home / ".local" / "bin");
    std::filesystem::create_symlink(home / "target", home / ".local" / "bin" / "claude");
    EXPECT_TRUE(claude_is_native(home.path()));
    std::filesystem::remove(home / "target");
    EXPECT_FALSE(claude_is_native(home.path())) << "a dangling link is no install";
    EXPECT_FALSE(claude_is_native(std::nullopt));
}

}  // namespace
}  // namespace ravel::preflight
