// The real Claude Code CLI (the pinned npm version) against detection, the
// probes, and one stream-json text turn with the fake Messages API.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "agents/claude_code/auth_probe.h"
#include "agents/claude_code/claude_detection.h"
#include "agents/claude_code/cli_handshake_probe.h"
#include "agents/claude_code/cli_version.h"
#include "fake_cli/fake_cli_support.h"
#include "process/subprocess.h"
#include "support/fake_messages_api.h"
#include "support/harness.h"
#include "support/real_claude_cli.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RealCli : ::testing::Test {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();  // before HOME changes
    test::TempDir dir;
    fs::path home = dir / "home";
    test::FakeMessagesApi api;
    test::ScopedEnv vars;

    void SetUp() override {
        fs::create_directories(home);
        // The probes inherit this process's environment.
        test::apply_real_cli_variables(vars, home, api.base_url());
        vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    }

    // The probes answer within the application's 5 s. The first start of
    // the Node CLI reads its files from disk, which a loaded machine may take
    // longer for; one untimed run beforehand leaves them in memory.
    static void warm_up(test::RealClaudeCli const& cli) {
        SpawnOptions options;
        options.argv = {cli.binary.string(), "auth", "status", "--json"};
        options.in = Stdio::Null;
        auto ran = run_with_deadline(std::move(options), 120s);
        ASSERT_TRUE(ran) << ran.error().message();
    }
};

TEST_F(RealCli, VersionHelpAndDetection) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    auto version = get_claude_version(cli.binary);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, cli.version + " (Claude Code)");
    EXPECT_EQ(version_text(parse_version(*version).value()), cli.version);

    DetectionPlaces places;
    places.path_value = cli.binary.parent_path().string();
    ClaudeStatus detected = detect_claude(places, ProbeEnvironment::system());
    EXPECT_TRUE(detected.installed);
    EXPECT_EQ(detected.binary_path, cli.binary.string());
    EXPECT_EQ(detected.parsed_version, cli.version);
    apply_classification(detected, SemVer::parse(cli.version));
    EXPECT_EQ(detected.support, CliSupport::supported());

    EXPECT_EQ(validate_claude_binary(cli.binary.string()).value().parsed_version, cli.version);
    EXPECT_EQ(probe_help_with_timeout(cli.binary, kCliProbeLimit), HelpProbeOutcome{});
}

TEST_F(RealCli, AuthStatusFollowsTheTestHome) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    warm_up(cli);
    EXPECT_EQ(probe_auth_status(cli.binary), true);  // the test key counts as a login
    vars.unset("ANTHROPIC_API_KEY");
    EXPECT_EQ(probe_auth_status(cli.binary), false);  // printed with exit status 1
}

TEST_F(RealCli, AuthStatusCommandThroughTheApplication) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    warm_up(cli);
    // The harness inherits the test home's variables; the CLI is the override.
    auto ask = [&](std::string const& tag) {
        test::write_text(dir / tag / "settings.json", dump_json(Json{{"claudeBinaryOverride", cli.binary.string()}}));
        test::Harness h({.data_dir = dir / tag, .home = home});
        Json answer = h.call("check_claude_auth_status");
        EXPECT_EQ(h.close_and_wait(), 0);
        return answer;
    };
    EXPECT_EQ(ask("with-key")["ok"], Json(true)) << "the test key counts as a login";
    vars.unset("ANTHROPIC_API_KEY");
    EXPECT_EQ(ask("without-key")["ok"], Json(false));
}

TEST_F(RealCli, StreamJsonTextTurnAndInitialize) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    api.push(test::FakeMessagesApi::Reply::text_reply("Hello from the fake API."));
    fs::create_directories(dir / "project");

    SpawnOptions options;
    options.argv = {cli.binary.string(),
                    "--input-format", "stream-json",
                    "--output-format", "stream-json",
                    "--include-partial-messages",
                    "--verbose",
                    "--dangerously-skip-permissions",
                    "--thinking-display", "summarized",
                    "--settings", R"({"alwaysThinkingEnabled":true,"showThinkingSummaries":true})"};
    options.env = test::real_cli_environment(home, api.base_url());
    options.cwd = dir / "project";
    options.in = Stdio::Pipe;
    Child child = spawn(options).value();
    test::LineReader out(child.stdout_pipe().get());
    auto send = [&](Json const& line) {
        std::string text = dump_json(line) + "\n";
        ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // The next stdout object satisfying pred, within the limit.
    auto wait_for = [&](auto const& pred, std::chrono::seconds limit) -> std::optional<Json> {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto line = out.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            auto value = parse_json(*line);
            EXPECT_TRUE(value) << "not JSON: " << *line;
            if (value && pred(*value)) return *value;
        }
        return std::nullopt;
    };

    send(Json{{"type", "control_request"}, {"request_id", "req_init"}, {"request", {{"subtype", "initialize"}}}});
    auto init = wait_for([](Json const& j) { return j.value("type", "") == "control_response"; }, 60s);
    ASSERT_TRUE(init) << "no answer to initialize";
    EXPECT_EQ((*init)["response"]["subtype"], "success");
    EXPECT_EQ((*init)["response"]["request_id"], "req_init");
    EXPECT_TRUE((*init)["response"]["response"].contains("commands"));

    send(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Say hello"}}}});
    auto result = wait_for([](Json const& j) { return j.value("type", "") == "result"; }, 60s);
    ASSERT_TRUE(result) << "no result line";
    EXPECT_EQ((*result)["is_error"], false);
    EXPECT_EQ((*result)["result"], "Hello from the fake API.");
    EXPECT_EQ((*result)["terminal_reason"], "completed");

    bool streamed = false;
    for (auto const& r : api.requests()) {
        streamed = streamed || (r.stream && test::last_user_text(r.body).find("Say hello") != std::string::npos);
        EXPECT_EQ(r.api_key, "sk-ant-test-0000");
    }
    EXPECT_TRUE(streamed);

    child.stdin_pipe().reset();
    auto status = child.wait_for(30s).value();
    if (!status) {
        child.signal_group(SIGKILL);
        (void)child.wait();
        FAIL() << "the CLI did not end after its input closed";
    }
    EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace ravel::agents::claude_code
