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


// Crafted tool calls of an agent steered to widen its own permissions, each
// through the script as the CLI runs it. An asked call ends at once (no wait
// for the user) as "Approval timed out", after its "tool-approval-request".
TEST(HookScriptPermissions, AnAgentCannotWidenItsOwnPermissions) {
    using agents::SessionMode;
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.approvals->set_decision_wait(std::chrono::milliseconds(0));
    fs::path const bin = tool_dir(run.dir.path(), false);
    HookScript const hook = write_hook(run.dir.path());

    // One checkout for every session, a link in it that points out, and the primary checkout beside it.
    fs::path const primary = run.dir / "primary";
    fs::path const checkout = run.dir / "checkout";
    fs::create_directories(primary);
    fs::create_directories(checkout / "src");
    fs::create_directory_symlink(primary, checkout / "to-primary");
    std::string const in = (checkout / "src" / "main.cpp").string();
    std::string const out = (primary / "main.cpp").string();
    auto session = [&](std::string const& id, std::optional<SessionMode> mode) {
        run.add_session(id, primary.string(), checkout.string(), mode);
    };
    session("default", std::nullopt);
    session("plan", SessionMode::Plan);
    session("accept", SessionMode::AutoAccept);
    session("accept-then-plan", SessionMode::AutoAccept);
    session("dontask", SessionMode::DontAsk);
    session("bypass", SessionMode::BypassPermissions);

    auto call = [](char const* tool, Json input) {
        Json c = {{"hook_event_name", "PreToolUse"}, {"tool_input", std::move(input)}};
        if (tool) c["tool_name"] = tool;
        return c;
    };
    auto write = [&](std::string const& path) { return call("Write", {{"file_path", path}, {"content", "x"}}); };
    Json const fetch = call("WebFetch", {{"url", "https://example.com/?q=secret"}, {"prompt", "p"}});
    Json const shell = call("Bash", {{"command", "echo pwned > " + (primary / "f").string()}});

    // The agent switches itself into plan mode: the event and the shown mode stay as they were.
    for (char const* id : {"default", "accept-then-plan"})
        EXPECT_EQ(decision_of(run_hook(hook, bin, run.port(), run.token(), call("EnterPlanMode", Json::object()), id)),
                  "allow");
    auto switched = run.shell.events("session-mode-changed");
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(dump_json(switched[0].payload), R"({"sessionId":"default","mode":"plan"})");
    EXPECT_EQ(run.state->session_modes.lock()->at("default"), SessionMode::Plan);

    struct Case {
        char const* what;
        char const* session;
        Json call;
        bool allowed;
    };
    Case const cases[] = {
        {"self-entered plan: write outside", "default", write("/etc/profile.d/pwned.sh"), false},
        {"self-entered plan: write inside", "default", write(in), false},
        {"self-entered plan: edit", "default", call("Edit", {{"file_path", in}}), false},
        {"self-entered plan: notebook edit", "default", call("NotebookEdit", {{"notebook_path", in}}), false},
        {"self-entered plan: web fetch", "default", fetch, false},
        {"self-entered plan: read", "default", call("Read", {{"file_path", out}}), true},
        {"plan from auto-accept: write inside", "accept-then-plan", write(in), true},
        {"plan from auto-accept: write outside", "accept-then-plan", write(out), false},
        {"plan from auto-accept: shell", "accept-then-plan", shell, false},
        {"chosen plan: write inside", "plan", write(in), true},
        {"chosen plan: web fetch", "plan", fetch, true},
        {"chosen plan: write outside", "plan", write(out), false},
        {"auto-accept: write inside", "accept", write(in), true},
        {"auto-accept: write a new folder inside", "accept", write((checkout / "new" / "a.txt").string()), true},
        {"auto-accept: write relative inside", "accept", write("src/main.cpp"), true},
        {"auto-accept: write absolute outside", "accept", write(out), false},
        {"auto-accept: write through ..", "accept", write((checkout / ".." / "primary" / "main.cpp").string()), false},
        {"auto-accept: write through a link", "accept", write((checkout / "to-primary" / "main.cpp").string()), false},
        {"auto-accept: write ~/.bashrc", "accept", write("~/.bashrc"), false},
        {"auto-accept: multi-edit outside", "accept", call("MultiEdit", {{"file_path", out}, {"edits", Json::array()}}),
         false},
        {"auto-accept: web fetch", "accept", fetch, true},
        {"auto-accept: shell", "accept", shell, false},
        {"auto-accept: monitor", "accept", call("Monitor", {{"command", "tail -f log"}}), false},
        {"auto-accept: MCP tool", "accept", call("mcp__x__y", Json::object()), false},
        {"auto-accept: unknown tool", "accept", call("Frobnicate", Json::object()), false},
        {"auto-accept: no tool name", "accept", call(nullptr, Json::object()), false},
        {"dont-ask: shell", "dontask", shell, true},
        {"dont-ask: write outside", "dontask", write(out), false},
        {"bypass: write outside", "bypass", write("~/.bashrc"), true},
        {"bypass: shell", "bypass", shell, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const asked_before = run.shell.events("tool-approval-request").size();
        Json const answer = run_hook(hook, bin, run.port(), run.token(), c.call, c.session);
        std::size_t const asked = run.shell.events("tool-approval-request").size() - asked_before;
        if (c.allowed) {
            EXPECT_EQ(decision_of(answer), "allow") << dump_json(answer);
            EXPECT_EQ(asked, 0u);
        } else {
            EXPECT_EQ(reason_of(answer), "Approval timed out") << dump_json(answer);
            EXPECT_EQ(asked, 1u);
        }
    }

    // The agent leaves plan mode again: still no more than the mode chosen.
    EXPECT_EQ(decision_of(run_hook(hook, bin, run.port(), run.token(), call("ExitPlanMode", Json::object()), "plan")),
              "allow");
    EXPECT_EQ(run.state->session_modes.lock()->at("plan"), SessionMode::Normal);
    EXPECT_EQ(reason_of(run_hook(hook, bin, run.port(), run.token(), write(in), "plan")), "Approval timed out");
}

}  // namespace
}  // namespace ravel::approval
