// The approval server over loopback HTTP: the hook routes' record, their
// answers for bodies they cannot read, the access token and the routing.
#include "approval/server/approval_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "approval_test_support.h"
#include "core/unique_fd.h"
#include "support/loopback_socket.h"

namespace ravel::approval {
namespace {

using test_support::decision_of;
using test_support::reason_of;
using test_support::ServerRun;

TEST(ApprovalServer, ReadsTheHookRecordUnderBothSpellings) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.approvals->set_response_only("S", true);
    // The same call under snake_case and camelCase keys is decided alike; the
    // response-only session makes the decision depend on the session key.
    for (Json body : {Json{{"tool_name", "Read"}, {"tool_input", {{"file_path", "a"}}}, {"wexel_session_id", "S"}},
                      Json{{"toolName", "Read"}, {"toolInput", {{"file_path", "a"}}}, {"wexelSessionId", "S"}},
                      Json{{"toolName", "Read"}, {"wexelSessionId", "S"}, {"hook_event_name", "PreToolUse"},
                           {"permission_mode", "default"}}}) {
        auto answer = run.post_json("/tool-approval", body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json(),
                  Json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                              R"("permissionDecisionReason":"Tools are disabled for this response-only turn."}})"))
            << dump_json(body);
    }
    auto allowed = run.post_json("/tool-approval", Json{{"tool_name", "Read"}, {"wexel_session_id", nullptr}});
    EXPECT_EQ(allowed.body, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
    // A tool input cut inside an emoji (one half of a surrogate pair escaped
    // alone) is read as the hook's own runtime reads it.
    auto cut = run.post("/tool-approval", R"({"tool_name":"Read","tool_input":{"file_path":"a\ud83d"}})", std::nullopt,
                        "application/json");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, allowed.body);
}

TEST(ApprovalServer, DeniesInTheHooksOwnFormWhatItCannotRead) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string reason_part;
    } const cases[] = {
        {R"({"tool_name":"Bash","toolName":"Bash"})", "application/json", 422, "duplicate field `tool_name`"},
        {R"({"tool_name":"Bash","tool_name":"Read"})", "application/json", 422, "duplicate field `tool_name`"},
        {R"({"tool_name":5})", "application/json", 422, "invalid type: integer `5`, expected a string"},
        {R"({"tool_name":)", "application/json", 400, "Failed to parse the request body as JSON"},
        {R"({"tool_name":"Read"})", "text/plain", 415, "Content-Type: application/json"},
    };
    for (auto const& c : cases) {
        auto claude = run.post("/tool-approval", c.body, std::nullopt, c.content_type);
        EXPECT_EQ(claude.status, c.status) << c.body;
        EXPECT_EQ(decision_of(claude.json()), "deny") << claude.body;
        EXPECT_NE(reason_of(claude.json()).find(c.reason_part), std::string::npos) << claude.body;

        auto grok = run.post("/grok-tool-approval", c.body, std::nullopt, c.content_type);
        EXPECT_EQ(grok.status, c.status) << c.body;
        EXPECT_EQ(grok.json()["decision"], "deny") << grok.body;
        EXPECT_NE(grok.json().value("reason", "").find(c.reason_part), std::string::npos) << grok.body;
    }
}

TEST(ApprovalServer, DeniesABodyOverTheLimitWithoutReadingIt) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    std::string huge = R"({"tool_name":"Write","tool_input":{"content":")" + std::string(kHookBodyLimit, 'x') + "\"}}";
    auto answer = run.post("/tool-approval", huge);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(decision_of(answer.json()), "deny");
    EXPECT_NE(reason_of(answer.json()).find("too large"), std::string::npos);
    // A large body within the limit is read.
    std::string large = R"({"tool_name":"Read","tool_input":{"content":")" + std::string(8 << 20, 'x') + "\"}}";
    EXPECT_EQ(decision_of(run.post("/tool-approval", large).json()), "allow");
}

// A client that sends a request head declaring a body and only the first
// piece of it, then waits: what the server answers before the rest is sent.
class SlowBodyClient {
public:
    SlowBodyClient(std::uint16_t port, std::string const& head, std::size_t sent) : fd_(test::connect_loopback(port)) {
        if (fd_) test::send_all(fd_.get(), head + std::string(sent, 'x'));
    }

    // The server's answer up to its end of the connection; "" when it has
    // not closed within the deadline (it waits for the body).
    std::string answer() const {
        if (!fd_) return {};
        auto const answer = test::read_until_closed(fd_.get(), std::chrono::seconds(30));
        return answer.closed ? answer.text : std::string();
    }

private:
    UniqueFd fd_;
};

