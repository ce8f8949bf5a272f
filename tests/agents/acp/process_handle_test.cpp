// The handle's own operations on a live fake agent: mode changes, model
// changes, the capabilities announcement and what the shutdown releases.
#include "acp_session_fixture.h"

#include <fstream>
#include <future>
#include <thread>

#include "agents/opencode/model_list.h"

namespace ravel::agents::acp::session_test {
namespace {

// Builds the modes object an agent would advertise. Each id doubles as its display name, and the
// current mode is "build" whatever ids are passed, so a list should contain "build" to be
// consistent.
Json handle_test_modes(std::initializer_list<char const*> ids) {
    Json modes = Json::array();
    for (auto const* id : ids) modes.push_back(Json{{"id", id}, {"name", id}});
    return Json{{"currentModeId", "build"}, {"availableModes", modes}};
}

// One scenario step that makes the fake agent refuse the named method. The code and message come
// back in the expected error texts as "rpc error -32000: boom". The step is not used up by its
// first match: the failed return from plan below passes it once and sees two requests refused.
Json handle_test_failing(char const* method) {
    return Json{{"auto", {{"method", method}, {"error", {{"code", -32000}, {"message", "boom"}}}}}};
}

/// A new session record for the next case, so its events stand apart.
void handle_test_fresh_session(AcpSessionFixture& f, AgentId agent) {
    // The new id replaces the fixture's own, so call this before launch() and start(), as the
    // callers here do.
    f.session_id = uuid_v4();
    SessionInfo info;
    info.id = f.session_id;
    info.agent_id = agent;
    info.status = SessionStatus::Starting;
    (*f.state->sessions.lock())[f.session_id] = info;
}

using HandleTestModeRequests = std::vector<std::pair<std::string, std::string>>;  // (method, mode id sent)

// Each case writes the mode fields straight into the handle's shared state, applies one or two
// mode changes, and then compares three things: the returned texts, the requests the fake agent
// recorded and the mode left in the state.
TEST_F(AcpSessionFixture, ModeChangesReachTheAgentOnlyForPlan) {
    struct Case {
        char const* name;
        // Unset stands for an agent that advertised no modes at all.
        std::optional<Json> modes;
        // Chooses the request that carries a mode change: session/set_config_option when true,
        // session/set_mode when false.
        bool via_config_option = false;
        // The mode id that leaving plan goes back to. When unset, leaving plan is recorded locally
        // and no request goes out.
        std::optional<std::string> return_mode;
        std::optional<SessionMode> start_mode;
        std::vector<Json> steps;
        // Runs parallel to results: results[i] is the expected outcome of requested[i], so both
        // lists need the same length.
        std::vector<SessionMode> requested;
        std::vector<std::string> results;  // "" for success, else the error text
        HandleTestModeRequests sent;
        std::optional<SessionMode> final_mode;
    };
    // This refusal happens before anything is sent, which is why the rows expecting it have an
    // empty request list and keep the mode they started with.
    std::string const no_plan = "Capability not supported by OpenCode: plan-equivalent session mode (agent advertised none)";
    // The "architect-plan" row shows that a plan-equivalent id need not be exactly "plan", while
    // "review" does not qualify. In the last row the session starts in Plan and asks for
    // AutoAccept: the return to "build" fails and the mode becomes Normal. The following Plan is
    // therefore no repeat, so "plan" is sent, fails as well, and Normal remains.
    std::vector<Case> const cases = {
        {"another mode outside plan is only recorded", handle_test_modes({"build", "plan"}), false, "build", std::nullopt, {},
         {SessionMode::AutoAccept}, {""}, {}, SessionMode::AutoAccept},
        {"plan twice sends one request", handle_test_modes({"build", "plan"}), false, "build", std::nullopt, {},
         {SessionMode::Plan, SessionMode::Plan}, {"", ""}, {{"session/set_mode", "plan"}}, SessionMode::Plan},
        {"plan through the mode option", handle_test_modes({"build", "architect-plan"}), true, "build", std::nullopt, {},
         {SessionMode::Plan}, {""}, {{"session/set_config_option", "architect-plan"}}, SessionMode::Plan},
        {"leaving plan returns to the opening mode", handle_test_modes({"build", "plan"}), false, "build", std::nullopt, {},
         {SessionMode::Plan, SessionMode::BypassPermissions}, {"", ""},
         {{"session/set_mode", "plan"}, {"session/set_mode", "build"}}, SessionMode::BypassPermissions},
        {"leaving plan without an opening mode sends nothing", handle_test_modes({"build", "plan"}), false, std::nullopt,
         SessionMode::Plan, {}, {SessionMode::Normal}, {""}, {}, SessionMode::Normal},
        {"no plan-equivalent mode advertised", handle_test_modes({"build", "review"}), false, "build", std::nullopt, {},
         {SessionMode::Plan}, {no_plan}, {}, std::nullopt},
        {"no advertisement at all", std::nullopt, false, std::nullopt, SessionMode::AutoAccept, {},
         {SessionMode::Plan}, {no_plan}, {}, SessionMode::AutoAccept},
        {"a failed entry into plan changes nothing", handle_test_modes({"build", "plan"}), false, "build",
         SessionMode::AutoAccept, {handle_test_failing("session/set_mode")}, {SessionMode::Plan},
         {"Send failed: session mode change to \"plan\": rpc error -32000: boom"}, {{"session/set_mode", "plan"}},
         SessionMode::AutoAccept},
        {"a failed return from plan leaves normal, so plan is asked again", handle_test_modes({"build", "plan"}), false,
         "build", SessionMode::Plan, {handle_test_failing("session/set_mode")}, {SessionMode::AutoAccept, SessionMode::Plan},
         {"Send failed: session mode change to \"build\": rpc error -32000: boom",
          "Send failed: session mode change to \"plan\": rpc error -32000: boom"},
         {{"session/set_mode", "build"}, {"session/set_mode", "plan"}}, SessionMode::Normal},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(c.steps);
        auto handle = start();
        ASSERT_TRUE(handle);
        {
            // The inner block releases the state lock before the mode changes run, because they
            // work on this same state and would wait on a guard still held here.
            auto state = handle->state()->lock();
            state->mode_state = c.modes;
            state->modes_via_config_option = c.via_config_option;
            state->return_mode_id = c.return_mode;
            state->session_mode = c.start_mode;
            // Puts a default value into the optional, so has_value() is true until a mode change
            // clears it. The check at the end of the case depends on this starting point.
            state->mode_before_agent_switch.emplace();  // as after an agent's own switch
        }
        // Even positions call apply_mode and odd ones the detached form, so in a two-step case the
        // second change is the detached one. Single-step cases exercise only apply_mode.
        for (std::size_t i = 0; i < c.requested.size(); ++i) {
            // Alternate the two entry points: the detached form runs the same change.
            auto done = i % 2 == 0 ? handle->apply_mode(c.requested[i]) : (*handle->detached_apply_mode(c.requested[i]))();
            EXPECT_EQ(done ? std::string() : done.error().message(), c.results[i]) << i;
        }
        // Requests are gathered by method, so the order between the two methods is lost. That is
        // enough here because no case expects both, and the order within one method is kept.
        HandleTestModeRequests sent;
        for (auto const& r : received("session/set_mode"))
            sent.emplace_back("session/set_mode", r["params"].value("modeId", ""));
        for (auto const& r : received("session/set_config_option")) {
            // The option's id is fixed as "mode", and the wanted mode id travels in its value.
            EXPECT_EQ(r["params"].value("configId", ""), "mode");
            sent.emplace_back("session/set_config_option", r["params"].value("value", ""));
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(handle->state()->lock()->session_mode, c.final_mode);
        // A change that went through is a chosen mode: the agent's own switch no longer counts.
        bool const changed = std::ranges::any_of(c.results, [](std::string const& r) { return r.empty(); });
        // A change that is only recorded counts too: AutoAccept outside plan sends nothing, yet
        // clears the marker. In the failed return from plan the session mode does move to Normal,
        // but both calls report errors, so the marker must survive.
        EXPECT_EQ(handle->state()->lock()->mode_before_agent_switch.has_value(), !changed);
        std::move(*handle).shutdown();
        handle.reset();
        // Emptied between cases so that requests recorded for one agent are not counted for the
        // next. This comes after the shutdown, when the agent can no longer write there.
        fs::remove_all(records);
        fs::create_directories(records);
    }
}

// Tells three possible sources of the stored model apart: the old value "grok-3", the requested
// "grok-code" and the confirmed "grok-4-fast". As all three differ, the final value shows which
// one the handle used.
TEST_F(AcpSessionFixture, AModelChangeRecordsTheModelTheAgentConfirms) {
    struct Case {
        char const* name;
        AgentId agent;
        std::vector<Json> steps;
        std::string error;  // empty on success
        std::optional<std::string> model;
        // Whether the request reaches the agent. A refusal by the agent still counts as sent; a
        // refusal by the handle itself does not.
        bool sent;
    };
    // Wraps a result as the single scenario step that answers session/set_model with it.
    auto answering = [](Json result) {
        return std::vector<Json>{Json{{"auto", {{"method", "session/set_model"}, {"result", std::move(result)}}}}};
    };
    // Only an "Ok" entry under _meta.model replaces the requested name. An "Err" entry inside a
    // successful answer does not fail the change, so "grok-code" is recorded. A JSON-RPC error
    // does fail it, and "grok-3" stays.
    std::vector<Case> const cases = {
        {"the confirmed model wins", AgentId::Grok, answering(Json::parse(R"({"_meta":{"model":{"Ok":"grok-4-fast"}}})")),
         "", "grok-4-fast", true},
        {"without a confirmation the requested model", AgentId::Grok,
         answering(Json::parse(R"({"_meta":{"model":{"Err":"x"}}})")), "", "grok-code", true},
        {"a refused change keeps the model", AgentId::Grok, {handle_test_failing("session/set_model")},
         "Protocol error: session/set_model failed: rpc error -32000: boom", "grok-3", true},
        {"OpenCode serves no model change", AgentId::OpenCode, {},
         "Capability not supported by OpenCode: set_model (this ACP agent does not serve session/set_model)", "grok-3",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        handle_test_fresh_session(*this, c.agent);
        scenario(c.steps);
        auto handle = start(launch(c.agent));
        ASSERT_TRUE(handle);
        {
            auto state = handle->state()->lock();
            state->current_model = "grok-3";
            // The effort is seeded to show that the session_init following a model change repeats
            // the current effort and not just the new model.
            state->current_effort = "high";
        }
        auto done = handle->set_model("grok-code");
        EXPECT_EQ(done ? std::string() : done.error().message(), c.error);
        EXPECT_EQ(handle->state()->lock()->current_model, c.model);
        auto sent = received("session/set_model");
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        // The request names the model asked for, even in the row where the agent then confirms
        // another one.
        if (!sent.empty()) EXPECT_EQ(sent[0]["params"].value("modelId", ""), "grok-code");
        // Starting a session puts out no session_init by itself, as the refused rows prove by
        // finding none. The single event expected after a success therefore comes from the model
        // change.
        auto inits = events_of(chat(c.agent == AgentId::Grok ? "grok" : "opencode"), "session_init");
        if (c.error.empty()) {
            ASSERT_EQ(inits.size(), 1u);
            // Dereferencing is fine in this branch because the rows without an error text all name
            // a model.
            EXPECT_EQ(inits[0].value("model", ""), *c.model);
            EXPECT_EQ(inits[0].value("thinking_effort", ""), "high");
        } else {
            EXPECT_TRUE(inits.empty());
        }
        std::move(*handle).shutdown();
        handle.reset();
        fs::remove_all(records);
        fs::create_directories(records);
    }
}

// Checks the complete event sequence of initialize_capabilities() and which model list it carries:
// the shared catalogue for OpenCode, the session's own list for Grok.
TEST_F(AcpSessionFixture, TheCapabilitiesAnnouncementCarriesTheSessionsModels) {
    struct Case {
        char const* name;
        AgentId agent;
        std::string acp_session_id;
        std::vector<std::string> types;
        Json models;
    };
    // The cache is handed to the shell's managed states, where the handle can look it up, before
    // any session starts. It stays there for both cases, so the Grok row also shows that the
    // catalogue is not used for that agent.
    auto cache = std::make_shared<opencode::ModelListCache>();
    cache->put({opencode::ModelCatalogEntry{"anthropic/claude", "anthropic", false}});
    shell->states().manage(cache);
    Json const grok_models = Json::parse(R"([{"value":"grok-code","displayName":"Grok Code","description":""}])");
    std::vector<Case> const cases = {
        {"OpenCode lists the cached catalogue", AgentId::OpenCode, "ses_1",
         {"capabilities_discovered", "session_init", "cli_session_id"},
         opencode::catalog_as_cli_model_infos(opencode::cached_models(*cache))},
        {"Grok Build lists its own models; no agent session id, no id event", AgentId::Grok, "",
         {"capabilities_discovered", "session_init"}, grok_models},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        handle_test_fresh_session(*this, c.agent);
        auto handle = start(launch(c.agent));
        ASSERT_TRUE(handle);
        {
            auto state = handle->state()->lock();
            state->acp_session_id = c.acp_session_id;
            // Set for both agents on purpose: the OpenCode row must announce the catalogue
            // although its session state holds a different list.
            state->model_list = grok_models;
            state->current_model = "m1";
        }
        ASSERT_TRUE(handle->initialize_capabilities());
        auto channel = chat(c.agent == AgentId::Grok ? "grok" : "opencode");
        // Compares the whole channel in order, so an extra, missing or rearranged event fails the
        // case.
        EXPECT_EQ(types_of(channel), c.types);
        auto caps = events_of(channel, "capabilities_discovered");
        ASSERT_EQ(caps.size(), 1u);
        // Searches for the serialized list inside the serialized event, which avoids depending on
        // where the list is nested. It does need both to serialize their keys in the same order.
        EXPECT_NE(dump_json(caps[0]).find(dump_json(c.models)), std::string::npos) << dump_json(caps[0]);
        auto init = events_of(channel, "session_init");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].value("model", ""), "m1");
        // With an empty agent session id there is no such event, and indexing the empty list would
        // be out of bounds.
        if (!c.acp_session_id.empty())
            EXPECT_EQ(events_of(channel, "cli_session_id")[0].value("cli_session_id", ""), c.acp_session_id);
        std::move(*handle).shutdown();
        handle.reset();
    }
}

// The instructions file belongs to the directory and may be shared between sessions, while the
// isolation directory belongs to one handle. The two are therefore released by different rules.
TEST_F(AcpSessionFixture, ShutdownKeepsAnInstructionsFileAnotherSessionStillUses) {
    struct Case {
        char const* name;
        bool other_live_session;
        bool file_kept;
    };
    std::vector<Case> const cases = {
        {"the last session of the directory removes it", false, false},
        {"a live OpenCode session in the same directory keeps it", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const file = workspace / ".ravelthorn" / "opencode-instructions.md";
        // Written anew for each case, because the shutdown in the first row deletes the file.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "Be brief.\n";
        std::string const other = "other-" + std::string(c.name);
        if (c.other_live_session) {
            SessionInfo info;
            info.id = other;
            info.agent_id = AgentId::OpenCode;
            // Starting is already enough for the other session to count as live. It needs only
            // this record with the same agent and project path, and no process of its own.
            info.status = SessionStatus::Starting;
            info.project_path = workspace.string();
            (*state->sessions.lock())[other] = info;
        }
        auto handle = start();
        ASSERT_TRUE(handle);
        auto isolation = TempDirectory::create("ravel-acp-test-");
        ASSERT_TRUE(isolation);
        // The path is copied first because the directory object is moved into the handle on the
        // next line.
        fs::path const isolation_path = isolation->path();
        handle->keep_runtime_files(file, std::move(*isolation));
        std::move(*handle).shutdown();
        EXPECT_TRUE(fs::exists(isolation_path));  // lives as long as the handle
        handle.reset();
        EXPECT_FALSE(fs::exists(isolation_path));
        EXPECT_EQ(fs::exists(file), c.file_kept);
        EXPECT_EQ(ledger_records(), 0u);
        // Removes the extra record so it cannot keep the file alive for a later case. Where the
        // row added none, there is nothing to erase.
        state->sessions.lock()->erase(other);
    }
}


// Runs the detached shutdown once on an idle session and once with a turn running and a second
// prompt waiting behind it.
TEST_F(AcpSessionFixture, ShutdownCancelsOnlyARunningTurnAndSendsNothingQueued) {
    struct Case {
        char const* name;
        bool turn;
        std::size_t cancels;
    };
    std::vector<Case> const cases = {
        {"an idle session goes straight to the reap", false, 0},
        {"a turn the agent ends at the cancel closes as aborted", true, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        handle_test_fresh_session(*this, AgentId::OpenCode);
        // The agent leaves session/prompt unanswered, so the turn stays open until the cancel ends
        // it.
        scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "hold"}}}}});
        auto l = launch();
        // Set to twice the 2500ms allowed below, so a shutdown that sat out the full wait could
        // not pass the timing check.
        l.shutdown_timing.turn_end_wait = 5s;
        auto handle = start(std::move(l));
        ASSERT_TRUE(handle);
        if (c.turn) {
            ASSERT_TRUE(handle->send_user_message("long job"));
            ASSERT_TRUE(handle->send_user_message("queued"));
            // Waits until the agent has the first prompt. Otherwise the shutdown could begin
            // before a turn is really running on the agent's side.
            ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; }));
        }
        // Preparing and running are separate steps: this returns a callable, and the cancel and
        // reap happen when it is called. The handle stays valid and can still be asked
        // is_running() afterwards.
        auto shutdown = handle->prepare_detached_shutdown();
        ASSERT_TRUE(shutdown);
        auto const started = std::chrono::steady_clock::now();
        ASSERT_TRUE((*shutdown)());
        // Well inside the polite wait: the turn's end, not the wait running
        // out, let the reap start.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        EXPECT_EQ(received("session/cancel").size(), c.cancels);
        // Still one after the shutdown: the end of the cancelled turn must not release "queued" to
        // the agent.
        EXPECT_EQ(received("session/prompt").size(), c.turn ? 1u : 0u);
        auto done = events_of(chat(), "turn_complete");
        ASSERT_EQ(done.size(), c.turn ? 1u : 0u);
        if (c.turn) EXPECT_EQ(done[0]["terminal_reason"], "aborted_by_user");
        EXPECT_FALSE(handle->is_running());
        EXPECT_EQ(ledger_records(), 0u);
        handle.reset();
        fs::remove_all(records);
        fs::create_directories(records);
    }
}

