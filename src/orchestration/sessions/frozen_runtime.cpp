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

}  // namespace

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
    TRY(validate_frozen_managed_session_purpose(state, owner, purpose));
    orchestration::OrchestrationStepAttempt const attempt = TRY(validate_latest_agent_session_owner(state, owner));
    auto detail = orchestration::get_orchestration_run(*state.db, owner.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    auto node_found = orchestration::orchestration_plan_node(detail->run.plan, owner.step_id);
    if (!node_found) return std::unexpected(node_found.error().message());
    Json const& node = **node_found;
    auto runtime = std::make_shared<FrozenManagedRuntime>();
    runtime->node_id = owner.step_id;
    runtime->project_root = detail->run.project_path;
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
