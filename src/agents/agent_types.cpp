/*
 * Converts the agent value types to and from JSON and computes which MCP servers a scope denies.
 * Each enumeration has one text table that both its reader and its writer use, so the two
 * directions cannot drift apart. Structures are written key by key through put and put_present,
 * which hand every value to the Writer of its type. Of the structures only CodexSessionPolicy is
 * read back here, through a field table.
 */
#include "agents/agent_types.h"

#include <algorithm>
#include <array>

#include "json/record.h"

namespace ravel::agents {

namespace {

// The tables are indexed by enumerator value, so their order must follow the enum declarations:
// OpenCode is 2 and finds "opencode". Reordering an enum without its tables would silently change
// what is read and written.
constexpr std::array<std::string_view, 4> kAgentIdTexts = {"claude_code", "codex", "opencode", "grok"};
// Names for diagnostics such as AgentError::message(); they are not accepted when reading JSON.
constexpr std::array<std::string_view, 4> kAgentIdNames = {"ClaudeCode", "Codex", "OpenCode", "Grok"};
constexpr std::array<std::string_view, 6> kSessionModeTexts = {"normal", "auto-accept",  "plan",
                                                               "auto",   "dont-ask",     "bypass-permissions"};
constexpr std::array<std::string_view, 6> kSessionModeNames = {"Normal", "AutoAccept", "Plan",
                                                               "Auto",   "DontAsk",    "BypassPermissions"};
constexpr std::array<std::string_view, 3> kSandboxTexts = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::array<std::string_view, 3> kApprovalTexts = {"never", "on-request", "untrusted"};

// Finds the text's position in the table and casts it to the enumerator, so "plan" at position 2
// becomes SessionMode::Plan. E cannot be deduced and must be named by the caller.
template <class E, std::size_t N>
json::ReadResult<E> read_enum(Json const& v, std::array<std::string_view, N> const& texts) {
    std::size_t index = 0;
    std::string error = json::read_enum_name(v, std::span<std::string_view const>(texts), index);
    // An empty error means success. The check must come before index is used, or a failed read
    // could pass for the first enumerator.
    if (!error.empty()) return std::unexpected(std::move(error));
    return static_cast<E>(index);
}

}  // namespace

// The lookup has no bounds check, so id must be a declared enumerator. The returned view points at
// a string literal and stays valid for the whole run.
std::string_view agent_id_text(AgentId id) { return kAgentIdTexts[static_cast<std::size_t>(id)]; }
std::string_view agent_id_debug_name(AgentId id) { return kAgentIdNames[static_cast<std::size_t>(id)]; }
std::string_view session_mode_text(SessionMode mode) { return kSessionModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view session_mode_debug_name(SessionMode mode) {
    return kSessionModeNames[static_cast<std::size_t>(mode)];
}
std::string_view codex_sandbox_text(CodexSandbox sandbox) { return kSandboxTexts[static_cast<std::size_t>(sandbox)]; }
std::string_view codex_approval_text(CodexApproval approval) {
    return kApprovalTexts[static_cast<std::size_t>(approval)];
}

// These type names are camel case and differ from codex_sandbox_text: WorkspaceWrite is
// "workspaceWrite" here but "workspace-write" there, so the two are not interchangeable. The
// approval policy is not part of the result.
Json as_turn_sandbox_policy(CodexSessionPolicy const& policy) {
    Json out = Json::object();
    switch (policy.sandbox) {
    case CodexSandbox::ReadOnly:
        out["type"] = "readOnly";
        out["networkAccess"] = policy.network_access;
        break;
    case CodexSandbox::WorkspaceWrite:
        out["type"] = "workspaceWrite";
        out["networkAccess"] = policy.network_access;
        break;
    // network_access is ignored for this level, whatever its value.
    case CodexSandbox::DangerFullAccess: out["type"] = "dangerFullAccess"; break;
    }
    return out;
}

// With allowed key "a" and candidates (x, a), (y, b), (y, c), (w, d), the loop collects y, y, w
// and the result is w, y. A restricted scope with an empty key list denies every candidate.
std::vector<std::string> denied_names(McpScope const& scope, std::vector<McpCandidate> const& candidates) {
    std::vector<std::string> out;
    // Must precede the dereference below, since an unrestricted scope holds no key list.
    if (scope.is_unrestricted()) return out;
    auto const& allowed = *scope.allowed_keys;
    for (auto const& c : candidates) {
        // Keys decide, names are reported: a name shared by an allowed and a denied candidate
        // still ends up in the list.
        if (std::find(allowed.begin(), allowed.end(), c.key) == allowed.end()) out.push_back(c.name);
    }
    // std::unique removes only adjacent duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace ravel::agents

namespace ravel::json {

using namespace ravel::agents;

ReadResult<AgentId> Reader<AgentId>::read(Json const& v) { return read_enum<AgentId>(v, kAgentIdTexts); }
Json Writer<AgentId>::write(AgentId v) { return std::string(agent_id_text(v)); }

ReadResult<SessionMode> Reader<SessionMode>::read(Json const& v) { return read_enum<SessionMode>(v, kSessionModeTexts); }
Json Writer<SessionMode>::write(SessionMode v) { return std::string(session_mode_text(v)); }

ReadResult<CodexSandbox> Reader<CodexSandbox>::read(Json const& v) { return read_enum<CodexSandbox>(v, kSandboxTexts); }
Json Writer<CodexSandbox>::write(CodexSandbox v) { return std::string(codex_sandbox_text(v)); }

ReadResult<CodexApproval> Reader<CodexApproval>::read(Json const& v) {
    return read_enum<CodexApproval>(v, kApprovalTexts);
}
Json Writer<CodexApproval>::write(CodexApproval v) { return std::string(codex_approval_text(v)); }

namespace {

// Two required fields and one optional one, which is why the array form may have two or three
// values.
constexpr FieldSpec kPolicyFields[] = {
    required<&CodexSessionPolicy::sandbox>("sandbox"),
    required<&CodexSessionPolicy::approval>("approval"),
    optional<&CodexSessionPolicy::network_access>("network_access"),
};

// The span does not own the table; both have static storage, so it stays valid.
RecordEngine const kPolicyEngine{"CodexSessionPolicy", std::span<FieldSpec const>(kPolicyFields)};

// Writes the key in every case; what an empty optional becomes is left to its Writer.
template <class T>
void put(Json& out, char const* key, T const& value) {
    out[key] = Writer<T>::write(value);
}

// Writes an optional value only when it is present.
template <class T>
void put_present(Json& out, char const* key, std::optional<T> const& value) {
    // Passes the unwrapped value, so the Writer of T itself is used.
    if (value) out[key] = Writer<T>::write(*value);
}

}  // namespace

ReadResult<CodexSessionPolicy> Reader<CodexSessionPolicy>::read(Json const& v) {
    CodexSessionPolicy policy;
    std::string error;
    // On failure the policy, perhaps partly filled, is dropped and only the error leaves.
    if (!kPolicyEngine.read(&policy, v, error)) return std::unexpected(std::move(error));
    return policy;
}

Json Writer<CodexSessionPolicy>::write(CodexSessionPolicy const& v) {
    Json out = Json::object();
    put(out, "sandbox", v.sandbox);
    put(out, "approval", v.approval);
    // Written even when false, although the reader does not require it.
    put(out, "network_access", v.network_access);
    return out;
}

// Nothing ties this list to the structure, so a capability added there stays invisible to the
// front end until it gets a line here.
Json Writer<AgentCapabilitySet>::write(AgentCapabilitySet const& v) {
    Json out = Json::object();
    put(out, "agent_id", v.agent_id);
    put(out, "display_name", v.display_name);
    put(out, "supports_interrupt", v.supports_interrupt);
    put(out, "supports_set_model", v.supports_set_model);
    put(out, "supports_initialize", v.supports_initialize);
    put(out, "supports_set_permission_mode", v.supports_set_permission_mode);
    put(out, "supports_resume_session", v.supports_resume_session);
    put(out, "supports_developer_instructions", v.supports_developer_instructions);
    put(out, "supports_thinking_blocks", v.supports_thinking_blocks);
    put(out, "supports_subagents", v.supports_subagents);
    put(out, "supports_tasks_protocol", v.supports_tasks_protocol);
    put(out, "supports_external_approval_hook", v.supports_external_approval_hook);
    put(out, "supports_protected_path_denials", v.supports_protected_path_denials);
    put(out, "supports_raw_stream_log", v.supports_raw_stream_log);
    put(out, "supports_project_doc_injection", v.supports_project_doc_injection);
    put(out, "supports_sandbox_modes", v.supports_sandbox_modes);
    put(out, "supports_approval_policy", v.supports_approval_policy);
    put(out, "supports_session_mode", v.supports_session_mode);
    put(out, "supports_mcp_management", v.supports_mcp_management);
    put(out, "supports_in_app_login", v.supports_in_app_login);
    put(out, "supports_audit_patch_role", v.supports_audit_patch_role);
    put(out, "supports_cost_reporting", v.supports_cost_reporting);
    put(out, "supports_usage_reporting", v.supports_usage_reporting);
    put(out, "supports_image_input", v.supports_image_input);
    put(out, "supports_reject_with_feedback", v.supports_reject_with_feedback);
    put(out, "supports_cli_overlay", v.supports_cli_overlay);
    return out;
}

Json Writer<ServerToolUse>::write(ServerToolUse const& v) {
    Json out = Json::object();
    put(out, "web_search_requests", v.web_search_requests);
    put(out, "web_fetch_requests", v.web_fetch_requests);
    return out;
}

Json Writer<UsageIteration>::write(UsageIteration const& v) {
    Json out = Json::object();
    put(out, "input_tokens", v.input_tokens);
    put(out, "output_tokens", v.output_tokens);
    put(out, "cache_read_input_tokens", v.cache_read_input_tokens);
    put(out, "cache_creation_input_tokens", v.cache_creation_input_tokens);
    // The key is "type", not the member's name.
    put(out, "type", v.iteration_type);
    return out;
}

// The first six keys appear in every record, while the last six appear only when their value is
// present, so a consumer must accept their absence.
Json Writer<UsageInfo>::write(UsageInfo const& v) {
    Json out = Json::object();
    put(out, "input_tokens", v.input_tokens);
    put(out, "output_tokens", v.output_tokens);
    put(out, "cache_creation_input_tokens", v.cache_creation_input_tokens);
    put(out, "cache_read_input_tokens", v.cache_read_input_tokens);
    put(out, "service_tier", v.service_tier);
    put(out, "server_tool_use", v.server_tool_use);
    put_present(out, "iterations", v.iterations);
    put_present(out, "reasoning_output_tokens", v.reasoning_output_tokens);
    put_present(out, "model_context_window", v.model_context_window);
    put_present(out, "cumulative_input_tokens", v.cumulative_input_tokens);
    put_present(out, "cumulative_output_tokens", v.cumulative_output_tokens);
    put_present(out, "cumulative_reasoning_output_tokens", v.cumulative_reasoning_output_tokens);
    return out;
}

Json Writer<HookPromptFragment>::write(HookPromptFragment const& v) {
    Json out = Json::object();
    put(out, "hook_run_id", v.hook_run_id);
    put(out, "text", v.text);
    return out;
}

Json Writer<PermissionDenial>::write(PermissionDenial const& v) {
    Json out = Json::object();
    put(out, "tool_name", v.tool_name);
    put(out, "tool_use_id", v.tool_use_id);
    // tool_input is already JSON, so it is assigned directly without a Writer.
    out["tool_input"] = v.tool_input;
    return out;
}

}  // namespace ravel::json
