#include "orchestration/sessions/frozen_runtime.h"

#include <filesystem>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/owner_read.h"
#include "orchestration/store/runs.h"
#include "storage/orchestration_ownership.h"

namespace ravel::orchestration_sessions {

namespace {

std::optional<std::string> text_at(Json const* object, std::string_view key) {
    if (!object) return std::nullopt;
    Json const* value = orchestration::json_member(*object, key);
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view const trimmed = trim(value->get_ref<std::string const&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string canonical_or_self(std::string const& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical.string();
}

// The node's writeScope: none for a broad writer (null in a worktree) or a
// reader without one.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_managed_write_scope(
    Json const* workspace, std::string const& access, std::string const& isolation, std::string const& node) {
    Json const* scope = workspace ? orchestration::json_member(*workspace, "writeScope") : nullptr;
    if (access == "write" && !scope)
        return std::unexpected(fmt::format("Frozen orchestration writer {} has no explicit writeScope", node));
    if (!scope || scope->is_null()) {
        if (access == "write" && isolation != "worktree")
            return std::unexpected(
                fmt::format("Frozen orchestration writer {} cannot have broad authority outside a worktree", node));
        return std::nullopt;
    }
    if (!scope->is_array()) return std::unexpected(fmt::format("Frozen orchestration node {} has invalid writeScope", node));
    std::vector<std::string> entries;
    for (Json const& entry : *scope) {
        std::optional<std::string> normalized =
            entry.is_string() ? normalize_managed_write_scope_path(entry.get_ref<std::string const&>()) : std::nullopt;
        if (!normalized) return std::unexpected(fmt::format("Frozen orchestration node {} has invalid writeScope", node));
        entries.push_back(std::move(*normalized));
    }
    if (access == "write" && entries.empty())
        return std::unexpected(fmt::format("Frozen orchestration writer {} has an empty writeScope", node));
    if (access != "write" && !entries.empty())
        return std::unexpected(fmt::format("Frozen read-only orchestration node {} cannot declare writeScope", node));
    if (entries.empty()) return std::nullopt;
    return entries;
}

}  // namespace

std::optional<std::string> normalize_managed_write_scope_path(std::string_view entry) {
    std::string_view const t = trim(entry);
    if (t.empty() || t.find('\0') != std::string_view::npos) return std::nullopt;
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(t.front()) || separator(t.back())) return std::nullopt;
    if (t.find_first_of("*?[]{}") != std::string_view::npos) return std::nullopt;
    bool const letter = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
    if (t.size() >= 3 && letter && t[1] == ':' && separator(t[2])) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && !separator(t[i])) continue;
        std::string_view const part = t.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "/");
}

std::expected<void, std::string> FrozenManagedRuntime::validate_spawn(FrozenSpawnRequest const& request) const {
    if (request.agent != agent)
        return std::unexpected(fmt::format("Managed orchestration spawn for frozen node {} uses agent {}, not the frozen {}",
                                           node_id, agents::agent_id_text(request.agent), agents::agent_id_text(agent)));
    if (request.isolation != isolation)
        return std::unexpected(fmt::format("Managed orchestration spawn for frozen node {} uses isolation {}, not the frozen {}",
                                           node_id, request.isolation, isolation));
    if (canonical_or_self(request.project_path) != canonical_or_self(project_root))
        return std::unexpected(
            fmt::format("Managed orchestration spawn for frozen node {} targets another project than its run", node_id));
    return {};
}

std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> load_frozen_managed_runtime(
    AppState& state, OrchestrationAgentSessionOwner const& owner_in, OrchestrationManagedSessionPurpose purpose) {
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    return frozen_managed_runtime_of(TRY(read_owner(state, owner)), purpose);
}

