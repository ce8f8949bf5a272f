// The decision flow driven through the hook route: the rules in their order,
// and requests put to the user until they are answered, time out, are
// cancelled or lose their client.
#include "approval/server/decision_flow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "approval/private_review_context.h"
#include "approval_test_support.h"
#include "orchestration/managed_tool_permission.h"

namespace ravel::approval {
namespace {

using agents::SessionMode;
using test_support::decision_of;
using test_support::reason_of;
using test_support::ServerRun;

// The first "tool-approval-request" event from index on, once emitted.
Json wait_request(ServerRun& run, std::size_t count = 1) {
    EXPECT_TRUE(run.shell.wait_for_events("tool-approval-request", count));
    auto events = run.shell.events("tool-approval-request");
    return events.size() >= count ? events[count - 1].payload : Json();
}

TEST(DecisionFlow, AppliesTheRulesInTheirOrder) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    test::write_text(run.dir / "proj/.ravelthorn/handover.md", "---\nguard:\n- npm run deploy\n---\n");
    std::string const proj = (run.dir / "proj").string();
    run.add_session("bypass-wt", proj, "/wt/1", SessionMode::BypassPermissions);
    run.add_session("bypass", proj + "-other", std::nullopt, SessionMode::BypassPermissions);
    run.add_session("accept", "/p/accept", std::nullopt, SessionMode::AutoAccept);
    run.add_session("dontask", "/p/dontask", std::nullopt, SessionMode::DontAsk);
    std::string const plan_dir = (run.dir / "plan").string();
    std::filesystem::create_directories(plan_dir);
    run.add_session("plan", plan_dir, std::nullopt, SessionMode::Plan);
    run.state->session_modes.lock()->insert_or_assign("hidden", SessionMode::BypassPermissions);
    run.approvals->set_response_only("ro", true);

    std::string const guard_reason =
        "\"npm run deploy\" is declared as a post-merge action for this project (.ravelthorn/handover.md) and must "
        "not run from an isolated worktree \u2014 worktree state can lag deployed truth. Merge the branch first; the "
        "post-merge handover flow then runs it from the primary checkout (" +
        proj +
        "). Do not rework the command to bypass this \u2014 report it to the user instead.";
    struct Case {
        Json body;
        std::string decision;
        std::string reason;
    } const cases[] = {
        {{{"tool_name", "Read"}, {"wexel_session_id", "ro"}}, "deny", "Tools are disabled for this response-only turn."},
        {{{"tool_name", "Read"}, {"wexel_session_id", "accept"}}, "allow", ""},
        {{{"tool_name", "TodoWrite"}}, "allow", ""},
        {{{"tool_name", "Bash"}, {"wexel_session_id", "hidden"}}, "deny", "Hidden helper sessions are read-only."},
        {{{"tool_name", "ExitPlanMode"}, {"wexel_session_id", "hidden"}}, "deny",
         "Mode changes not allowed in DedeRevoro sessions."},
        {{{"tool_name", "Bash"}, {"wexel_session_id", "bypass-wt"}, {"tool_input", {{"command", "FOO=1 npm run deploy"}}}},
         "deny", guard_reason},
        {{{"tool_name", "Monitor"}, {"cwd", proj}, {"tool_input", {{"command", "npm run deploy"}}}}, "deny", guard_reason},
        {{{"tool_name", "Bash"}, {"wexel_session_id", "bypass"}, {"tool_input", {{"command", "npm run deploy"}}}},
         "allow", ""},
        {{{"tool_name", "WebSearch"}, {"wexel_session_id", "accept"}}, "allow", ""},
        {{{"tool_name", "Bash"}, {"wexel_session_id", "dontask"}}, "allow", ""},
        {{{"tool_name", "Edit"}, {"wexel_session_id", "plan"}, {"tool_input", {{"file_path", plan_dir + "/a"}}}},
         "allow", ""},
        {{{"tool_name", "Write"}, {"wexel_session_id", "plan"}, {"tool_input", {{"file_path", "b"}}}}, "allow", ""},
        {{{"tool_name", "mcp__ravelthorn_project_context__ravelthorn_project_context_query"},
          {"wexel_session_id", "dontask"}},
         "allow", ""},  // not auto-approved as internal (no bridge), then allowed by the mode
    };
    for (auto const& c : cases) {
        auto answer = run.hook(c.body);
        EXPECT_EQ(decision_of(answer), c.decision) << dump_json(c.body);
        EXPECT_EQ(reason_of(answer), c.reason) << dump_json(c.body);
    }
    // The guard's refusals count as shown prompts of their session.
    EXPECT_TRUE(run.approvals->was_shown("bypass-wt", "Bash"));
    EXPECT_TRUE(run.shell.events("tool-approval-request").empty());
}

TEST(DecisionFlow, SwitchesTheSessionModeWhenTheAgentEntersOrLeavesPlanMode) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1", std::nullopt, SessionMode::Plan);
    run.state->cli_session_ids.lock()->insert_or_assign("s1", "cli-1");

