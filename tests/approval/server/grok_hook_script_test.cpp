// The Grok Build approval hook script against the real approval server, run
// by bash with the environment a Grok Build child gets (with and without jq on
// its PATH).
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/grok/managed_home.h"
#include "approval_test_support.h"
#include "process/subprocess.h"
#include "support/tool_dir.h"

namespace ravel::approval {
namespace {

namespace fs = std::filesystem;
using test_support::ServerRun;

fs::path grok_tool_dir(fs::path const& base, bool with_jq) {
    return ::ravel::test::tool_dir(base / (with_jq ? "grok-bin-jq" : "grok-bin"), {"bash", "cat", "curl", "sed", "jq"}, with_jq);
}

struct GrokHookAnswer {
    int exit_code = -1;
    Json verdict;
};

GrokHookAnswer run_grok_hook(fs::path const& script, fs::path const& bin,
                             std::vector<std::pair<std::string, std::string>> const& child_env, Json const& call) {
    SpawnOptions options;
    options.argv = {(bin / "bash").string(), script.string()};
    std::vector<std::string> env{"PATH=" + bin.string()};
    for (auto const& [name, value] : child_env) env.push_back(name + "=" + value);
    options.env = std::move(env);
    options.in = Stdio::Pipe;
    auto out = run_with_deadline(options, std::chrono::seconds(60), dump_json(call));
    if (!out || !out->status.code) {
        ADD_FAILURE() << "hook run failed: " << (out ? out->status.describe() : out.error().message());
        return {};
    }
    return {*out->status.code, parse_json(out->stdout_text).value_or(Json(out->stdout_text))};
}

class GrokHookScriptTest : public ::testing::TestWithParam<bool> {};

TEST_P(GrokHookScriptTest, TheServersVerdictReachesGrokInItsOwnForm) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto script = agents::grok::ensure_hook_script_in(run.dir.path());
    ASSERT_TRUE(script) << script.error().message();
    fs::path const bin = grok_tool_dir(run.dir.path(), GetParam());
    run.add_session("g1", "/p/g1");
    run.add_session("ro", "/p/ro");
    run.approvals->set_response_only("ro", true);
    auto env_of = [&](std::string const& session, std::string const& token) {
        return agents::grok::build_env(run.dir / "grok-home", run.port(), session, token);
    };
    Json const read = {{"hook_event_name", "pre_tool_use"}, {"tool_name", "read_file"},
                       {"tool_input", {{"path", "a"}}}};
    Json const denial = {{"decision", "deny"},
                         {"reason", "Ravelthorn could not be reached to approve this tool call."}};

    struct Case {
        std::string name;
        std::string session;
        std::optional<std::string> token;  // none: the server's own
        int exit_code;
        Json verdict;
    } const cases[] = {
        {"allowed read", "g1", std::nullopt, 0, {{"decision", "allow"}}},
        // The session tag reaches the server, so the response-only rule applies.
        {"response-only session", "ro", std::nullopt, 0,
         {{"decision", "deny"}, {"reason", "Tools are disabled for this response-only turn."}}},
        {"wrong token", "g1", std::string(64, 'f'), 2, denial},
        {"no token", "g1", std::string(), 2, denial},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GrokHookAnswer answer = run_grok_hook(*script, bin, env_of(c.session, c.token.value_or(run.token())), read);
        EXPECT_EQ(answer.exit_code, c.exit_code);
        EXPECT_EQ(answer.verdict, c.verdict);
    }

    std::uint16_t const port = run.port();
    run.server->stop();
    GrokHookAnswer gone = run_grok_hook(
        *script, bin, agents::grok::build_env(run.dir / "grok-home", port, "g1", run.token()), read);
    EXPECT_EQ(gone.exit_code, 2);
    EXPECT_EQ(gone.verdict, denial);
}

INSTANTIATE_TEST_SUITE_P(JqOrNot, GrokHookScriptTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "WithJq" : "WithoutJq"; });

}  // namespace
}  // namespace ravel::approval
