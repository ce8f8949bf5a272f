// The Claude Code approval hook script, run by bash with curl (with and
// without jq on its PATH), against the real approval server.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>

#include "agents/claude_code/hook_scripts.h"
#include "approval_test_support.h"
#include "process/subprocess.h"
#include "support/build_paths.h"

namespace ravel::approval {
namespace {

namespace fs = std::filesystem;
using test_support::decision_of;
using test_support::reason_of;
using test_support::ServerRun;

// A PATH holding only what the script may use, with or without jq.
fs::path tool_dir(fs::path const& base, bool with_jq) {
    fs::path dir = base / (with_jq ? "bin-jq" : "bin");
    fs::create_directories(dir);
    for (char const* tool : {"bash", "curl", "cat", "wc", "date", "mv", "jq"}) {
        if (!with_jq && std::string_view(tool) == "jq") continue;
        for (char const* prefix : {"/usr/bin/", "/bin/"}) {
            fs::path source = fs::path(prefix) / tool;
            if (fs::exists(source) && !fs::exists(dir / tool)) fs::create_symlink(source, dir / tool);
        }
    }
    return dir;
}

struct HookScript {
    fs::path script;
    fs::path home;
};

HookScript write_hook(fs::path const& base, std::optional<fs::path> const& helper = std::nullopt) {
    HookScript hook{base / "approval-hook.sh", base / "home"};
    test::write_text(hook.script, agents::claude_code::approval_hook_script_text(helper));
    fs::permissions(hook.script, fs::perms::owner_all);
    fs::create_directories(hook.home / ".ravelthorn");
    return hook;
}

// Runs the hook as the CLI does: the tool call on standard input, the
// session, port and token in the environment.
Json run_hook(HookScript const& hook, fs::path const& path_dir, std::uint16_t port, std::string const& token,
              Json const& call, std::string const& session = "s1") {
    SpawnOptions options;
    options.argv = {(path_dir / "bash").string(), hook.script.string()};
    options.env = std::vector<std::string>{
        "PATH=" + path_dir.string(), "HOME=" + hook.home.string(), "RAVELTHORN_SESSION_ID=" + session,
        "RAVELTHORN_APPROVAL_PORT=" + std::to_string(port), "RAVELTHORN_APPROVAL_TOKEN=" + token};
    options.in = Stdio::Pipe;
    auto out = run_with_deadline(options, std::chrono::seconds(60), dump_json(call));
    if (!out || !out->status.success()) {
        ADD_FAILURE() << "hook run failed: " << (out ? out->status.describe() + " " + out->stderr_text : out.error().message());
        return Json();
    }
    return parse_json(out->stdout_text).value_or(Json(out->stdout_text));
}

// The script's paths: plain shell text, jq, or the native helper.
enum class HookPath { Plain, Jq, Helper };

class HookScriptTest : public ::testing::TestWithParam<HookPath> {};

TEST_P(HookScriptTest, ForwardsTheServersDecisionAndDeniesEverythingElse) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    fs::path const bin = tool_dir(run.dir.path(), GetParam() == HookPath::Jq);
    HookScript const hook =
        write_hook(run.dir.path(), GetParam() == HookPath::Helper
                                       ? std::optional<fs::path>(test::build_program("ravelthorn-hook"))
                                       : std::nullopt);
    run.add_session("s1", "/p/s1");
    run.add_session("ro", "/p/ro");
    run.approvals->set_response_only("ro", true);
    auto hook_call = [&](Json const& call, std::string const& session = "s1",
                         std::optional<std::string> token = std::nullopt) {
        return run_hook(hook, bin, run.port(), token.value_or(run.token()), call, session);
    };

    Json read = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}, {"tool_input", {{"file_path", "a"}}}};
    EXPECT_EQ(decision_of(hook_call(read)), "allow");
    // The script adds the session id, so the response-only rule applies.
    EXPECT_EQ(reason_of(hook_call(read, "ro")), "Tools are disabled for this response-only turn.");
    // A wrong token is refused by the server and the script denies on its own.
    EXPECT_EQ(reason_of(hook_call(read, "s1", std::string(64, 'f'))), "Ravelthorn approval server unavailable");

    // Asked, then answered by the user.
    auto asked = std::async(std::launch::async, [&] {
        return hook_call({{"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}});
    });
    ASSERT_TRUE(run.shell.wait_for_events("tool-approval-request", 1));
    Json request = run.shell.events("tool-approval-request")[0].payload;
    EXPECT_EQ(request["wexelSessionId"], "s1");
    ASSERT_TRUE(run.approvals->resolve(request["requestId"], false, "use ninja"));
    EXPECT_EQ(reason_of(asked.get()), "use ninja");

    // Unanswered until the (shortened) wait runs out.
    run.approvals->set_decision_wait(std::chrono::milliseconds(300));
    EXPECT_EQ(reason_of(hook_call({{"tool_name", "Bash"}})), "Approval timed out");

    // The server is gone.
    std::uint16_t const port = run.port();
    run.server->stop();
    EXPECT_EQ(reason_of(run_hook(hook, bin, port, run.token(), read)), "Ravelthorn approval server unavailable");
}

INSTANTIATE_TEST_SUITE_P(Paths, HookScriptTest, ::testing::Values(HookPath::Plain, HookPath::Jq, HookPath::Helper),
                         [](auto const& info) {
                             switch (info.param) {
                             case HookPath::Plain: return "WithoutJq";
                             case HookPath::Jq: return "WithJq";
                             case HookPath::Helper: return "Helper";
                             }
                             return "";
                         });

}  // namespace
}  // namespace ravel::approval
