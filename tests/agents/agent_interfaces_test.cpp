#include <gtest/gtest.h>
#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "agents/capabilities.h"
#include "agents/registry.h"
#include "json/json.h"

namespace ravel::agents {
namespace {

// A handle that implements only what every kind must; everything else is the
// interface's default.
class MinimalHandle : public AgentProcessHandle {
public:
    explicit MinimalHandle(AgentId id) : id_(id) {}
    AgentId agent_id() const override { return id_; }
    std::string const& session_id() const override { return session_; }
    bool is_running() const override { return true; }
    AgentResult<void> send_user_message(std::string) override { return {}; }
    AgentResult<void> send_tool_result(std::string, bool) override {
        return std::unexpected(AgentError::not_supported(id_, "send_tool_result"));
    }
    AgentResult<std::string> send_control_request(ControlRequestPayload payload) override {
        ++control_requests;
        last_payload_index = payload.index();
        return "req_generated";
    }
    AgentResult<void> apply_mode(SessionMode) override { return {}; }
    AgentResult<void> cancel_turn() override { return {}; }
    AgentResult<void> send_user_message_before_deadline(std::string, std::chrono::steady_clock::time_point) override {
        return {};
    }
    std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() override {
        return DetachedShutdown([] { return std::expected<void, std::string>{}; });
    }
    std::string process_registry_generation() const override { return "g1"; }
    void shutdown() && override {}

    int control_requests = 0;
    std::size_t last_payload_index = 99;

private:
    AgentId id_;
    std::string session_ = "s1";
};

TEST(AgentProcessHandleDefaults, RefuseNamingTheHandlesKindAndTheOperation) {
    struct Case {
        std::string_view op;
        std::function<AgentResult<void>(AgentProcessHandle&)> call;
        std::string_view text;
    };
    Case const cases[] = {
        {"set_effort", [](AgentProcessHandle& h) { return h.set_effort("high"); },
         "set_effort (default impl — Claude --effort is spawn-time only)"},
        {"set_model", [](AgentProcessHandle& h) { return h.set_model("m"); },
         "set_model (default impl — negotiated over the control channel)"},
        {"initialize_capabilities", [](AgentProcessHandle& h) { return h.initialize_capabilities(); },
         "initialize_capabilities (default impl — control-request path instead)"},
        {"respond_to_approval",
         [](AgentProcessHandle& h) -> AgentResult<void> {
             auto r = h.respond_to_approval("r", true, Json{{"a", 1}});
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "respond_to_approval (default impl)"},
        {"set_codex_policy", [](AgentProcessHandle& h) { return h.set_codex_policy({}); },
         "set_codex_policy (default impl)"},
        {"set_codex_plan_mode", [](AgentProcessHandle& h) { return h.set_codex_plan_mode(true); },
         "set_codex_plan_mode (default impl — Codex only)"},
        {"set_codex_multi_agent", [](AgentProcessHandle& h) { return h.set_codex_multi_agent(true); },
         "set_codex_multi_agent (default impl — Codex only)"},
        {"set_codex_service_tier", [](AgentProcessHandle& h) { return h.set_codex_service_tier("flex"); },
         "set_codex_service_tier (default impl — Codex only)"},
        {"reset_thread",
         [](AgentProcessHandle& h) -> AgentResult<void> {
             auto r = h.reset_thread();
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "reset_thread (default impl — Codex only)"},
        {"codex_rpc",
         [](AgentProcessHandle& h) -> AgentResult<void> {
             auto r = h.codex_rpc("thread/list", Json::object());
             if (r) return {};
             return std::unexpected(r.error());
         },
         "codex_rpc (default impl — Codex only)"},
    };
    for (AgentId kind : {AgentId::ClaudeCode, AgentId::Grok}) {
        MinimalHandle handle(kind);
        for (auto const& c : cases) {
            SCOPED_TRACE(c.op);
            auto r = c.call(handle);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), AgentErrorKind::NotSupported);
            EXPECT_EQ(r.error().message(), fmt::format("Capability not supported by {}: {}", agent_id_debug_name(kind), c.text));
        }
    }
    MinimalHandle claude(AgentId::ClaudeCode);
    EXPECT_EQ(claude.set_effort("high").error().message(),
              "Capability not supported by ClaudeCode: set_effort (default impl — Claude --effort is spawn-time only)");
}

TEST(AgentProcessHandleDefaults, DetachedOperationsAreNotAvailableAndControlWithIdForwards) {
    MinimalHandle h(AgentId::Codex);
    EXPECT_FALSE(h.detached_apply_mode(SessionMode::Plan));
    EXPECT_FALSE(h.detached_cancel_turn());
    EXPECT_FALSE(h.detached_is_turn_idle());
    EXPECT_FALSE(h.detached_set_codex_policy({}));
    EXPECT_FALSE(h.detached_set_codex_multi_agent(true));
    auto managed = h.prepare_detached_managed_user_message("prompt");
    ASSERT_TRUE(managed);
    EXPECT_FALSE(managed->has_value());

    auto id = h.send_control_request_with_id("req_given", control::SetModel{"m"});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "req_generated");
    EXPECT_EQ(h.control_requests, 1);
    EXPECT_EQ(h.last_payload_index, 3u);
}

class FakeAdapter : public AgentAdapter {
public:
    FakeAdapter(AgentId id, AgentCapabilitySet caps) : id_(id), caps_(std::move(caps)) {}
    AgentId agent_id() const override { return id_; }
    AgentCapabilitySet const& capabilities() const override { return caps_; }
    AgentResult<std::string> detect_binary() const override {
        return std::unexpected(AgentError::binary_not_found("install it"));
    }
    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const&, std::string,
                                                                  std::optional<std::uint16_t>,
                                                                  SessionConfig&&) const override {
        return std::unexpected(AgentError::spawn_failed("fake"));
    }
    std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const&) const override { return {}; }

