#include <gtest/gtest.h>

#include "agents/codex/approvals.h"
#include "agents/session_config.h"

namespace ravel::agents::codex {
namespace {

using Type = ServerRequestKind::Type;

TEST(CodexApprovals, ClassifiesEachMethodIntoItsPrompt) {
    struct Case {
        std::string method;
        Json params;
        std::string tool;
        Json input;
        Type type;
    };
    Case const cases[] = {
        {"item/commandExecution/requestApproval", Json{{"itemId", "i"}, {"command", "ls"}}, "Bash",
         Json{{"command", "ls"}, {"cwd", nullptr}, {"reason", nullptr}}, Type::CommandExecution},
        {"item/permissions/requestApproval", Json{{"permissions", {{"net", true}}}}, "PermissionRequest",
         Json{{"permissions", {{"net", true}}}}, Type::Permissions},
        {"item/tool/requestUserInput",
         Json{{"questions", Json::array({Json{{"id", "q"}, {"isOther", "yes"},
                                              {"options", Json::array({Json{{"description", "d"}}})}}})}},
         "AskUserQuestion",
         Json{{"questions",
               Json::array({Json{{"id", "q"}, {"header", nullptr}, {"question", nullptr}, {"multiSelect", false},
                                 {"isOther", false}, {"isSecret", false},
                                 {"options", Json::array({Json{{"label", ""}, {"value", ""}, {"description", "d"}}})}}})},
              {"agentKind", "codex"}},
         Type::ToolUserInput},
        {"item/tool/requestUserInput", Json::object(), "AskUserQuestion",
         Json{{"questions", Json::array()}, {"agentKind", "codex"}}, Type::ToolUserInput},
        {"mcpServer/elicitation/request", Json::object(), "mcp__?__elicitation",
         Json{{"mode", "form"}, {"schema", nullptr}}, Type::McpElicitation},
        {"execCommandApproval", Json{{"callId", "c"}, {"command", Json::array({"git", 7, "status"})}}, "Bash",
         Json{{"command", "git status"}, {"commandArgv", Json::array({"git", 7, "status"})}, {"cwd", nullptr},
              {"reason", nullptr}},
         Type::LegacyExecCommand},
        {"execCommandApproval", Json{{"command", "ls -l"}}, "Bash",
         Json{{"command", ""}, {"commandArgv", "ls -l"}, {"cwd", nullptr}, {"reason", nullptr}}, Type::LegacyExecCommand},
        {"applyPatchApproval", Json{{"fileChanges", {{"a", Json::object()}}}}, "Edit",
         Json{{"fileChanges", {{"a", Json::object()}}}, {"reason", nullptr}, {"grantRoot", nullptr}},
         Type::LegacyApplyPatch},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        ThreadState state;
        auto request = classify_server_request(state, "S", jsonrpc::Id(std::int64_t{4}), c.method, c.params);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->tool_name, c.tool);
        EXPECT_EQ(request->tool_input, c.input);
        EXPECT_EQ(request->request_id.size(), 36u);
        EXPECT_EQ(request->to_json().begin().key(), "requestId");
        auto kind = state.take_server_request(request->request_id);
        ASSERT_TRUE(kind);
        EXPECT_EQ(kind->type, c.type);
        EXPECT_EQ(kind->request_id, jsonrpc::Id(std::int64_t{4}));
    }
    ThreadState state;
    EXPECT_FALSE(classify_server_request(state, "S", jsonrpc::Id(std::int64_t{1}), "Item/commandExecution/requestApproval",
                                         Json::object()));
    EXPECT_TRUE(state.server_requests.lock()->empty());
}

TEST(CodexApprovals, FileChangePromptsCarryTheCorrelatedPaths) {
    ThreadState state;
    state.observe_file_change_notification(
        "item/started",
        Json{{"threadId", "T"},
             {"item", {{"id", "i"}, {"type", "fileChange"},
                       {"changes", Json::array({Json{{"path", "a"}, {"kind", {{"type", "add"}}}}})}}}});
    Json params = {{"threadId", "T"}, {"itemId", "i"}};
    auto first = classify_server_request(state, "S", jsonrpc::Id("x"), "item/fileChange/requestApproval", params);
    EXPECT_EQ(first->tool_input["verifiedPaths"], Json::array({"a"}));
    EXPECT_TRUE(first->tool_input["pathCorrelationError"].is_null());
    auto second = classify_server_request(state, "S", jsonrpc::Id("y"), "item/fileChange/requestApproval", params);
    EXPECT_TRUE(second->tool_input["verifiedPaths"].is_null());
    EXPECT_EQ(second->tool_input["pathCorrelationError"], "no preceding fileChange item/started for thread `T` item `i`");
    EXPECT_NE(first->request_id, second->request_id);
}

TEST(CodexApprovals, AnswersInTheShapeOfEachKind) {
    auto kind = [](Type t) { return ServerRequestKind{t, jsonrpc::Id(std::int64_t{9}), "i"}; };
    Json grant = {{"net", true}};
    EXPECT_EQ(build_response(kind(Type::Permissions), ApprovalDecision::Accept, grant).result,
              (Json{{"scope", "turn"}, {"permissions", grant}}));
    EXPECT_EQ(build_response(kind(Type::Permissions), ApprovalDecision::Decline, grant).result,
              (Json{{"scope", "turn"}, {"permissions", Json::object()}}));
    EXPECT_EQ(build_response(kind(Type::McpElicitation), ApprovalDecision::Accept, std::nullopt).result,
              (Json{{"action", "accept"}, {"content", nullptr}}));
    EXPECT_EQ(build_response(kind(Type::LegacyExecCommand), ApprovalDecision::Cancel, std::nullopt).result,
              (Json{{"decision", "abort"}}));
    EXPECT_EQ(build_response(kind(Type::FileChange), ApprovalDecision::Decline, std::nullopt).result,
              (Json{{"decision", "decline"}}));
    EXPECT_EQ(build_response(kind(Type::ToolUserInput), ApprovalDecision::Accept, std::nullopt).result,
              (Json{{"answers", Json::object()}}));
    EXPECT_EQ(build_response(kind(Type::LegacyApplyPatch), ApprovalDecision::Accept, std::nullopt).id,
              jsonrpc::Id(std::int64_t{9}));
    ThreadState state;
    EXPECT_FALSE(build_response_for(state, "never-registered", ApprovalDecision::Accept));
}

TEST(CodexApprovals, ValidatesTheInternalServerEntry) {
    struct Case {
        std::string url;
        bool ok;
    };
    Case const cases[] = {{"http://127.0.0.1:7001/pc-mcp/query", true},  {"http://127.0.0.1:07001/pc-mcp/query", false},
                          {"http://127.0.0.1:+7001/pc-mcp/query", false}, {"http://127.0.0.1:0/pc-mcp/query", false},
                          {"http://127.0.0.1:70001/pc-mcp/query", false}, {"http://localhost:7001/pc-mcp/query", false},
                          {"http://127.0.0.10:7001/pc-mcp/query", false}, {"http://127.0.0.1:7001/pc-mcp/", false},
                          {"http://127.0.0.1:7001/pc-mcp/a/b", false},    {"http://127.0.0.1:7001/pc-mcp/a-B_9", true},
                          {"https://127.0.0.1:7001/pc-mcp/query", false}, {"http://127.0.0.1:7001", false}};
    for (auto const& c : cases) {
        EXPECT_EQ(validated_internal_server_url({"ravelthorn_project_context", c.url}).has_value(), c.ok) << c.url;
    }
    EXPECT_FALSE(validated_internal_server_url({"other", "http://127.0.0.1:7001/pc-mcp/query"}));
}

TEST(CodexApprovals, TheGateAcceptsOnlyThisSessionsInternalTools) {
    SessionConfig config;
    config.session_id = " S ";
    config.project_path = "/p";
    config.workspace_path = "  ";
    config.internal_mcp_servers = {{"ravelthorn_project_context", "http://localhost:1/pc-mcp/x"},
                                   {"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/x"}};
    auto gate = InternalToolGate::for_session(config);
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->session_id, "S");
    EXPECT_EQ(gate->effective_working_dir, "/p");
    EXPECT_EQ(gate->server.url, "http://127.0.0.1:7001/pc-mcp/x");

