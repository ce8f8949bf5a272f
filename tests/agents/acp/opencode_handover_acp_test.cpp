// An OpenCode handover run over the ACP session runtime and the fake agent:
// the turn's events leave through the session event path and reach the
// run's listener, which answers with the turn's text, cost and tokens.
#include "acp_session_fixture.h"

#include <cstdlib>

#include "agents/emission/session_event_listeners.h"
#include "agents/opencode/managed_config.h"
#include "agents/session_config.h"
#include "session/opencode_handover_admission.h"
#include "session/opencode_handover_run.h"
#include "support/git_repo.h"
#include "team/team_registry.h"

namespace ravel::agents::acp::session_test {
namespace {

// Puts run_opencode_orchestration on top of the fixture's fake agent: the run gets an Adapter that
// starts a scripted process, and the rest of the path stays the one the run itself takes.
struct HandoverOverAcp : AcpSessionFixture {
    // Held by pointer because the repository is made in SetUp, once the base fixture is ready and
    // git's configuration is isolated.
    std::unique_ptr<test::GitRepo> repo;
    // Counts spawn_session calls. It lives in the fixture because each adapter lookup returns a
    // new Adapter; atomic, so the count holds whichever thread spawns.
    std::atomic<int> spawned{0};

    // Starts the fake agent for the session create_session asks for.
    class Adapter final : public AgentAdapter {
    public:
        explicit Adapter(HandoverOverAcp& fixture) : fixture_(fixture) { caps_.agent_id = AgentId::OpenCode; }
        AgentId agent_id() const override { return AgentId::OpenCode; }
        AgentCapabilitySet const& capabilities() const override { return caps_; }
        AgentResult<std::string> detect_binary() const override {
            return test::build_program("fake_acp").string();
        }
        // The method is const, yet it changes the fixture: constness stops at the reference
        // fixture_.
        AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const&, std::string,
                                                                       std::optional<std::uint16_t>,
                                                                       SessionConfig&& config) const override {
            ++fixture_.spawned;
            // Takes over the id the run chose, so that the fixture's session_id names this
            // session. A failed run returns no id, and the checks on removal then depend on this
            // one.
            fixture_.session_id = config.session_id;
            auto handle = fixture_.start(fixture_.launch());
            if (!handle) return std::unexpected(AgentError::spawn_failed("fake agent did not start"));
            return std::unique_ptr<AgentProcessHandle>(std::move(handle));
        }
        std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const&) const override {
            return {};
        }

    private:
        HandoverOverAcp& fixture_;
        AgentCapabilitySet caps_;
    };

    void SetUp() override {
        // The base set-up comes first, since the steps below use its dir and shell.
        AcpSessionFixture::SetUp();
        test::isolate_git_config();
        repo = std::make_unique<test::GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
        // The run finds its shared parts through the shell's states. The listener set is read back
        // at the end of the first test, to see that no run left its listener behind.
        shell->states().manage(std::make_shared<ravel::session::ActiveHandoverRegistry>());
        shell->states().manage(std::make_shared<SessionEventListeners>());
        shell->states().manage(std::make_shared<TeamRegistry>());
    }

    /// A run; through the application's registry when registered is set.
    std::expected<ravel::session::OpenCodeRunResult, std::string> run(std::string run_id, bool registered = false) {
        ravel::session::OpenCodeRunArgs args;
        args.run_id = std::move(run_id);
        args.project_path = repo->path().string();
        args.prompt = "Finish the migration.";
        ravel::session::OpenCodeRunOptions options;
        // With registered set, options.adapters stays unset and the run looks the agent up itself;
        // otherwise whatever id it asks for yields the fake adapter.
        if (!registered)
            options.adapters = [this](AgentId) -> std::shared_ptr<AgentAdapter const> {
                return std::make_shared<Adapter>(*this);
            };
        return ravel::session::run_opencode_orchestration(app, *state, std::move(args), options);
    }

    // Moves the handles out under the lock and shuts them down after releasing it, so no shutdown
    // runs while process_handles is locked.
    void shut_down_live_sessions() {
        std::vector<std::unique_ptr<AgentProcessHandle>> handles;
        {
            auto live = state->process_handles.lock();
            for (auto& [_, h] : *live) handles.push_back(std::move(h));
            // The entries hold null pointers after the moves, so they are dropped before another
            // thread can take the lock and see them.
            live->clear();
        }
        for (auto& h : handles) std::move(*h).shutdown();
    }
};

// Scenario step in which the agent reports its context use and a cost; the test expects the run to
// return this amount as cost_usd.
Json usage_update(double cost) {
    return Json{{"update", {{"sessionUpdate", "usage_update"}, {"used", 1000}, {"size", 200000},
                            {"cost", {{"amount", cost}, {"currency", "USD"}}}}}};
}

