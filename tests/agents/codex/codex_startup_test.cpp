// The start-up of a Codex session against the fake app-server: what the child
// is given, what the discovery requests feed into the thread, the resume
// paths, and that every failure leaves neither a process nor a ledger record.
#include "agents/codex/codex_session_fixture.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "agents/claude_code/child_environment.h"
#include "agents/codex/auth_probe.h"
#include "agents/codex/launch_args.h"
#include "agents/mcp_registry/codex_servers.h"
#include "process/login_path.h"

namespace ravel::agents::codex::session_test {
namespace {

// The ledger of the test, refusing every registration (and noting the pid).
class RefusingRegistrar final : public ProcessRegistrar {
public:
    // Notes the pid before refusing, because the caller gets no handle back and the test still has
    // to name that process in the expected message and check that its group is gone. The kind, the
    // session id and the path are ignored, so the refusal does not depend on what is being
    // registered.
    std::expected<RegistrationPtr, std::string> register_session_workspace(std::uint32_t pid,
                                                                           pid_tracker::OwnedProcessKind,
                                                                           std::string const&,
                                                                           std::filesystem::path const&) override {
        std::lock_guard lock(mutex_);
        pid_ = static_cast<pid_t>(pid);
        return std::unexpected(std::string("the ledger is read-only"));
    }
    // Shutdown and exit go to a real registrar, so only registration behaves differently from an
    // ordinary ledger.
    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) override {
        return real_.start_group_shutdown(registration, grace);
    }
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override {
        return real_.complete_exit(registration);
    }
    // Returns 0 until a registration has been attempted. group_gone() answers false for 0, so a
    // start that never reached the registrar cannot pass as a reaped one.
    pid_t pid() const {
        std::lock_guard lock(mutex_);
        return pid_;
    }

private:
    LedgerRegistrar real_;
    // Mutable because the const pid() has to lock it too. It guards pid_ alone; the forwarding
    // calls do not take it.
    mutable std::mutex mutex_;
    pid_t pid_ = 0;
};

// A start-up fixture whose runs and scenarios can be cleared between cases.
struct CodexStartupFixture : CodexSessionFixture {
    // Must run before scenario() in each case, since it deletes the scenario directory as well.
    // Old records have to go because the tests find a run by its mode alone, and the app-server
    // run of an earlier case would match just as well.
    void fresh_records_and_scenarios() {
        fs::remove_all(records);
        fs::remove_all(scenarios);
        fs::create_directories(records);
        fs::create_directories(scenarios);
    }
};

// Signal 0 delivers nothing and only asks whether the group exists. ESRCH is the one accepted
// failure: EPERM would mean that something is still there. The pgid > 0 test comes first because
// kill(0, 0) would address the test's own group. Callers pass a child's pid, so this relies on the
// child leading its own group.
bool group_gone(pid_t pgid) { return pgid > 0 && ::kill(-pgid, 0) == -1 && errno == ESRCH; }

// Each case breaks the handshake or the thread setup at a different point, then checks the
// message, the process group and the ledger. The records and scenarios are emptied per case, so a
// count of 0 and the run that is found belong to that case.
TEST_F(CodexStartupFixture, EveryStartUpFailureLeavesNoProcessAndNoLedgerRecord) {
    struct Case {
        char const* name;
        std::vector<Json> steps;
        char const* error;       // the whole message, or its start when prefix is set
        bool prefix = false;
        bool exits_itself = false;  // the monitor may be the one that reaps it
    };
    // The steps script the fake app-server. In "thread/start unanswered" the mode "never"
    // withholds the reply, so the 400ms request limit set in the loop ends the wait, and that same
    // figure appears in the expected message. Cases in which the process exits by itself compare
    // only the start of the message.
    Case const cases[] = {
        {"initialize refused",
         {Json{{"auto", {{"method", "initialize"}, {"error", {{"code", -32000}, {"message", "too old"}}}}}}},
         "Protocol error: initialize failed: rpc error -32000: too old"},
        // Whether it still answered "initialize" before going is a race: the
        // handshake fails at "initialize" or at "initialized".
        {"the app-server exits at once", {Json{{"exit", 5}}}, "Protocol error: initialize", true, true},
        {"thread/start unanswered",
         {Json{{"auto", {{"method", "thread/start"}, {"mode", "never"}}}}},
         "Protocol error: thread setup timed out after 400ms"},
        {"thread/start refused",
         {Json{{"auto", {{"method", "thread/start"}, {"error", {{"code", -32000}, {"message", "no"}}}}}}},
         "Protocol error: thread/start failed: rpc error -32000: no"},
        {"the app-server dies during thread/start",
         {Json{{"expect", "request"}, {"method", "thread/start"}, {"no_reply", true}}, Json{{"exit", 1}}},
         "Protocol error: thread/start failed: ", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_records_and_scenarios();
        scenario(c.steps);
        auto s = settings();
        // Keeps the unanswered case short. Changing this value means changing the "timed out after
        // 400ms" text in the table too.
        s.request_limit = 400ms;
        auto result = spawn(config(), s);
        ASSERT_FALSE(result);
        if (c.prefix)
            EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
        else
            EXPECT_EQ(result.error().message(), c.error);
        // A failed spawn returns no handle, so the pid is taken from the record that the fake
        // wrote about its own run.
        auto run = ravel::test::wait_for_fake_run(records, [](auto const& r) { return r.mode() == "app-server"; }, 2s);
        ASSERT_TRUE(run);
        if (c.exits_itself) {
            EXPECT_TRUE(ravel::test::eventually([&] { return group_gone(run->pid); }, 2s));
            EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }, 2s));
        } else {
            // The error comes back only after the group was reaped and its record settled.
            EXPECT_TRUE(group_gone(run->pid));
            EXPECT_EQ(ledger_records(), 0u);
        }
    }
}