    EXPECT_EQ(decision_of(run.hook({{"tool_name", "ExitPlanMode"}, {"wexel_session_id", "s1"}})), "allow");
    EXPECT_EQ(run.state->session_modes.lock()->at("s1"), SessionMode::Normal);
    // Found through the CLI's own session id.
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "EnterPlanMode"}, {"session_id", "cli-1"}})), "allow");
    EXPECT_EQ(run.state->session_modes.lock()->at("s1"), SessionMode::Plan);
    auto events = run.shell.events("session-mode-changed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(dump_json(events[0].payload), R"({"sessionId":"s1","mode":"normal"})");
    EXPECT_EQ(dump_json(events[1].payload), R"({"sessionId":"s1","mode":"plan"})");

    // A session that cannot be found is allowed without an event.
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "EnterPlanMode"}, {"wexel_session_id", "nobody"}})), "allow");
    EXPECT_EQ(run.shell.events("session-mode-changed").size(), 2u);
}

TEST(DecisionFlow, PutsOtherCallsToTheUserAndDeliversTheAnswer) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1", std::nullopt, SessionMode::Plan);

    auto pending = std::async(std::launch::async, [&] {
        return run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "s1"}, {"tool_input", {{"command", "ls"}}}});
    });
    Json request = wait_request(run);
    EXPECT_EQ(request["wexelSessionId"], "s1");
    EXPECT_EQ(request["toolName"], "Bash");
    EXPECT_EQ(dump_json(request["toolInput"]), R"({"command":"ls"})");
    std::string const id = request["requestId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(run.approvals->was_shown("s1", "Bash"));

    auto delivered = run.approvals->resolve(id, false, "not now");
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, ResolveOutcome::Delivered);
    auto answer = pending.get();
    EXPECT_EQ(decision_of(answer), "deny");
    EXPECT_EQ(reason_of(answer), "not now");
    EXPECT_TRUE(run.approvals->pending.lock()->empty());
    EXPECT_EQ(*run.approvals->resolve(id, false, "not now"), ResolveOutcome::Delivered);
    EXPECT_FALSE(run.approvals->resolve(id, true, std::nullopt));

    // An unknown caller is asked under "unknown"; the tool and input default.
    auto unknown = std::async(std::launch::async, [&] { return run.hook(Json::object()); });
    Json second = wait_request(run, 2);
    EXPECT_EQ(dump_json(second), R"({"requestId":")" + second["requestId"].get<std::string>() +
                                     R"(","wexelSessionId":"unknown","toolName":"Unknown","toolInput":null})");
    ASSERT_TRUE(run.approvals->resolve(second["requestId"], true, "fine"));
    auto allowed = unknown.get();
    EXPECT_EQ(dump_json(allowed), R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
}