std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> frozen_managed_runtime_of(
    OwnerRead const& read, OrchestrationManagedSessionPurpose purpose) {
    OrchestrationAgentSessionOwner const owner{read.run.id, read.latest.node_id, read.latest.attempt};
    TRY(check_frozen_purpose(read, purpose));
    orchestration::OrchestrationStepAttempt const& attempt = read.latest;
    auto node_found = orchestration::orchestration_plan_node(read.run.plan, owner.step_id);
    if (!node_found) return std::unexpected(node_found.error().message());
    Json const& node = **node_found;
    auto runtime = std::make_shared<FrozenManagedRuntime>();
    runtime->node_id = owner.step_id;
    runtime->project_root = read.run.project_path;
    Json const* workspace = orchestration::json_member(node, "workspace");
    runtime->workspace_access = text_at(workspace, "access").value_or("read_only");
    runtime->isolation = text_at(workspace, "isolation").value_or("shared");
    if (runtime->workspace_access != "read_only" && runtime->workspace_access != "write")
        return std::unexpected(fmt::format("Frozen orchestration node {} has invalid workspace access", owner.step_id));
    if (runtime->isolation != "shared" && runtime->isolation != "worktree")
        return std::unexpected(fmt::format("Frozen orchestration node {} has invalid isolation", owner.step_id));
    // The frozen node carries the executor route resolved when the run was
    // compiled; the attempt keeps a copy of it once started.
    Json const* executor = orchestration::json_member(node, "executor");
    if ((!executor || !executor->is_object()) && attempt.executor.is_object()) executor = &attempt.executor;
    std::string const agent = text_at(executor, "agentId").value_or("");
    if (agent == "claude_code")
        runtime->agent = agents::AgentId::ClaudeCode;
    else if (agent == "opencode")
        runtime->agent = agents::AgentId::OpenCode;
    else if (agent == "codex")
        runtime->agent = agents::AgentId::Codex;
    else
        return std::unexpected(fmt::format("Frozen orchestration node {} uses unsupported agent {}", owner.step_id, agent));
    runtime->write_scope = TRY(parse_managed_write_scope(workspace, runtime->workspace_access, runtime->isolation,
                                                         owner.step_id));
    runtime->permission_profile = text_at(executor, "permissionProfile");
    if (runtime->permission_profile && *runtime->permission_profile != "guarded" &&
        *runtime->permission_profile != "supervised" && *runtime->permission_profile != "autonomous")
        return std::unexpected(fmt::format("Frozen orchestration node {} has invalid permission profile", owner.step_id));
    if (attempt.worktree_path && !trim(*attempt.worktree_path).empty()) runtime->worktree = attempt.worktree_path;
    runtime->model = text_at(executor, "modelId");
    runtime->effort = text_at(executor, "effort");
    return runtime;
}

FrozenRuntimeResult LiveOrchestrationAgentSessionRegistry::load_frozen_agent_session_runtime_for_purpose(
    AppState& state, OrchestrationAgentSessionOwner const& owner, OrchestrationManagedSessionPurpose purpose) {
    auto loaded = load_frozen_managed_runtime(state, owner, purpose);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::shared_ptr<FrozenAgentSessionRuntime const>(std::move(*loaded));
}

FrozenRuntimeResult LiveOrchestrationAgentSessionRegistry::load_frozen_spawn_session_runtime(
    AppState& state, OrchestrationAgentSessionSpawnClaim const& claim) {
    if (!claim.state()) return std::unexpected(std::string("Orchestration spawn claim holds no reservation"));
    return load_frozen_agent_session_runtime_for_purpose(state, claim.state()->owner(), claim.state()->purpose());
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::validate_create_session_orchestration_boundary(
    AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
    std::optional<OrchestrationManagedSessionPurpose> purpose) {
    if (owner) {
        if (!purpose)
            return std::unexpected(std::string("Managed orchestration session creation requires a recognized purpose"));
        return {};
    }
    if (auto id = normalized_session_id(session_id); id && holds_session(*id))
        return std::unexpected(fmt::format(
            "Session {} is reserved for managed orchestration and cannot be created through the generic session "
            "lifecycle",
            *id));
    return ManagedSessionSpawnRegistry::validate_create_session_orchestration_boundary(state, session_id, owner, purpose);
}

}  // namespace ravel::orchestration_sessions