// Calls each operation on both agents, since the refusal text starts with the agent's display name
// and must differ between them.
TEST_F(AcpSessionFixture, OperationsAnAcpSessionDoesNotServeRefuseWithTheirTexts) {
    for (AgentId agent : {AgentId::OpenCode, AgentId::Grok}) {
        handle_test_fresh_session(*this, agent);
        auto handle = start(launch(agent));
        ASSERT_TRUE(handle);
        std::string const kind = agent == AgentId::Grok ? "Grok" : "OpenCode";
        // Generic because the operations return results with different value types. A call that
        // unexpectedly succeeds yields "ok" and then fails the comparison.
        auto text = [](auto const& result) { return result ? std::string("ok") : result.error().message(); };
        // The operations run while this list is being built, in the order written. The loop after
        // it only compares texts.
        std::vector<std::pair<std::string, std::string>> const cases = {
            {text(handle->send_tool_result("t", true)), "send_tool_result (ACP approvals ride respond_to_approval)"},
            {text(handle->send_control_request(control::Interrupt{})),
             "send_control_request (ACP has no Claude-style control channel)"},
            {text(handle->send_control_request_with_id("r1", control::Interrupt{})),
             "send_control_request (ACP has no Claude-style control channel)"},
            {text(handle->set_effort("high")), "set_effort (default impl — Claude --effort is spawn-time only)"},
            {text(handle->set_codex_plan_mode(true)), "set_codex_plan_mode (default impl — Codex only)"},
            {text(handle->set_codex_multi_agent(true)), "set_codex_multi_agent (default impl — Codex only)"},
            {text(handle->set_codex_service_tier(std::nullopt)), "set_codex_service_tier (default impl — Codex only)"},
            {text(handle->reset_thread()), "reset_thread (default impl — Codex only)"},
            {text(handle->codex_rpc("m", Json::object())), "codex_rpc (default impl — Codex only)"},
        };
        for (auto const& [got, operation] : cases)
            EXPECT_EQ(got, "Capability not supported by " + kind + ": " + operation);
        // Not an error, unlike the operations above: the call succeeds with an empty optional, and
        // the turn-idle query likewise returns an empty optional.
        auto managed = handle->prepare_detached_managed_user_message("hello", std::nullopt);
        ASSERT_TRUE(managed);
        EXPECT_FALSE(managed->has_value());
        EXPECT_FALSE(handle->detached_is_turn_idle().has_value());
        EXPECT_EQ(handle->state()->lock()->current_effort, std::nullopt);  // nothing changed
        std::move(*handle).shutdown();
        handle.reset();
        fs::remove_all(records);
        fs::create_directories(records);
    }
}

// Asks is_running() while another thread holds the lock on the child slot. A busy lock must not be
// read as a dead process.
TEST_F(AcpSessionFixture, ASessionRunsWhileSomeoneElseHoldsItsChild) {
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->is_running());
    // The first promise reports that the lock is taken, the second lets the holder go, so the test
    // needs no sleeps.
    std::promise<void> held;
    std::promise<void> release;
    // The slot is fetched on this thread and captured by value, so the holder keeps its own
    // pointer to it. The promises are captured by reference and outlive the thread because of the
    // join below.
    std::thread holder([&, slot = handle->connection().ownership().child()] {
        auto guard = slot->lock();
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the next check could run before the lock is taken and would prove nothing.
    held.get_future().wait();
    // The call must not block either: the lock is released only after it returns, so waiting for
    // the lock here would hang the test.
    EXPECT_TRUE(handle->is_running());
    release.set_value();
    // Joined before the shutdown because the reap has to take the child out of the slot that the
    // holder had locked.
    holder.join();
    std::move(*handle).shutdown();
    EXPECT_FALSE(handle->is_running());  // the reap took the child out
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