TEST(DecisionFlow, AsksQuestionsWhateverTheModeAndGrokDeniesWithADefaultReason) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1", std::nullopt, SessionMode::AutoAccept);
    auto question = std::async(std::launch::async,
                               [&] { return run.hook({{"tool_name", "AskUserQuestion"}, {"wexel_session_id", "s1"}}); });
    Json request = wait_request(run);
    ASSERT_TRUE(run.approvals->resolve(request["requestId"], true, std::nullopt));
    EXPECT_EQ(decision_of(question.get()), "allow");

    run.add_session("s2", "/p/s2");
    auto grok = std::async(std::launch::async, [&] {
        return run.post_json("/grok-tool-approval", {{"tool_name", "run_terminal_command"}, {"wexel_session_id", "s2"}});
    });
    Json second = wait_request(run, 2);
    EXPECT_EQ(second["toolName"], "Bash");
    ASSERT_TRUE(run.approvals->resolve(second["requestId"], false, std::nullopt));
    EXPECT_EQ(grok.get().body, R"({"decision":"deny","reason":"Ravelthorn denied this tool call."})");
}

TEST(DecisionFlow, EndsAnUnansweredRequestAfterTheWait) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.approvals->set_decision_wait(std::chrono::milliseconds(300));
    run.add_session("s1", "/p/s1");
    auto answer = run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "s1"}});
    EXPECT_EQ(reason_of(answer), "Approval timed out");
    Json request = run.shell.events("tool-approval-request").at(0).payload;
    auto dismissals = run.shell.events("tool-approval-dismiss");
    ASSERT_EQ(dismissals.size(), 1u);
    EXPECT_EQ(dump_json(dismissals[0].payload),
              R"({"requestId":")" + request["requestId"].get<std::string>() +
                  R"(","wexelSessionId":"s1","reason":"Bash expired after 0 minutes without an answer and was denied."})");
    auto late = run.approvals->resolve(request["requestId"], true, std::nullopt);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, ResolveOutcome::NotPending);
    EXPECT_TRUE(run.approvals->pending_sessions.lock()->empty());
}

TEST(DecisionFlow, CancelsTheWaitingRequestsOfAnEndedSession) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1");
    run.add_session("s2", "/p/s2");
    auto first = std::async(std::launch::async, [&] { return run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "s1"}}); });
    auto second = std::async(std::launch::async, [&] { return run.hook({{"tool_name", "Edit"}, {"wexel_session_id", "s1"}}); });
    auto other = std::async(std::launch::async, [&] { return run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "s2"}}); });
    wait_request(run, 3);
    EXPECT_EQ(run.approvals->cancel_session("s1"), 2u);
    for (auto* f : {&first, &second}) EXPECT_EQ(reason_of(f->get()), "Approval cancelled");
    auto dismissals = run.shell.events("tool-approval-dismiss");
    ASSERT_EQ(dismissals.size(), 2u);
    std::set<std::string> reasons;
    for (auto const& d : dismissals) reasons.insert(d.payload["reason"]);
    EXPECT_EQ(reasons, (std::set<std::string>{"Bash was cancelled before you answered.",
                                               "Edit was cancelled before you answered."}));
    // The other session's request still waits.
    auto ids = run.approvals->pending_for_session("s2");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(run.approvals->resolve(ids[0], true, std::nullopt));
    EXPECT_EQ(decision_of(other.get()), "allow");
}

TEST(DecisionFlow, CancelsARequestWhoseClientWentAway) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(run.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string body = R"({"tool_name":"Bash","wexel_session_id":"s1"})";
    std::string request = "POST /tool-approval HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          std::string(kApprovalTokenHeader) + ": " + run.token() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Json shown = wait_request(run);
    ::close(fd);
    ASSERT_TRUE(run.shell.wait_for_events("tool-approval-dismiss", 1));
    EXPECT_EQ(run.shell.events("tool-approval-dismiss")[0].payload["reason"], "Bash was cancelled before you answered.");
    EXPECT_TRUE(run.approvals->pending.lock()->empty());
    EXPECT_EQ(*run.approvals->resolve(shown["requestId"], true, std::nullopt), ResolveOutcome::NotPending);
}