TEST_F(CodexStartupFixture, FailuresBeforeTheHandshakeLeaveNothingEither) {
    // A working directory that does not exist: the app-server cannot start.
    auto c = config();
    // The directory is never created. The sign-in probe can still run, so the error names the
    // app-server and not the probe.
    c.workspace_path = (dir / "missing").string();
    auto unstarted = spawn(c, settings());
    ASSERT_FALSE(unstarted);
    EXPECT_TRUE(unstarted.error().message().starts_with("Spawn failed: codex app-server: "))
        << unstarted.error().message();
    // Here finding no run is the success: the wait has to last its full 300ms without an
    // app-server record turning up.
    EXPECT_FALSE(
        ravel::test::wait_for_fake_run(records, [](auto const& r) { return r.mode() == "app-server"; }, 300ms));
    EXPECT_EQ(ledger_records(), 0u);

    // A ledger that refuses the record: the child is killed before anything talks to it.
    auto refusing = std::make_shared<RefusingRegistrar>();
    // Only the registrar is replaced; the working directory is the valid one again, so the refused
    // registration is the only cause of failure left.
    auto s = settings();
    s.registrar = refusing;
    auto unregistered = spawn(config(), s);
    ASSERT_FALSE(unregistered);
    // The pid in the text is the one noted by the registrar during the spawn, so the message must
    // name the very process that was started.
    EXPECT_EQ(unregistered.error().message(),
              fmt::format("Spawn failed: could not register codex app-server for crash recovery: could not persist "
                          "ownership for spawned PID {}: the ledger is read-only",
                          refusing->pid()));
    EXPECT_TRUE(group_gone(refusing->pid()));
    EXPECT_EQ(ledger_records(), 0u);

    // An executable that cannot be run fails at the sign-in probe.
    CodexAdapter adapter(settings());
    // Calls the adapter directly, because the path of the executable is an argument here. The
    // settings are fresh ones, without the refusing registrar, so the failure comes from the
    // missing executable.
    auto missing = adapter.spawn_session(app, (dir / "bin/no-such-codex").string(), std::nullopt, config());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("Spawn failed: could not probe codex login status: "))
        << missing.error().message();
    EXPECT_EQ(ledger_records(), 0u);
}