TEST_F(HandoverOverAcp, TheTurnOfTheAgentIsTheRunsAnswer) {
    struct Case {
        std::string name;
        Json answer;  ///< of session/prompt
        // Empty when the run must succeed; otherwise the exact error text of the run.
        std::optional<std::string> error;
        std::optional<Json> instead_of_answer = std::nullopt;  ///< a last step that replaces the answer
    };
    std::vector<Case> const cases = {
        {"end_turn",
         Json{{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 120}, {"outputTokens", 34}}}}}},
         std::nullopt},
        {"refused by the agent", Json{{"error", {{"code", -32000}, {"message", "model overloaded"}}}},
         "session/prompt failed: rpc error -32000: model overloaded"},
        // The prompt in flight fails when the agent's output closes; the run
        // ends on that failure at once instead of waiting out its limit.
        {"the agent exits mid-turn", Json::object(), "session/prompt failed: request was cancelled",
         Json{{"exit", 3}}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers the request that the first step saved as "p". The loop copies the case's
        // "result" or "error" next to it; for the exit case nothing is added, and value_or leaves
        // this step out in favour of the exit.
        Json reply{{"reply", "p"}};
        for (auto& [k, v] : c.answer.items()) reply[k] = v;
        // no_reply keeps the prompt open, so the two text chunks and the usage arrive during the
        // turn and the answer closes it.
        scenario({Json{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", "p"}, {"no_reply", true}},
                  Json{{"update", {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", "Migrated "}}}}}},
                  Json{{"update", {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", "3 tables."}}}}}},
                  usage_update(0.05), c.instead_of_answer.value_or(reply)});
        // Each case gets its own run id: run-acp-1, run-acp-2, run-acp-3.
        auto result = run("run-acp-" + std::to_string(++n));
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            // The two chunks are joined in order of arrival, with nothing put between them.
            EXPECT_EQ(result->output, "Migrated 3 tables.");
            EXPECT_DOUBLE_EQ(result->cost_usd, 0.05);
            EXPECT_EQ(result->input_tokens, 120u);
            EXPECT_EQ(result->output_tokens, 34u);
            EXPECT_TRUE(state->process_handles.lock()->contains(*result->session_id)) << "the session stays";
            auto prompts = received("session/prompt");
            ASSERT_EQ(prompts.size(), 1u);
            EXPECT_EQ(prompts[0]["params"]["prompt"][0]["text"], "Finish the migration.");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(state->process_handles.lock()->contains(session_id)) << "the fresh session is removed";
            EXPECT_FALSE(state->sessions.lock()->contains(session_id));
        }
        // A successful run leaves its session alive, so it is ended here before the next scenario
        // starts.
        shut_down_live_sessions();
    }
    // One spawn per case: a failed turn is not tried again with a second agent.
    EXPECT_EQ(spawned, 3);
    // The listener is gone after success, refusal and exit alike.
    EXPECT_EQ(shell->state<SessionEventListeners>()->size(), 0u);
}

TEST_F(HandoverOverAcp, ARunReachesTheRegisteredOpenCodeAgent) {
    fs::path const bin = dir / "bin";
    fs::create_directories(bin);
    // The fake agent poses as the opencode program: the link stands in a directory placed first in
    // PATH, so a lookup by name finds it before an installed one.
    fs::create_symlink(test::build_program("fake_acp"), bin / "opencode");
    char const* path = std::getenv("PATH");
    // getenv returns null for an unset PATH, hence the fallback. The new string is complete before
    // set changes the environment, so path is not read afterwards.
    env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    shell->states().manage(std::make_shared<opencode::OpenCodeConfigLocks>());
    scenario({Json{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", "p"}, {"no_reply", true}},
              Json{{"update", {{"sessionUpdate", "agent_message_chunk"},
                               {"content", {{"type", "text"}, {"text", "All done."}}}}}},
              Json{{"reply", "p"}, {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 7}}}}}}});
    auto result = run("run-registered", true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, "All done.");
    EXPECT_EQ(result->input_tokens, 7u);
    // Shows that the link was started, and so that the registered adapter found it by way of PATH.
    EXPECT_EQ(agent_run().argv().at(0), (bin / "opencode").string());
    {
        // The block ends the lock before the sessions are shut down; info refers into the locked
        // map and must not outlive it.
        auto sessions = state->sessions.lock();
        auto const& info = sessions->at(*result->session_id);
        EXPECT_EQ(info.agent_id, AgentId::OpenCode);
        EXPECT_EQ(info.name, "OpenCode handover run-registered");
    }
    shut_down_live_sessions();
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