private:
    AgentId id_;
    AgentCapabilitySet caps_;
};

TEST(AgentAdapterDefaults, NoVersionAndNoScopingArguments) {
    FakeAdapter a(AgentId::ClaudeCode, claude_code_capabilities());
    EXPECT_FALSE(a.detect_version());
    EXPECT_TRUE(a.mcp_scoping_args(McpScope::restricted({"x"})).empty());
    EXPECT_TRUE(a.mcp_scoping_args(McpScope::unrestricted()).empty());
}

TEST(AdapterRegistry, GetReturnsTheFirstAdapterOfAKindAndIdsKeepRegistryOrder) {
    auto claude = std::make_shared<FakeAdapter>(AgentId::ClaudeCode, claude_code_capabilities());
    auto codex = std::make_shared<FakeAdapter>(AgentId::Codex, codex_capabilities());
    auto opencode = std::make_shared<FakeAdapter>(AgentId::OpenCode, acp_capabilities_for(AgentId::OpenCode));
    auto grok = std::make_shared<FakeAdapter>(AgentId::Grok, acp_capabilities_for(AgentId::Grok));
    auto second_codex = std::make_shared<FakeAdapter>(AgentId::Codex, codex_capabilities());
    AdapterRegistry reg({claude, codex, opencode, grok, second_codex});

    EXPECT_EQ(reg.registered_ids(),
              (std::vector<AgentId>{AgentId::ClaudeCode, AgentId::Codex, AgentId::OpenCode, AgentId::Grok, AgentId::Codex}));
    EXPECT_EQ(reg.get(AgentId::Codex).get(), codex.get());
    EXPECT_EQ(reg.get(AgentId::Codex).get(), reg.get(AgentId::Codex).get());
    std::string_view const names[] = {"Claude Code", "OpenAI Codex", "OpenCode", "Grok Build"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto a = reg.get(kAllAgentIds[i]);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->agent_id(), kAllAgentIds[i]);
        EXPECT_EQ(a->capabilities().display_name, names[i]);
        EXPECT_EQ(a->capabilities().agent_id, kAllAgentIds[i]);
    }
    EXPECT_FALSE(AdapterRegistry({claude}).get(AgentId::Grok));
    EXPECT_TRUE(AdapterRegistry({}).registered_ids().empty());
}

TEST(AdapterRegistry, TheProcessRegistryIsBuiltOnceInRegistryOrder) {
    AdapterRegistry const& first = registry::instance();
    EXPECT_EQ(&first, &registry::instance());
    auto ids = registry::registered_ids();
    EXPECT_EQ(ids, first.registered_ids());
    // Whatever adapters exist appear in the order Claude Code, Codex, OpenCode, Grok Build.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (AgentId id : ids) EXPECT_EQ(registry::get(id)->agent_id(), id);
}

TEST(Capabilities, MatchTheTableOfEachKind) {
    // The flags in field order, one string per kind ('1' = offered).
    struct Row {
        AgentCapabilitySet set;
        std::string_view flags;
    };
    Row const rows[] = {
        {claude_code_capabilities(), "111111111111000111111111"},
        {codex_capabilities(), "111011110011111010001101"},
        {acp_capabilities_for(AgentId::OpenCode), "101011110001000100011100"},
        {acp_capabilities_for(AgentId::Grok), "111011110101100100011000"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.set.display_name);
        Json j = json::write(row.set);
        ASSERT_EQ(j.size(), 26u);
        auto it = j.begin();
        EXPECT_EQ(it.key(), "agent_id");
        ++it;
        EXPECT_EQ(it.key(), "display_name");
        ++it;
        std::string got;
        for (; it != j.end(); ++it) {
            EXPECT_TRUE(it.key().starts_with("supports_")) << it.key();
            got += it.value().get<bool>() ? '1' : '0';
        }
        EXPECT_EQ(got, row.flags);
    }
    EXPECT_EQ(json::write(codex_capabilities())["agent_id"], Json("codex"));

    // The ACP kinds differ in exactly four flags.
    Json open = json::write(acp_capabilities_for(AgentId::OpenCode));
    Json grok = json::write(acp_capabilities_for(AgentId::Grok));
    std::vector<std::string> differ;
    for (auto it = open.begin(); it != open.end(); ++it) {
        if (it.key().starts_with("supports_") && it.value() != grok[it.key()]) differ.push_back(it.key());
    }
    EXPECT_EQ(differ, (std::vector<std::string>{"supports_set_model", "supports_external_approval_hook",
                                                "supports_project_doc_injection", "supports_image_input"}));
}

TEST(CapabilitiesDeathTest, AcpCapabilitiesForAnotherKindStopsTheProgram) {
    EXPECT_DEATH(acp_capabilities_for(AgentId::Codex),
                 "internal error: entered unreachable code: acp_capabilities_for called for a non-ACP agent");
}

}  // namespace
}  // namespace ravel::agents