// The sign-in probe runs beside the app-server's start, yet a CLI that is
// not signed in still ends the start with the probe's refusal, whatever else
// failed meanwhile: the app-server that started is reaped and its record
// settled.
TEST_F(CodexStartupFixture, ASignedOutCliEndsTheStartWithTheSignInRefusal) {
    // Built through the same functions that make the real refusal, so the test follows a change of
    // wording. It pins which error wins, not its text. value() throws if the NotSignedIn outcome
    // ever has no message to show.
    std::string const refusal =
        AgentError::auth_required(
            auth_probe::AuthProbeOutcome{auth_probe::AuthProbeOutcome::Kind::NotSignedIn, {}}.actionable_message().value())
            .message();
    struct Case {
        char const* name;
        std::vector<Json> steps;
    };
    // The same refusal is expected for all three. An app-server that would have served must not
    // turn the start into a success, and its own exit or a refused "initialize" must not replace
    // the sign-in error.
    Case const cases[] = {
        {"the app-server would have served", {}},
        {"the app-server exits at once", {Json{{"exit", 5}}}},
        {"initialize refused",
         {Json{{"auto", {{"method", "initialize"}, {"error", {{"code", -32000}, {"message", "too old"}}}}}}}},
    };
    // Set once ahead of the loop, so the fake's login check fails in each case while the scenario
    // changes only the app-server.
    env.set("FAKE_CODEX_LOGIN_EXIT", "1");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_records_and_scenarios();
        scenario(c.steps);
        auto result = spawn();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), refusal);
        // The start may end before the fake has written its record, so a missing run is accepted.
        // When there is one, its group still has to disappear.
        if (auto run = ravel::test::wait_for_fake_run(records, [](auto const& r) { return r.mode() == "app-server"; },
                                                      300ms))
            EXPECT_TRUE(ravel::test::eventually([&] { return group_gone(run->pid); }, 2s));
        EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }, 2s));
    }
}

TEST_F(CodexStartupFixture, TheAppServerGetsOurEnvironmentTheSettingsArgumentsAndTheMcpScope) {
    // The value holds a space and a second "=", so it arrives intact only if nothing splits it on
    // blanks or on a later "=".
    env.set("RAVEL_STARTUP_MARKER", "a b=c");
    env.set("FAKE_CODEX_VERSION_STDOUT", "codex-cli 0.144.2");
    // Settings that show in the result: the agent limit of 40 reaches the arguments as 32, the
    // token limit of 0 adds no argument, and the debug switch keeps the wire log directory from
    // being created.
    ravel::test::write_text(dir / "data/settings.json",
                            R"({"codexNativeAgentLimit": 40, "codexAutoCompactTokenLimit": 0,)"
                            R"( "codexDebugLoggingEnabled": false})");
    ravel::test::write_text(codex_home / "config.toml", "[mcp_servers.kept]\nurl = \"https://kept.example/mcp\"\n"
                                                 "[mcp_servers.other]\nurl = \"https://other.example/mcp\"\n");
    // The allowlist takes the identity of "kept" from the registry instead of spelling it out.
    // With only that one allowed, "other" must be switched off by an argument, while "kept" needs
    // none.
    auto c = config();
    for (auto const& server : mcp_registry::codex_servers())
        if (server.name == "kept") c.mcp_allowlist = std::vector<std::string>{server.identity};
    // If the registry did not list "kept", the allowlist would stay unset and the test would no
    // longer exercise the scope, so it stops here.
    ASSERT_TRUE(c.mcp_allowlist);
    auto handle = spawn(c, settings());
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = server_run();
    std::vector<std::string> const expected_argv = {
        fake, "-c", "shell_environment_policy.inherit=all", "-c", "features.code_mode_host=false", "-c",
        "model_reasoning_summary=auto", "-c", "features.multi_agent_v2.enabled=true", "-c",
        "features.multi_agent_v2.max_concurrent_threads_per_session=32", "app-server", "--listen", "stdio://",
        "-c", "mcp_servers.other.enabled=false"};
    EXPECT_EQ(run.argv(), expected_argv);
    EXPECT_EQ(run.start["cwd"], workspace.string());

    Json const& child_env = run.start["env"];
    // PATH is the one variable that is replaced: the child gets the login shell's value, not the
    // one of the test process.
    EXPECT_EQ(child_env["PATH"], login_shell_path());
    std::size_t ours = 0;
    // Splits each entry at its first "=", so "RAVEL_STARTUP_MARKER=a b=c" gives the value "a b=c".
    // The "<missing>" default makes an absent variable fail visibly instead of throwing.
    for (std::string const& entry : claude_code::current_environment_list()) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (name == "PATH") continue;
        ++ours;
        EXPECT_EQ(child_env.value(name, std::string("<missing>")), entry.substr(eq + 1)) << name;
    }
    // The loop proves that each of our variables arrived, and the count rules out extras. With 10
    // variables besides PATH, the child must have 11.
    EXPECT_EQ(child_env.size(), ours + 1) << "no variable is added";
    EXPECT_EQ(child_env["RAVEL_STARTUP_MARKER"], "a b=c");
    EXPECT_FALSE(fs::exists(dir / "data/codex-wire-logs")) << "the wire log is switched off";
    std::move(**handle).shutdown();
}

