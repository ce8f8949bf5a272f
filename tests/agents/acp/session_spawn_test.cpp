// Starting OpenCode and Grok Build sessions through their adapters, with the
// fake ACP agent installed under the agents' own names.
#include "agents/acp/session_spawn.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/acp/acp_adapter.h"
#include "agents/acp/handshake.h"
#include "agents/acp/session_state.h"
#include "agents/opencode/managed_config.h"
#include "agents/registry.h"
#include "approval/private_review_context.h"
#include "agents/acp/acp_spawn_fixture.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"

namespace ravel::agents::acp::session_test {
namespace {

TEST_F(AcpSpawnFixture, AnOpenCodeSessionOpensThroughTheRegistry) {
    auto registered = registry::registered_ids();
    // The comparison covers order as well as content, so registering another agent or moving one
    // means changing this list.
    ASSERT_EQ(registered, (std::vector<AgentId>{AgentId::ClaudeCode, AgentId::Codex, AgentId::OpenCode, AgentId::Grok}));
    SessionConfig c = config();
    c.model = "openai/gpt-5";
    c.instructions = "be brief";
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap/mcp"}};
    auto handle = start_with(kOpenCodeProfile, std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();

    auto run = agent_run();
    EXPECT_EQ(run.argv(), (std::vector<std::string>{(bin / "opencode").string(), "acp", "--cwd", workspace.string()}));
    auto initialize = received("initialize");
    ASSERT_EQ(initialize.size(), 1u);
    EXPECT_EQ(initialize[0]["params"], acp_initialize_params());
    auto opened = received("session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["params"]["cwd"], workspace.string());
    EXPECT_EQ(opened[0]["params"]["mcpServers"][0]["name"], "ravelthorn_project_context");
    EXPECT_FALSE(opened[0]["params"].contains("_meta")) << "OpenCode takes its instructions from opencode.json";

    // The model has to reach OpenCode through this file in the workspace, since the command line
    // checked above carries only the working directory.
    std::ifstream config_file(workspace / "opencode.json");
    auto written = Json::parse(config_file);
    EXPECT_EQ(written.value("model", ""), "openai/gpt-5");
    EXPECT_EQ(acp(*handle).instructions_file(), std::optional(workspace / ".ravelthorn" / "opencode-instructions.md"));

    // The fake agent makes up this id. The same value must then turn up in three places: the
    // session's own state, the stored session and the application's map keyed by our session id.
    std::string const acp_id = acp(*handle).state()->lock()->acp_session_id;
    EXPECT_TRUE(acp_id.starts_with("ses_fake_"));
    EXPECT_EQ(stored_cli_session_id(), acp_id);
    EXPECT_EQ(state->cli_session_ids.lock()->at(session_id), acp_id);
    {
        // The block ends the lock early, so it isn't held during the waits, the message and the
        // shutdown below.
        auto data = acp(*handle).state()->lock();
        EXPECT_EQ(data->current_model, "openai/gpt-5");
        EXPECT_EQ(data->model_list, Json::array());
        ASSERT_TRUE(data->internal_mcp_server);
        EXPECT_EQ(data->internal_mcp_server->name, "ravelthorn_project_context");
    }
    // Waiting for the later of the two events first makes the exact list below meaningful:
    // `session_init` has to come before `cli_session_id`, with nothing between or after them yet.
    ASSERT_TRUE(wait_for_event(chat(), "cli_session_id"));
    EXPECT_EQ(types_of(chat()), (std::vector<std::string>{"session_init", "cli_session_id"}));
    EXPECT_EQ(events_of(chat(), "session_init")[0].value("model", ""), "openai/gpt-5");

    ASSERT_TRUE((*handle)->send_user_message("hi"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    // Shutdown is called on an rvalue, so the session counts as used up and the handle isn't
    // touched again. The ledger is polled because its record may go a little after the call
    // returns.
    std::move(**handle).shutdown();
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }, 5s));
}

TEST_F(AcpSpawnFixture, AGrokBuildSessionGetsItsHomeRulesAndModels) {
    // The scripted `initialize` answer carries the models under `_meta.modelState`. No model is
    // set in the config here, so "grok-code" and its 256000 tokens further down can be traced to
    // this answer.
    scenario({Json{{"auto", Json{{"method", "initialize"},
                                 {"result", Json::parse(R"({"protocolVersion": 1, "agentCapabilities": {},
                                     "_meta": {"modelState": {"currentModelId": "grok-code",
                                       "availableModels": [{"modelId": "grok-code", "name": "Grok Code",
                                         "_meta": {"totalContextTokens": 256000}}]}}})")}}}}});
    SessionConfig c = config();
    c.instructions = "  be brief  ";
    c.extra_instructions = "use tabs\n";
    auto handle = start_with(kGrokProfile, std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = agent_run();
    auto const& env = run.start["env"];
    EXPECT_EQ(env.value("RAVELTHORN_APPROVAL_PORT", ""), "4100");
    EXPECT_EQ(env.value("RAVELTHORN_SESSION_ID", ""), session_id);
    EXPECT_EQ(env.value("GROK_HOME", ""), (dir / "home" / ".ravelthorn" / "grok-home").string());
    auto opened = received("session/new");
    ASSERT_EQ(opened.size(), 1u);
    // Both instruction texts are trimmed and joined by a blank line: "  be brief  " and "use
    // tabs\n" give "be brief\n\nuse tabs". The trimming happens before the request parameters are
    // built, as `acp_session_open_params` itself keeps surrounding white space.
    EXPECT_EQ(opened[0]["params"]["_meta"], (Json{{"rules", "be brief\n\nuse tabs"}}));
    auto data = acp(*handle).state()->lock();
    EXPECT_EQ(data->current_model, "grok-code");
    EXPECT_EQ(data->context_window, std::optional<std::uint64_t>(256000));
    ASSERT_TRUE(data->model_list.is_array());
    ASSERT_EQ(data->model_list.size(), 1u);
    // `data` lives until the end of the test, so the lock is given up by hand before waiting for
    // an event and shutting down.
    data.unlock();
    ASSERT_TRUE(wait_for_event(chat("grok"), "cli_session_id"));
    std::move(**handle).shutdown();
}

TEST_F(AcpSpawnFixture, AFailedStartLeavesNoProcessAndNoStoredToken) {
    auto const rejected = Json{{"code", -32000}, {"message", "mcp refused"}};
    // `steps` scripts the fake agent, and empty steps leave it at its default behaviour. `resume`
    // decides which request opens the session: a token leads to `session/load`, none to
    // `session/new`.
    struct Case {
        char const* name;
        std::vector<Json> steps;
        std::optional<std::string> resume;
        std::string message;
    };
    // The order of checks shows in the two cases without steps. The agent offers no `loadSession`
    // in either, yet " ses_old" is reported as an invalid id, so the token is examined before the
    // capability. The case with another id has to advertise `loadSession` to get as far as the
    // answer, and "SES_OLD" differs from "ses_old" only in letter case, so ids are compared
    // exactly.
    std::vector<Case> const cases = {
        {"initialize fails",
         {Json{{"auto", Json{{"method", "initialize"}, {"error", rejected}}}}},
         std::nullopt,
         "Protocol error: initialize failed: rpc error -32000: mcp refused"},
        {"load without loadSession", {}, std::string("ses_old"),
         "Capability not supported by OpenCode: session/load (agent did not advertise loadSession)"},
        {"malformed resume token", {}, std::string(" ses_old"),
         "Protocol error: resume token carried an invalid ACP session id"},
        {"load answers another id",
         {Json{{"capabilities", Json{{"loadSession", true}}}},
          Json{{"auto", Json{{"method", "session/load"}, {"result", Json{{"sessionId", "SES_OLD"}}}}}}},
         std::string("ses_old"),
         "Protocol error: session/load returned a different sessionId than requested"},
        {"new answers no id", {Json{{"auto", Json{{"method", "session/new"}, {"result", Json::object()}}}}},
         std::nullopt, "Protocol error: session/new response carried no valid sessionId"},
        {"new answers a non-object", {Json{{"auto", Json{{"method", "session/new"}, {"result", Json::array()}}}}},
         std::nullopt, "Protocol error: session/new returned an invalid non-object response"},
    };
    for (auto const& c : cases) {
        // The cases share one workspace, session id and shell, so whatever a failed start left
        // behind would also show up in the cases after it.
        scenario(c.steps);
        SessionConfig cfg = config();
        cfg.resume_cli_session_id = c.resume;
        cfg.instructions = "be brief";
        auto handle = start_with(kOpenCodeProfile, std::move(cfg));
        ASSERT_FALSE(handle) << c.name;
        EXPECT_FALSE(fs::exists(workspace / ".ravelthorn" / "opencode-instructions.md"))
            << c.name << ": the failed start released its instructions file";
        EXPECT_EQ(handle.error().message(), c.message) << c.name;
        EXPECT_EQ(ledger_records(), 0u) << c.name << ": the child was reaped before the error returned";
        EXPECT_EQ(stored_cli_session_id(), std::nullopt) << c.name;
        // Not even `session_init` may be sent: a chat hears nothing of a start that fails, and the
        // caller learns of it from the returned error.
        EXPECT_TRUE(shell->events(chat()).empty()) << c.name;
    }
}

TEST_F(AcpSpawnFixture, ARejectedSessionRequestIsRetriedOnceWithoutTheInternalServer) {
    // The scripted error is used up by the first `session/new`, so the second attempt gets the
    // agent's ordinary answer and the start succeeds.
    scenario({Json{{"expect", "request"},
                   {"method", "session/new"},
                   {"error", Json{{"code", -32602}, {"message", "bad mcp"}}}}});
    SessionConfig c = config();
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap/mcp"}};
    auto handle = start_with(kOpenCodeProfile, std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    auto opened = received("session/new");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0]["params"]["mcpServers"].size(), 1u);
    EXPECT_EQ(opened[1]["params"]["mcpServers"], Json::array());
    // The state must match the request that was accepted. Keeping the server's entry after the
    // retry would claim a connection the agent was never given.
    EXPECT_FALSE(acp(*handle).state()->lock()->internal_mcp_server);
    std::move(**handle).shutdown();
}

TEST_F(AcpSpawnFixture, ASessionRequestThatTimesOutEndsTheStartWithoutARetry) {
    // Only an error answer earns the retry without the internal server: an
    // agent that stays silent must not make the user wait a second time.
    scenario({Json{{"auto", Json{{"method", "session/new"}, {"mode", "never"}}}}});
    SessionConfig c = config();
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap/mcp"}};
    AcpSpawnSettings s = settings();
    // A short limit keeps the test quick and appears in the expected message as 300ms. The session
    // is spawned directly here to pass these settings in, and the internal server is configured so
    // that a retry would have been possible.
    s.request_limit = 300ms;
    auto handle = spawn_acp_session(app, kOpenCodeProfile, std::move(c), (bin / "opencode").string(), 4100, s);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "Protocol error: session/new failed: session/new timed out after 300ms");
    EXPECT_EQ(received("session/new").size(), 1u);
    EXPECT_EQ(ledger_records(), 0u);
    EXPECT_TRUE(shell->events(chat()).empty());
}

TEST_F(AcpSpawnFixture, RefusesBeforeStartingAnything) {
    struct Case {
        char const* name;
        AgentProfile const* profile;
        std::string program;
        std::optional<std::uint16_t> port;
        std::string message;
    };
    // The last case names an agent installed in `bin`, so the absent port is its only reason to
    // fail. Messages are compared as prefixes because the text after "opencode acp: " for a failed
    // PATH search isn't pinned down here.
    std::vector<Case> const cases = {
        {"absolute path that does not exist", &kGrokProfile, "/opt/bin/grok", 4100,
         "Spawn failed: grok acp: executable path does not exist or is not a file: /opt/bin/grok"},
        {"a directory", &kOpenCodeProfile, bin.string(), 4100,
         "Spawn failed: opencode acp: executable path does not exist or is not a file: " + bin.string()},
        {"bare name not on PATH", &kOpenCodeProfile, "ravelthorn-no-such-agent", 4100,
         "Spawn failed: opencode acp: "},
        {"grok without approval port", &kGrokProfile, (bin / "grok").string(), std::nullopt,
         "Spawn failed: Grok Build cannot start without Ravelthorn's approval server"},
    };
    for (auto const& c : cases) {
        AcpAdapter const adapter(*c.profile, settings());
        auto handle = adapter.spawn_session(app, c.program, c.port, config());
        ASSERT_FALSE(handle) << c.name;
        EXPECT_TRUE(handle.error().message().starts_with(c.message)) << c.name << ": " << handle.error().message();
        EXPECT_EQ(ledger_records(), 0u) << c.name;
    }
}

TEST_F(AcpSpawnFixture, AManagedSessionIsRefusedBeforeItsGates) {
    {
        // The block releases the database lock before the adapter is called, which has to look up
        // this row to learn that the session is managed.
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute_batch(
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('" + session_id + "', 'r', 's', 1, 'agent_turn', 0)"));
    }
    bool gates_ran = false;
    AcpSpawnSettings s = settings();
    // This gate notes that it ran and lets the start go on, so the refusal below can only come
    // from the policy gate. It writes to `gates_ran` by reference, which is why that variable is
    // declared before the settings and the adapter.
    s.managed_binary_gate = [&](std::string const&) -> std::expected<void, std::string> {
        gates_ran = true;
        return {};
    };
    s.managed_policy_gate = [&]() -> std::expected<void, std::string> {
        return std::unexpected(std::string("policy present"));
    };
    AcpAdapter const adapter(kOpenCodeProfile, s);
    // A resume token alone is enough to refuse a managed session, and `gates_ran` still being
    // false shows that this is decided before the binary gate.
    SessionConfig resume = config();
    resume.resume_cli_session_id = "ses_old";
    auto refused = adapter.spawn_session(app, (bin / "opencode").string(), 4100, std::move(resume));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Spawn failed: Managed OpenCode sessions cannot resume an ambient ACP session");
    EXPECT_FALSE(gates_ran);

    auto gated = adapter.spawn_session(app, (bin / "opencode").string(), 4100, config());
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().message(), "Spawn failed: OpenCode managed configuration gate failed: policy present");
    EXPECT_TRUE(gates_ran);
    // Neither refusal may leave a configuration in the workspace, so writing `opencode.json` has
    // to wait until the gates have passed.
    EXPECT_FALSE(fs::exists(workspace / "opencode.json"));
}

struct StubReviewSource final : PrivateReviewContextSource {
    // Three answers are possible: an error means that ownership can't be determined, an empty
    // optional that there is no review, and a context that the session is bound to one. The
    // default is no review.
    std::expected<std::optional<PrivateReviewContext>, std::string> answer = std::nullopt;
    std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(std::string const&) override {
        return answer;
    }
};

TEST_F(AcpSpawnFixture, APrivateReviewMustBeBoundAndOwned) {
    auto source = std::make_shared<StubReviewSource>();
    // It is registered under the interface type, while `source` keeps the stub's own type so that
    // each case can change `answer` afterwards.
    shell->states().manage(std::shared_ptr<PrivateReviewContextSource>(source));
    fs::create_directories(dir / "snapshot");
    struct Case {
        char const* name;
        std::expected<std::optional<PrivateReviewContext>, std::string> answer;
        std::string message;
    };
    // Each case gets one check further than the one before: the lookup fails, then the snapshot is
    // a real directory but not the workspace, then the path matches but no managed-session row
    // exists.
    std::vector<Case> const cases = {
        {"registry cannot tell", std::unexpected(std::string("Review event registry is unavailable")),
         "Spawn failed: Could not verify private review policy: Review event registry is unavailable"},
        {"snapshot elsewhere", PrivateReviewContext{(dir / "snapshot").string(), {}, "run"},
         "Spawn failed: Private review cwd does not match its backend-owned frozen snapshot"},
        {"bound but without a marker", PrivateReviewContext{workspace.string(), {}, "run"},
         "Spawn failed: Live private review ownership has no durable managed-session marker"},
    };
    for (auto const& c : cases) {
        source->answer = c.answer;
        auto handle = start_with(kOpenCodeProfile, config());
        ASSERT_FALSE(handle) << c.name;
        EXPECT_EQ(handle.error().message(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(workspace / "opencode.json")) << c.name;
    }
}

TEST(AcpSessionOpenParams, SendsInstructionsOnlyWhenTheyHoldText) {
    Json const servers = Json::array();
    struct Case {
        char const* name;
        // `key` is the name under `_meta` that takes the instructions. Without a key they are left
        // out even when they hold text.
        std::optional<std::string_view> key;
        std::optional<std::string> instructions;
        std::optional<Json> meta;
    };
    std::vector<Case> const cases = {
        {"no key", std::nullopt, std::string("x"), std::nullopt},
        {"only white space", "rules", std::string(" \n "), std::nullopt},
        {"surrounding white space kept", "rules", std::string(" x "), Json{{"rules", " x "}}},
    };
    for (auto const& c : cases) {
        Json const params = acp_session_open_params(std::nullopt, "/w", servers, c.key, c.instructions);
        EXPECT_EQ(params.contains("_meta") ? std::optional(params["_meta"]) : std::nullopt, c.meta) << c.name;
    }
    // An id given as the first argument becomes `sessionId`. Comparing the dumped text also fixes
    // the order of the fields and shows that `_meta` is absent, not null.
    Json const load = acp_session_open_params(std::string("ses_1"), "/w", servers, std::nullopt, std::nullopt);
    EXPECT_EQ(load.dump(), R"({"sessionId":"ses_1","cwd":"/w","mcpServers":[]})");
}

TEST(AcpChildEnvironment, BuildsTheChildsEnvironment) {
    std::vector<std::string> const parent{"HOME=/h", "SECRET=1", "PATH=/usr/bin", "LANG=C"};
    struct Case {
        char const* name;
        bool managed;
        std::vector<std::pair<std::string, std::string>> injection;
        std::vector<std::string> expected;
    };
    // Expected lists are in exact order. An unmanaged child keeps the parent's order, its PATH is
    // replaced in place, and new names such as K go to the end; an injected PATH beats the login
    // one. A managed child loses HOME, SECRET and the parent's PATH, so the login PATH is appended
    // after LANG.
    std::vector<Case> const cases = {
        {"inherits everything, login PATH", false, {}, {"HOME=/h", "SECRET=1", "PATH=/login", "LANG=C"}},
        {"an injected PATH wins", false, {{"PATH", "/mine"}, {"K", "v"}},
         {"HOME=/h", "SECRET=1", "PATH=/mine", "LANG=C", "K=v"}},
        {"managed keeps only allowed names", true, {{"RAVELTHORN_MANAGED_ORCHESTRATION", "1"}},
         {"LANG=C", "PATH=/login", "RAVELTHORN_MANAGED_ORCHESTRATION=1"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(acp_child_environment(parent, c.managed, "/login", c.injection), c.expected) << c.name;
    // The name alone doesn't mark an injection as managed: the value has to be "1", and "true"
    // doesn't count.
    EXPECT_TRUE(acp_injection_is_managed({{"RAVELTHORN_MANAGED_ORCHESTRATION", "1"}}));
    EXPECT_FALSE(acp_injection_is_managed({{"RAVELTHORN_MANAGED_ORCHESTRATION", "true"}}));
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