TEST(DecisionFlow, KeepsAnsweringWhileManyRequestsWait) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.add_session("s1", "/p/s1");
    std::vector<std::future<Json>> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(std::async(std::launch::async, [&] {
            return run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "s1"}});
        }));
    wait_request(run, 20);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "Read"}, {"wexel_session_id", "s1"}})), "allow");
    EXPECT_EQ(run.post("/console-to-chat", R"({"logs":"x"})").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    for (auto const& id : run.approvals->pending_for_session("s1")) ASSERT_TRUE(run.approvals->resolve(id, true, std::nullopt));
    for (auto& f : waiting) EXPECT_EQ(decision_of(f.get()), "allow");
}

// A managed policy and a review gate, as orchestration registers them.
struct FixedPolicy final : ManagedToolPermissionEvaluator {
    ManagedToolDecision decision;
    ManagedToolDecision evaluate_managed_tool_permission(std::string const&, std::string const&,
                                                         std::optional<Json> const&, AppState&) override {
        return decision;
    }
};
struct OneReview final : PrivateReviewContextSource {
    std::expected<std::optional<PrivateReviewContext>, std::string> context;
    std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(std::string const& id) override {
        if (id != "review") return std::nullopt;
        return context;
    }
};

TEST(DecisionFlow, LetsOrchestrationDecideItsSessions) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto policy = std::make_shared<FixedPolicy>();
    auto review = std::make_shared<OneReview>();
    run.shell.states().manage<ManagedToolPermissionEvaluator>(policy);
    run.shell.states().manage<PrivateReviewContextSource>(review);
    test::write_text(run.dir / "snap/README.md", "x");
    review->context = PrivateReviewContext{(run.dir / "snap").string(), {}, "run/step/1"};

    Json bash = {{"tool_name", "Bash"}, {"wexel_session_id", "managed"}};
    policy->decision = ManagedToolDenied{"Read-only orchestration sessions cannot use effectful tools"};
    EXPECT_EQ(reason_of(run.hook(bash)), "Read-only orchestration sessions cannot use effectful tools");
    policy->decision = std::unexpected(std::string("marker unreadable"));
    EXPECT_EQ(reason_of(run.hook(bash)), "Managed session permission policy could not be verified");
    policy->decision = ManagedToolAllowed{ManagedToolPermissionLease{}};
    EXPECT_EQ(decision_of(run.hook(bash)), "allow");
    policy->decision = ManagedToolAllowed{ManagedToolPermissionLease{1}};  // the budget ran out long ago
    EXPECT_EQ(reason_of(run.hook(bash)), "Managed orchestration duration budget expired before tool authorization");
    EXPECT_EQ(run.post_json("/grok-tool-approval", bash).body,
              R"({"decision":"deny","reason":"Managed orchestration duration budget expired before tool authorization"})");

    // The review gate decides before the managed policy.
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "Read"}, {"wexel_session_id", "review"},
                                    {"tool_input", {{"file_path", "README.md"}}}})),
              "allow");
    EXPECT_EQ(reason_of(run.hook({{"tool_name", "Edit"}, {"wexel_session_id", "review"}})),
              "Tool `Edit` is outside the private review read-only capability");
    review->context = std::unexpected(std::string("Review event registry is unavailable"));
    EXPECT_EQ(reason_of(run.hook({{"tool_name", "Read"}, {"wexel_session_id", "review"}})),
              "Private review policy could not be verified");
}

TEST(DecisionFlow, RefusesSessionsTheDatabaseMarksManagedWhileNoOrchestrationRuns) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    {
        auto guard = run.state->db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute(
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('managed', 'r', 'st', 1, 'agent_turn', 0)"));
    }
    EXPECT_EQ(reason_of(run.hook({{"tool_name", "Read"}, {"wexel_session_id", "managed"}})),
              "Managed session permission policy could not be verified");
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "Read"}, {"wexel_session_id", "ordinary"}})), "allow");
}

}  // namespace
}  // namespace ravel::approval