TEST_F(CodexStartupFixture, TheInternalServersCapabilityReachesTheAppServerByItsEnvironmentAlone) {
    // A variable of the same name in our own environment is never passed on.
    env.set("RAVELTHORN_PC_MCP_CAPABILITY", "inherited-capability");
    // The last path segment of the injected server's URL below. The child must receive exactly
    // this part as the variable's value.
    std::string const capability = "c2Vzc2lvbi1jYXBhYmlsaXR5LV8tXy1fLV8tXy1fLV8";
    struct Case {
        char const* name;
        std::vector<InternalMcpServer> servers;
        std::optional<std::string> child_value;  // none: the child has no such variable
    };
    // The second case matters because of the inherited variable: with no server injected, the
    // child must lack the variable altogether, not merely hold a different value.
    Case const cases[] = {
        {"injected", {{"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/" + capability}}, capability},
        {"none injected", {}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_records_and_scenarios();
        session_id = uuid_v4();
        auto config_with_servers = config();
        config_with_servers.internal_mcp_servers = c.servers;
        auto handle = spawn(config_with_servers, settings());
        ASSERT_TRUE(handle) << handle.error().message();
        auto run = server_run();
        // No argument may contain either value, even as a part of a longer one, hence the
        // substring search.
        for (auto const& arg : run.argv()) {
            EXPECT_EQ(arg.find(capability), std::string::npos) << arg;
            EXPECT_EQ(arg.find("inherited-capability"), std::string::npos) << arg;
        }
        auto const& argv = run.argv();
        // The arguments carry the name of the variable, not its value, and only when a server was
        // injected. Without this override the app-server would not be told where to find the
        // token.
        bool const names_variable =
            std::find(argv.begin(), argv.end(),
                      "mcp_servers.ravelthorn_project_context.bearer_token_env_var=RAVELTHORN_PC_MCP_CAPABILITY") !=
            argv.end();
        EXPECT_EQ(names_variable, c.child_value.has_value());
        Json const& child_env = run.start["env"];
        if (c.child_value) {
            EXPECT_EQ(child_env.value("RAVELTHORN_PC_MCP_CAPABILITY", std::string("<missing>")), *c.child_value);
        } else {
            EXPECT_FALSE(child_env.contains("RAVELTHORN_PC_MCP_CAPABILITY"));
        }
        std::move(**handle).shutdown();
    }
}

TEST_F(CodexStartupFixture, DiscoveryFeedsTheThreadAndItsFailuresOnlyLeaveThingsOut) {
    // Both answered: the hidden default still names the default model, the
    // tier goes into thread/start, the window into the thread state.
    Json const listed = Json::array({Json{{"id", "shown"}}, Json{{"id", "secret"}, {"hidden", true}, {"isDefault", true}},
                                     Json{{"id", "also"}, {"hidden", "yes"}}});
    // The configured tier "fast" is translated on the way: the event and thread/start must both
    // say "priority".
    scenario({Json{{"set", {{"service_tier", "fast"}}}},
              Json{{"auto", {{"method", "model/list"}, {"result", {{"data", listed}}}}}}});
    auto c = config();
    c.model = "gpt-test";
    // The blanks and the capital show that the effort is normalised: " High " is announced as
    // "high".
    c.effort = " High ";
    auto handle = spawn(c, settings());
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(codex(*handle).default_model(), "secret");
    auto models = events_of(chat(), "capabilities_discovered").at(0)["models"];
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]["value"], "shown");
    EXPECT_EQ(models[1]["value"], "also");
    EXPECT_EQ(events_of(chat(), "codex_service_tier_changed").at(0)["service_tier"], "priority");
    EXPECT_EQ(codex(*handle).thread_state()->model_context_window(), 272000u);
    auto init = events_of(chat(), "session_init").at(0);
    EXPECT_EQ(init["model"], "gpt-test");
    EXPECT_EQ(init["thinking_effort"], "high");
    auto start = requests("thread/start").at(0)["params"];
    EXPECT_EQ(start["serviceTier"], "priority");
    EXPECT_EQ(start["model"], "gpt-test");
    // With the default settings the session's traffic is in its wire log.
    std::string wire;
    // The log is found by the session id in its file name. If no file matches, wire stays empty
    // and the search for "initialize" fails.
    for (auto const& f : fs::directory_iterator(dir / "data/codex-wire-logs"))
        if (f.path().filename().string().find(session_id) != std::string::npos) wire = ravel::test::read_text(f.path());
    EXPECT_NE(wire.find("initialize"), std::string::npos);
    std::move(**handle).shutdown();

    // Both failing (one refused, one never answered): a working session
    // without catalogue, tier or default model; an unusable effort is dropped.
    fs::remove_all(records);
    scenario({Json{{"auto", {{"method", "model/list"}, {"error", {{"code", -32601}, {"message", "unknown"}}}}}},
              Json{{"auto", {{"method", "config/read"}, {"mode", "never"}}}}});
    c.effort = "x-high";
    auto s = settings();
    // config/read is never answered, so the start has to wait out this limit before it can go on
    // without the answer.
    s.request_limit = 400ms;
    session_id = uuid_v4();  // a second session, with events of its own
    c.session_id = session_id;
    auto bare = spawn(c, s);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_TRUE(events_of(chat(), "capabilities_discovered").empty());
    EXPECT_TRUE(events_of(chat(), "codex_service_tier_changed").empty());
    EXPECT_FALSE(codex(*bare).default_model());
    EXPECT_FALSE(codex(*bare).service_tier());
    EXPECT_FALSE(codex(*bare).effort());
    EXPECT_TRUE(events_of(chat(), "session_init").at(0)["thinking_effort"].is_null());
    // The key has to be absent, not null or empty, when no tier is known.
    EXPECT_FALSE(requests("thread/start").at(0)["params"].contains("serviceTier"));
    ASSERT_TRUE(wait_for_event(chat(), "cli_session_id"));
    std::move(**bare).shutdown();
}

