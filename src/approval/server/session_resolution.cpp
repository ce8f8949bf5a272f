#include "approval/server/session_resolution.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "project_context/tools/internal_tools.h"
#include "shell/command_registry.h"

namespace ravel::approval {

namespace {

std::string_view resolution_strip_root(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> find_wexel_session_id(CommandContext const& app,
                                                 std::optional<std::string> const& hook_session_id,
                                                 std::optional<std::string> const& cli_session_id,
                                                 std::optional<std::string> const& cwd) {
    auto state = app.shell.state<AppState>();
    if (!state) return std::nullopt;
    if (hook_session_id) {
        if (state->sessions.lock()->contains(*hook_session_id)) return hook_session_id;
        if (state->session_modes.lock()->contains(*hook_session_id)) return hook_session_id;
    }
    if (cli_session_id) {
        auto ids = state->cli_session_ids.lock();
        for (auto const& [session, cli] : *ids)
            if (cli == *cli_session_id) return session;
    }
    if (cwd) {
        std::vector<std::string> matches;
        {
            auto sessions = state->sessions.lock();
            for (auto const& [id, info] : *sessions)
                if (info.project_path == *cwd) matches.push_back(id);
        }
        if (matches.size() == 1) return matches.front();
        if (matches.size() > 1)
            spdlog::warn("[approval-server] Ambiguous CWD match: {} sessions share path {}", matches.size(), *cwd);
    }
    return std::nullopt;
}

std::optional<std::string> internal_tool_decision(
    std::string_view tool_name, std::string_view session_id, std::vector<std::string> const& session_roots,
    bool project_context_enabled,
    std::optional<project_context::tools::bridge::InternalMcpServer> const& descriptor,
    std::optional<McpCapabilityScope> const& scope) {
    if (!project_context::tools::is_internal_tool(tool_name)) return "not-internal-tool";
    if (!project_context_enabled) return "project-context-disabled";
    std::string_view id = trim(session_id);
    if (id.empty() || id == "unknown") return "session-unresolved";
    if (session_roots.empty()) return "session-not-live";
    if (!descriptor) return "no-internal-server";
    if (descriptor->name != project_context::tools::bridge::kProjectContextServerName) return "foreign-server-name";
    if (!scope) return "capability-unresolved";
    if (trim(scope->session_id) != id) return "cross-session-capability";
    if (trim(scope->project_identity).empty() || trim(scope->workspace_identity).empty()) return "scope-unresolved";
    auto any_root = [&](std::string_view target) {
        for (auto const& root : session_roots)
            if (same_root(root, target)) return true;
        return false;
    };
    if (!any_root(scope->project_root)) return "cross-project-capability";
    std::string_view workspace = trim(scope->workspace_root).empty() ? scope->project_root : scope->workspace_root;
    if (!any_root(workspace)) return "cross-workspace-capability";
    return std::nullopt;
}

std::optional<std::string> evaluate_internal_tool(CommandContext const& app, std::string_view tool_name,
                                                  std::string const& session_id) {
    if (!project_context::tools::is_internal_tool(tool_name)) return "not-internal-tool";
    auto state = app.shell.state<AppState>();
    if (!state) return "no-app-state";
    std::vector<std::string> roots;
    {
        auto sessions = state->sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) {
            roots.push_back(it->second.project_path);
            if (it->second.workspace_path) roots.push_back(*it->second.workspace_path);
            if (it->second.worktree_path) roots.push_back(*it->second.worktree_path);
        }
    }
    if (roots.empty()) return "session-not-live";
    auto bridge = state->mcp_bridge.lock();
    if (!*bridge) return "no-internal-server";
    std::optional<project_context::tools::bridge::InternalMcpServer> descriptor =
        (*bridge)->descriptor_for_session(session_id);
    std::optional<McpCapabilityScope> scope;
    if (descriptor) {
        if (auto capability = capability_from_url(descriptor->url)) scope = (*bridge)->verify(*capability);
    }
    bool enabled = state->project_context_manager && state->project_context_manager->is_enabled();
    return internal_tool_decision(tool_name, session_id, roots, enabled, descriptor, scope);
}

bool same_root(std::string_view a, std::string_view b) {
    a = resolution_strip_root(a);
    b = resolution_strip_root(b);
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    std::error_code ec_a;
    std::error_code ec_b;
    auto canonical_a = std::filesystem::canonical(std::filesystem::path(a), ec_a);
    auto canonical_b = std::filesystem::canonical(std::filesystem::path(b), ec_b);
    return !ec_a && !ec_b && canonical_a == canonical_b;
}

std::optional<std::string_view> capability_from_url(std::string_view url) {
    static constexpr std::string_view kRoute = "/pc-mcp/";
    std::size_t at = url.rfind(kRoute);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(at + kRoute.size());
    std::string_view token = rest.substr(0, rest.find_first_of("/?#"));
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace ravel::approval