    auto id = [](Json params) { return *RequestedToolIdentity::read(params); };
    EXPECT_TRUE(gate->accepts("S", id({{"toolName", "ravelthorn_project_context_query"}}), true));
    EXPECT_FALSE(gate->accepts("S", id({{"toolName", "ravelthorn_project_context_query"}}), false));
    EXPECT_FALSE(gate->accepts("other", id({{"toolName", "ravelthorn_project_context_query"}}), true));
    EXPECT_FALSE(gate->accepts("S", id({{"tool", "ravelthorn_project_context_query"}, {"namespace", "Ravelthorn_project_context"}}), true));
    EXPECT_TRUE(gate->accepts("S", id({{"toolName", " "}, {"tool", "ravelthorn_project_context_report"},
                                       {"namespace", "ravelthorn_project_context"}}), true));
    EXPECT_FALSE(gate->accepts("S", id({{"toolName", "Bash"}}), true));
    EXPECT_FALSE(RequestedToolIdentity::read(Json{{"toolName", " "}}));

    config.session_id = "  ";
    EXPECT_FALSE(InternalToolGate::for_session(config));
    config.session_id = "S";
    config.no_internal_tools = true;
    EXPECT_FALSE(InternalToolGate::for_session(config));
}

}  // namespace
}  // namespace ravel::agents::codex