TEST_F(CodexStartupFixture, AResumeKeepsTheThreadCodexNamesUnlessItMustBeExact) {
    fs::create_directories(codex_home / "sessions/2026/02/03");
    std::ofstream(codex_home / "sessions/2026/02/03/rollout-2026-02-03T09-00-00-old.jsonl") << "{}\n";
    auto c = config();
    c.resume_cli_session_id = "thr_old";
    c.instructions = "be brief";

    // A normal resume records whichever thread Codex answers with.
    scenario({Json{{"auto", {{"method", "thread/resume"}, {"result", {{"thread", {{"id", "thr_other"}}}}}}}}});
    // Asked for "thr_old", the fake answers with "thr_other". The checks below expect the answered
    // id in the thread state and in the application's map, with no notice to the user and no
    // thread/start.
    auto handle = spawn(c, settings());
    ASSERT_TRUE(handle) << handle.error().message();
    // The resume parameters are the start parameters with the thread id last.
    Json resume = requests("thread/resume").at(0)["params"];
    EXPECT_EQ(resume.back(), "thr_old");
    // With the thread id removed, the rest must equal the start parameters that the thread state
    // keeps, so a resume loses none of the session's settings.
    resume.erase("threadId");
    EXPECT_EQ(resume, *codex(*handle).thread_state()->start_params());
    EXPECT_EQ(resume["developerInstructions"], "be brief");
    EXPECT_TRUE(requests("thread/start").empty());
    EXPECT_EQ(codex(*handle).thread_state()->thread_id(), "thr_other");
    EXPECT_EQ((*state->cli_session_ids.lock())[session_id], "thr_other");
    EXPECT_TRUE(events_of(chat(), "session_notice").empty());
    std::move(**handle).shutdown();

    struct ExactCase {
        char const* name;
        std::optional<std::string> resume_id;
        std::vector<Json> steps;
        char const* error;
    };
    // None of these may fall back to a new thread. The last case gives an empty string, not an
    // absent id, and it must count as no id at all.
    ExactCase const exact_cases[] = {
        {"another thread", "thr_old",
         {Json{{"auto", {{"method", "thread/resume"}, {"result", {{"thread", {{"id", "thr_other"}}}}}}}}},
         "Protocol error: exact Codex resume returned thread thr_other, expected thr_old"},
        {"a missing conversation", "thr_old",
         {Json{{"auto", {{"method", "thread/resume"}, {"error", {{"code", -32600}, {"message", "gone"}}}}}}},
         "Protocol error: exact Codex thread thr_old could not be resumed: rpc error -32600: gone"},
        {"no thread id", "", {}, "Protocol error: exact resume was required, but no Codex thread id was supplied"},
    };
    // The same config is reused from here on, so only this flag separates the first case from the
    // normal resume above: the same "thr_other" answer is now an error.
    c.exact_resume = true;
    for (auto const& e : exact_cases) {
        SCOPED_TRACE(e.name);
        fresh_records_and_scenarios();
        scenario(e.steps);
        c.resume_cli_session_id = e.resume_id;
        auto failed = spawn(c, settings());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), e.error);
        // Each case has a run, the one without a thread id included, so there too the app-server
        // was started and has to be reaped again.
        auto run = server_run();
        EXPECT_TRUE(requests("thread/start").empty());
        EXPECT_TRUE(ravel::test::eventually([&] { return group_gone(run.pid); }, 2s));
        EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }, 2s));
    }
}