std::string post_head(std::string const& path, std::uint64_t length, std::optional<std::string> token) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (token) head += std::string(kApprovalTokenHeader) + ": " + *token + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ApprovalServer, AnswersFromTheRequestHeadBeforeReadingAnyBody) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    // Clients without the token, each declaring a body just under 64 MiB and
    // sending a first piece of it: all are refused before the rest is sent,
    // and none of what they sent is kept.
    std::vector<std::unique_ptr<SlowBodyClient>> strangers;
    for (int i = 0; i < 8; ++i)
        strangers.push_back(std::make_unique<SlowBodyClient>(
            run.port(), post_head(i % 2 ? "/grok-tool-approval" : "/tool-approval", 67'108'863, std::nullopt),
            256 * 1024));
    for (auto const& client : strangers) {
        std::string const answer = client->answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("deny"), std::string::npos) << answer.substr(0, 400);
    }
    SlowBodyClient page(run.port(), post_head("/console-to-chat", 67'108'863, "nope"), 256 * 1024);
    EXPECT_TRUE(page.answer().starts_with("HTTP/1.1 403"));
    EXPECT_EQ(run.server->body_bytes_read(), 0u);

    // With the token, a body declared over its route's bound is refused
    // before it is sent.
    struct Over {
        char const* path;
        std::size_t bound;
    } const overs[] = {{"/tool-approval", kHookBodyLimit}, {"/console-to-chat", kPreviewBodyLimit}};
    for (auto const& over : overs) {
        SlowBodyClient client(run.port(), post_head(over.path, over.bound + 1, run.token()), 0);
        EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 413")) << over.path;
    }
    EXPECT_EQ(run.server->body_bytes_read(), 0u);

    // What the token lets through is read whole, and counted.
    std::string const logs = R"({"logs":")" + std::string(1 << 20, 'l') + "\"}";
    EXPECT_EQ(run.post("/console-to-chat", logs).status, 200);
    EXPECT_EQ(run.server->body_bytes_read(), logs.size());
}

TEST(ApprovalServer, RequiresTheRunsAccessTokenOnEveryRoute) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    Json read = {{"tool_name", "Read"}};
    for (std::string bad : {std::string(), std::string("nope"), std::string(64, '0')}) {
        auto claude = run.post("/tool-approval", dump_json(read), bad);
        EXPECT_EQ(claude.status, 403);
        EXPECT_EQ(decision_of(claude.json()), "deny");
        auto grok = run.post("/grok-tool-approval", dump_json(read), bad);
        EXPECT_EQ(grok.status, 403);
        EXPECT_EQ(grok.json()["decision"], "deny");
        for (char const* path : {"/screenshot", "/open", "/close", "/console-to-chat"})
            EXPECT_EQ(run.post(path, R"({"url":"http://a/","logs":"x"})", bad).status, 403) << path;
    }
    EXPECT_TRUE(run.shell.opened().empty());
    EXPECT_TRUE(run.shell.events().empty());

    // Without any token header at all.
    auto c = run.client();
    auto bare = c.Post("/tool-approval", dump_json(read), "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403);
    EXPECT_EQ(decision_of(Json::parse(bare->body)), "deny");
}

TEST(ApprovalServer, LeavesUnknownPathsAndMethodsToTheFramework) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto c = run.client();
    auto get = c.Get("/tool-approval");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(decision_of(Json::parse(get->body)), "deny");  // even here no hook reads a plain-text answer
    auto get_preview = c.Get("/close");
    ASSERT_TRUE(get_preview);
    EXPECT_EQ(get_preview->status, 405);
    auto unknown = c.Post("/elsewhere", "{}", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST(ApprovalServer, AnswersTheGrokRouteInItsOwnFormAfterCanonicalNames) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.approvals->set_response_only("R", true);
    auto post = [&](Json body) { return run.post_json("/grok-tool-approval", body).body; };
    EXPECT_EQ(post({{"tool_name", " list_dir "}}), R"({"decision":"allow"})");
    EXPECT_EQ(post({{"tool_name", "read_file"}, {"wexel_session_id", "R"}}),
              R"({"decision":"deny","reason":"Tools are disabled for this response-only turn."})");
}

TEST(ApprovalServer, DeniesEverythingPastTheReadOnlyListBeforeTheHandleIsStored) {
    ServerRun run(/*with_app_handle=*/false);
    ASSERT_TRUE(run.server);
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "Grep"}})), "allow");
    EXPECT_EQ(decision_of(run.hook({{"tool_name", "ExitPlanMode"}})), "allow");
    auto bash = run.hook({{"tool_name", "Bash"}, {"wexel_session_id", "S"}});
    EXPECT_EQ(reason_of(bash), "Ravelthorn not ready");
    auto grok = run.post_json("/grok-tool-approval", {{"tool_name", "run_terminal_command"}});
    EXPECT_EQ(grok.body, R"({"decision":"deny","reason":"Ravelthorn not ready"})");
}

}  // namespace
}  // namespace ravel::approval
