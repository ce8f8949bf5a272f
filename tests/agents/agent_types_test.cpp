#include <gtest/gtest.h>

#include "agents/agent_error.h"
#include "agents/agent_types.h"
#include "json/json.h"

namespace ravel::agents {
namespace {

Json parse(std::string_view text) { return parse_json(text).value(); }

TEST(AgentEnums, ReadTheirExactTextsAndRefuseOthers) {
    struct Case {
        std::string_view json;
        std::optional<SessionMode> want;
        std::string_view error;
    };
    Case const cases[] = {
        {R"("normal")", SessionMode::Normal, ""},
        {R"("auto-accept")", SessionMode::AutoAccept, ""},
        {R"("plan")", SessionMode::Plan, ""},
        {R"("auto")", SessionMode::Auto, ""},
        {R"("dont-ask")", SessionMode::DontAsk, ""},
        {R"("bypass-permissions")", SessionMode::BypassPermissions, ""},
        {R"({"plan": null})", SessionMode::Plan, ""},
        {R"("Plan")", std::nullopt,
         "unknown variant `Plan`, expected one of `normal`, `auto-accept`, `plan`, `auto`, `dont-ask`, "
         "`bypass-permissions`"},
        {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"({"plan": 1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = json::read<SessionMode>(parse(c.json));
        if (c.want) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.want);
            EXPECT_EQ(json::write(*got), parse(c.json).is_string() ? parse(c.json) : Json("plan"));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(json::read<CodexSandbox>(Json("read_only")).error(),
              "unknown variant `read_only`, expected one of `read-only`, `workspace-write`, `danger-full-access`");
    EXPECT_EQ(json::read<CodexApproval>(Json("on_request")).error(),
              "unknown variant `on_request`, expected one of `never`, `on-request`, `untrusted`");
    for (AgentId id : kAllAgentIds) {
        EXPECT_EQ(json::read<AgentId>(json::write(id)).value(), id);
    }
    EXPECT_EQ(json::write(AgentId::ClaudeCode), Json("claude_code"));
    EXPECT_EQ(agent_id_debug_name(AgentId::OpenCode), "OpenCode");
}

TEST(CodexSessionPolicyReader, ReadsObjectsAndArraysAndRefusesBadShapes) {
    struct Case {
        std::string_view json;
        std::optional<CodexSessionPolicy> want;
        std::string_view error;
    };
    using S = CodexSandbox;
    using A = CodexApproval;
    Case const cases[] = {
        {R"({"sandbox":"read-only","approval":"never"})", CodexSessionPolicy{S::ReadOnly, A::Never, false}, ""},
        {R"({"approval":"untrusted","extra":1,"sandbox":"danger-full-access","network_access":true})",
         CodexSessionPolicy{S::DangerFullAccess, A::Untrusted, true}, ""},
        {R"(["workspace-write","on-request"])", CodexSessionPolicy{S::WorkspaceWrite, A::OnRequest, false}, ""},
        {R"(["workspace-write","on-request",true])", CodexSessionPolicy{S::WorkspaceWrite, A::OnRequest, true}, ""},
        {R"({"sandbox":"read-only","approval":"never","network_access":"yes"})", std::nullopt,
         "invalid type: string \"yes\", expected a boolean"},
        {R"({})", std::nullopt, "missing field `sandbox`"},
        {R"({"sandbox":"read-only"})", std::nullopt, "missing field `approval`"},
        {R"(["workspace-write"])", std::nullopt, "invalid length 1, expected struct CodexSessionPolicy with 3 elements"},
        {R"(["workspace-write","on-request",true,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
        {R"("read-only")", std::nullopt, "invalid type: string \"read-only\", expected struct CodexSessionPolicy"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = json::read<CodexSessionPolicy>(parse(c.json));
        auto from_text = read_json_text<CodexSessionPolicy>(c.json);
        if (c.want) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.want);
            ASSERT_TRUE(from_text);
            EXPECT_EQ(*from_text, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            ASSERT_FALSE(from_text);
            EXPECT_EQ(from_text.error(), c.error);
        }
    }
    EXPECT_EQ(dump_json(json::write(CodexSessionPolicy{S::WorkspaceWrite, A::OnRequest, true})),
              R"({"sandbox":"workspace-write","approval":"on-request","network_access":true})");
}

TEST(CodexSessionPolicyReader, TextKeepsRepeatsVisible) {
    // A field given twice inside one policy is refused; a map key given twice
    // keeps the later policy.
    auto twice = read_json_text<CodexSessionPolicy>(R"({"sandbox":"read-only","sandbox":"read-only","approval":"never"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `sandbox`");

    auto map = read_json_text<std::map<std::string, CodexSessionPolicy>>(
        R"({"p":{"sandbox":"read-only","approval":"never"},"p":{"sandbox":"workspace-write","approval":"untrusted"}})");
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("p"), (CodexSessionPolicy{CodexSandbox::WorkspaceWrite, CodexApproval::Untrusted, false}));

    auto bad = read_json_text<std::map<std::string, CodexSessionPolicy>>(
        R"({"a":{"sandbox":"read-only","approval":"never"},"b":{"sandbox":"read-only"}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `approval`");
}

TEST(CodexSessionPolicy, TurnSandboxPolicyDependsOnSandboxAndNetworkOnly) {
    using S = CodexSandbox;
    using A = CodexApproval;
    EXPECT_EQ(dump_json(as_turn_sandbox_policy({S::ReadOnly, A::Untrusted, true})),
              R"({"type":"readOnly","networkAccess":true})");
    EXPECT_EQ(dump_json(as_turn_sandbox_policy({S::WorkspaceWrite, A::Never, false})),
              R"({"type":"workspaceWrite","networkAccess":false})");
    EXPECT_EQ(dump_json(as_turn_sandbox_policy({S::DangerFullAccess, A::OnRequest, true})),
              R"({"type":"dangerFullAccess"})");
}

TEST(McpScope, DeniedNamesAreSortedUniqueNamesOfKeysNotAllowed) {
    std::vector<McpCandidate> candidates = {{"z", "a"}, {"y", "b"}, {"x", "c"}, {"z", "d"}};
    EXPECT_EQ(denied_names(McpScope::restricted({"b"}), candidates), (std::vector<std::string>{"x", "z"}));
    EXPECT_TRUE(denied_names(McpScope::unrestricted(), candidates).empty());
    EXPECT_EQ(denied_names(McpScope::restricted({}), {{"B", "k"}, {"a", "K"}}), (std::vector<std::string>{"B", "a"}));
}

TEST(UsageRecords, WriteNullsAndOmitExactlyAsDeclared) {
    UsageInfo four;
    four.input_tokens = 1;
    four.output_tokens = 2;
    four.cache_creation_input_tokens = 3;
    four.cache_read_input_tokens = 4;
    EXPECT_EQ(dump_json(json::write(four)),
              R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,)"
              R"("service_tier":null,"server_tool_use":null})");

    UsageInfo full = four;
    full.service_tier = "priority";
    full.server_tool_use = ServerToolUse{7, std::nullopt};
    full.iterations = std::vector<UsageIteration>{{5, 6, 7, std::nullopt, "message"}};
    full.reasoning_output_tokens = 8;
    full.model_context_window = 9;
    full.cumulative_input_tokens = 10;
    full.cumulative_output_tokens = 11;
    full.cumulative_reasoning_output_tokens = 12;
    EXPECT_EQ(dump_json(json::write(full)),
              R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,)"
              R"("service_tier":"priority","server_tool_use":{"web_search_requests":7,"web_fetch_requests":null},)"
              R"("iterations":[{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7,)"
              R"("cache_creation_input_tokens":null,"type":"message"}],"reasoning_output_tokens":8,)"
              R"("model_context_window":9,"cumulative_input_tokens":10,"cumulative_output_tokens":11,)"
              R"("cumulative_reasoning_output_tokens":12})");

    EXPECT_EQ(dump_json(json::write(PermissionDenial{"Write", "t1", Json{{"path", "/x"}}})),
              R"({"tool_name":"Write","tool_use_id":"t1","tool_input":{"path":"/x"}})");
    EXPECT_EQ(dump_json(json::write(HookPromptFragment{"r1", "text"})), R"({"hook_run_id":"r1","text":"text"})");
}

TEST(AgentErrorMessages, NameTheCarriedTextOrTheKindAndOperation) {
    struct Case {
        AgentError error;
        std::string_view message;
    };
    Case const cases[] = {
        {AgentError::binary_not_found("install it"), "Agent binary not found: install it"},
        {AgentError::spawn_failed("x"), "Spawn failed: x"},
        {AgentError::send_failed("x"), "Send failed: x"},
        {AgentError::effect_deadline_elapsed(), "Orchestration effect deadline elapsed before provider enqueue"},
        {AgentError::not_supported(AgentId::Codex, "op (why)"), "Capability not supported by Codex: op (why)"},
        {AgentError::session_not_found("s1"), "Session not found: s1"},
        {AgentError::auth_required("login"), "Auth required: login"},
        {AgentError::protocol("bad frame"), "Protocol error: bad frame"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace ravel::agents