TEST_F(CodexStartupFixture, WithoutApplicationStateTheThreadIdIsOnlyAnnounced) {
    // This shell is given no application state, unlike the fixture's own, which is left aside so
    // that it can be checked for stray events at the end.
    auto bare_shell = std::make_shared<ravel::test::FakeShell>();
    CommandContext bare_app{*bare_shell, pool};
    scenario({});
    CodexAdapter adapter(settings());
    auto handle = adapter.spawn_session(bare_app, fake, std::nullopt, config());
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(requests("thread/start").at(0)["params"]["sandbox"], "workspace-write");
    ASSERT_TRUE(bare_shell->wait_for_events(chat(), 1));
    // The first event in the chat need not be the one wanted, so the list is searched again on
    // each try. The first "cli_session_id" event decides.
    EXPECT_TRUE(ravel::test::eventually([&] {
        for (auto const& e : bare_shell->events(chat()))
            if (e.payload.value("type", "") == "cli_session_id") return e.payload["cli_session_id"] == "thr_fake_1";
        return false;
    }));
    // The fixture's state and shell must be untouched: the session may use only the context it was
    // spawned with.
    EXPECT_FALSE(state->cli_session_ids.lock()->contains(session_id));
    EXPECT_TRUE(shell->events(chat()).empty());
    std::move(**handle).shutdown();
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
