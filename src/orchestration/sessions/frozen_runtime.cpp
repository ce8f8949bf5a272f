/*
 * Turns the frozen plan node behind a managed session into a runtime object and holds session
 * spawns to it. Loading normalises the owner, reads its run and attempts, checks the purpose and
 * then copies the node's workspace, route and prompt into a FrozenManagedRuntime handed out as
 * const. validate_spawn later compares a spawn request with those copies. The registry methods
 * wrap the loading for a spawn claim, and a separate boundary check decides whether a session id
 * may be created at all, given its durable marker and other signs of ownership. Failures come back
 * as one text, and the first failing check decides which.
 */
#include "orchestration/sessions/frozen_runtime.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/sessions/frozen_prompt.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/owner_read.h"
#include "orchestration/store/runs.h"
#include "orchestration/workspace_confinement.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/orchestration_ownership.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration_sessions {

namespace {

// Returns a bare std::unexpected so that functions with different success types can return it
// directly. The node comes second in the arguments but first in the message.
std::unexpected<std::string> frozen_node_refusal(std::string_view what, std::string const& node) {
    return std::unexpected(fmt::format("Frozen orchestration node {} {}", node, what));
}


}  // namespace

// Validates the shape and entries first and only then weighs them against the access, so a bad
// entry on a read-only node reports an invalid writeScope. A successful empty result has two
// meanings, a worktree writer without path limits or a node that is not a writer, and only the
// access tells them apart.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_managed_write_scope(
    Json const& workspace, std::string const& access, std::string const& isolation, std::string const& node) {
    Json const* scope = orchestration::json_member(workspace, "writeScope");
    auto invalid = [&] { return frozen_node_refusal("has invalid writeScope", node); };
    if (scope && !scope->is_null() && !scope->is_array()) return invalid();
    std::vector<std::string> entries;
    // One entry that cannot be normalised refuses the whole list instead of being dropped.
    // Duplicates stay, so "a/b" and "a\b" yield "a/b" twice.
    if (scope && scope->is_array())
        for (Json const& entry : *scope) {
            std::optional<std::string> normalized =
                entry.is_string() ? normalize_managed_write_scope_path(entry.get_ref<std::string const&>()) : std::nullopt;
            if (!normalized) return invalid();
            entries.push_back(std::move(*normalized));
        }
    if (access == "write") {
        // A missing member and an explicit null differ for a writer: leaving it out is an error,
        // while null asks for the whole workspace and is granted in a worktree only.
        if (!scope) return std::unexpected(fmt::format("Frozen orchestration writer {} has no explicit writeScope", node));
        if (scope->is_null()) {
            if (isolation == "worktree") return std::nullopt;
            return std::unexpected(
                fmt::format("Frozen orchestration writer {} cannot have broad authority outside a worktree", node));
        }
        if (entries.empty()) return std::unexpected(fmt::format("Frozen orchestration writer {} has an empty writeScope", node));
        return entries;
    }
    // A missing, null or empty writeScope is accepted here; a single valid entry is enough to
    // refuse the node.
    if (!entries.empty())
        return std::unexpected(fmt::format("Frozen read-only orchestration node {} cannot declare writeScope", node));
    return std::nullopt;
}

// Walks the authored edges depth first from the writer's successors and stops at the first command
// gate. With w -> a -> gate the answer is true; with w -> merge -> gate it is false, because the
// walk does not go past the merge. One qualifying path is enough, even if other paths reach a
// merge without a gate.
bool has_authored_premerge_command_gate(Json const& plan, std::string_view writer) {
    Json const* nodes = orchestration::json_member(plan, "nodes");
    if (!nodes || !nodes->is_array()) return false;
    std::unordered_map<std::string, std::string> kinds;
    for (Json const& node : *nodes) {
        std::string const* id = orchestration::json_text(node, "id");
        std::string const* kind = orchestration::json_text(node, "kind");
        // emplace keeps the first kind when an id occurs twice. A node lacking id or kind stays
        // out of the map, which later ends any path that reaches it.
        if (id && kind) kinds.emplace(*id, *kind);
    }
    Json const* edges = orchestration::orchestration_authored_edge_member(plan);
    if (!edges || !edges->is_array()) return false;
    std::unordered_map<std::string, std::vector<std::string>> successors;
    for (Json const& edge : *edges) {
        std::string const* from = orchestration::json_text(edge, "from");
        std::string const* to = orchestration::json_text(edge, "to");
        // Incomplete edges are skipped here, whereas build_frozen_agent_prompt refuses the plan
        // over them.
        if (from && to) successors[*from].push_back(*to);
    }
    auto push_successors = [&](std::vector<std::string>& stack, std::string const& id) {
        if (auto it = successors.find(id); it != successors.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    };
    std::vector<std::string> stack;
    push_successors(stack, std::string(writer));
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        // The id is moved out before the pop, so it stays valid while push_successors grows the
        // stack.
        std::string const id = std::move(stack.back());
        stack.pop_back();
        // Keeps a cycle in the edges from looping forever and expands a node shared by several
        // paths once.
        if (!visited.insert(id).second) continue;
        auto kind = kinds.find(id);
        if (kind == kinds.end()) continue;
        if (kind->second == "command_gate") return true;
        if (kind->second == "merge" || kind->second == "review_gate" || kind->second == "approval_gate") continue;
        push_successors(stack, id);
    }
    return false;
}

// Works on the text alone and does not touch the file system. Both slash kinds separate on every
// platform, so " src\core/./x " becomes "src/core/x".
std::optional<std::string> normalize_managed_write_scope_path(std::string_view entry) {
    std::string_view const t = trim(entry);
    if (t.empty() || t.find('\0') != std::string_view::npos) return std::nullopt;
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(t.front()) || separator(t.back())) return std::nullopt;
    if (t.find_first_of("*?[]{}") != std::string_view::npos) return std::nullopt;
    bool const letter = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
    // Refuses absolute drive paths such as "C:\work" or "c:/work".
    if (t.size() >= 3 && letter && t[1] == ':' && separator(t[2])) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one position past the end so that the last part is flushed like the others. Doubled
    // separators give empty parts, which are dropped together with "." parts.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && !separator(t[i])) continue;
        std::string_view const part = t.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        // Parent steps are refused, not resolved: "a/../b" yields none rather than "b".
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    // An entry such as "." has no parts left and would otherwise turn into an empty path.
    if (parts.empty()) return std::nullopt;
    return join(parts, "/");
}

// Paths are compared as canonical keys, so different spellings of one directory can match, while
// isolation, agent, model and effort must be equal as they stand. A failed canonicalisation
// refuses the spawn.
std::expected<void, std::string> FrozenManagedRuntime::validate_spawn(FrozenSpawnRequest const& request) const {
    auto const requested = storage::canonical_workspace_key(request.project_path);
    if (!requested)
        return std::unexpected(
            fmt::format("Cannot canonicalize orchestration session project: {}", requested.error().message()));
    auto const project = storage::canonical_workspace_key(project_root);
    if (!project)
        return std::unexpected(fmt::format("Cannot canonicalize frozen orchestration project: {}", project.error().message()));
    std::optional<std::string> checkout;
    if (worktree) {
        auto canonical = storage::canonical_workspace_key(*worktree);
        if (!canonical)
            return std::unexpected(
                fmt::format("Cannot canonicalize frozen orchestration worktree: {}", canonical.error().message()));
        checkout = std::move(*canonical);
    }
    // The request may name the project root or the attempt's worktree. Without a worktree,
    // checkout is empty and compares unequal to any string, which leaves the project root as the
    // only match.
    if (*requested != *project && *requested != checkout)
        return std::unexpected(std::string("Orchestration session project differs from its frozen run workspace"));
    if (request.isolation != isolation)
        return std::unexpected(fmt::format("Orchestration session isolation {} differs from frozen isolation {}",
                                           request.isolation, isolation));
    // A command gate's workspace materialization runs no agent of its own.
    if (!agent && purpose == OrchestrationManagedSessionPurpose::WorkspaceMaterialization) return {};
    // A runtime without an agent ends here for any other purpose, which also makes the
    // dereferences of agent in this condition and below valid.
    if (!agent || request.agent != *agent)
        return std::unexpected(
            fmt::format("Orchestration session agent {} differs from its frozen route", agents::agent_id_text(request.agent)));
    TRY(validate_managed_agent_workspace_confinement(*agent));
    // An absent model counts as a value of its own: with "m1" frozen, a request without a model
    // fails and is reported as "inherit".
    if (request.model != model)
        return std::unexpected(fmt::format("Orchestration session model {} differs from frozen model {}",
                                           request.model.value_or("inherit"), model.value_or("inherit")));
    // With no frozen effort, the requested value is not compared; only one marked as explicit is
    // refused. A frozen effort, by contrast, has to be matched even by a request that did not set
    // it explicitly.
    if (!effort) {
        if (request.effort_explicit)
            return std::unexpected(std::string("Orchestration session cannot override an inherited frozen effort"));
        return {};
    }
    if (request.effort != effort)
        return std::unexpected(fmt::format("Orchestration session effort {} differs from frozen effort {}",
                                           request.effort.value_or("inherit"), *effort));
    return {};
}

std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> load_frozen_managed_runtime(
    AppState& state, OrchestrationAgentSessionOwner const& owner_in, OrchestrationManagedSessionPurpose purpose) {
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    return frozen_managed_runtime_of(TRY(read_owner(state, owner)), purpose);
}

// Fills the runtime with copies of the plan's texts, so it can outlive the OwnerRead it was built
// from. The steps run from workspace to route to prompt, and any refusal discards the partly
// filled object.
std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> frozen_managed_runtime_of(
    OwnerRead const& read, OrchestrationManagedSessionPurpose purpose, bool with_prompt) {
    TRY(check_frozen_purpose(read, purpose));
    std::string const& step = read.latest.node_id;
    auto node_found = orchestration::orchestration_plan_node(read.run.plan, step);
    if (!node_found) return std::unexpected(fmt::format("Frozen plan has no node {}", step));
    Json const& node = **node_found;
    std::string const* kind = orchestration::json_text(node, "kind");
    if (!kind) return frozen_node_refusal("has no kind", step);
    Json const* workspace = orchestration::json_member(node, "workspace");
    if (!workspace || !workspace->is_object()) return frozen_node_refusal("has no workspace", step);
    std::string const* access = orchestration::json_text(*workspace, "access");
    if (!access || (*access != "read_only" && *access != "write")) return frozen_node_refusal("has invalid workspace access", step);
    std::string const* isolation = orchestration::json_text(*workspace, "isolation");
    if (!isolation || (*isolation != "shared" && *isolation != "worktree")) return frozen_node_refusal("has invalid isolation", step);

    auto runtime = std::make_shared<FrozenManagedRuntime>();
    runtime->node_id = step;
    runtime->project_root = read.run.project_path;
    runtime->workspace_access = *access;
    runtime->isolation = *isolation;
    runtime->purpose = purpose;
    // Judged by the isolation the node declares, before the command gate branch below replaces the
    // runtime's value.
    runtime->write_scope = TRY(parse_managed_write_scope(*workspace, *access, *isolation, step));
    if (read.latest.worktree_path) runtime->worktree = read.latest.worktree_path;
    // A command gate returns early with no agent, model, effort, permission profile or prompt. Its
    // isolation becomes "worktree" whatever the node says, so validate_spawn accepts only a
    // request that asks for a worktree.
    if (*kind == "command_gate") {
        runtime->isolation = "worktree";
        return runtime;
    }
    if (*kind != "agent_task" && *kind != "review_gate") return frozen_node_refusal("cannot own an agent session", step);

    Json const* executor = orchestration::json_member(node, "executor");
    if (!executor || !executor->is_object()) return frozen_node_refusal("has no executor", step);
    std::string const* agent = orchestration::json_text(*executor, "agentId");
    if (!agent) return frozen_node_refusal("has no agent route", step);
    // Wrapping the text as JSON lets the shared AgentId reader decide which ids are supported.
    auto parsed = json::read<agents::AgentId>(Json(*agent));
    if (!parsed) return std::unexpected(fmt::format("Frozen orchestration node {} uses unsupported agent {}", step, *agent));
    runtime->agent = *parsed;
    std::string const* model = orchestration::json_text(*executor, "modelId");
    if (!model || trim(*model).empty()) return frozen_node_refusal("has no model route", step);
    // Trimmed because validate_spawn compares exactly; " m1 " in the plan would otherwise never
    // match a request for "m1".
    runtime->model = std::string(trim(*model));
    if (Json const* effort = orchestration::json_member(*executor, "effort"); effort && !effort->is_null()) {
        if (!effort->is_string()) return frozen_node_refusal("has invalid effort", step);
        // A blank effort counts as absent, so "  " leads validate_spawn into its inherited branch
        // while " high " is stored as "high".
        if (auto trimmed = trim(effort->get_ref<std::string const&>()); !trimmed.empty()) runtime->effort = std::string(trimmed);
    }
    std::string const* profile = orchestration::json_text(*executor, "permissionProfile");
    if (!profile || (*profile != "guarded" && *profile != "supervised" && *profile != "autonomous"))
        return frozen_node_refusal("has invalid permission profile", step);
    runtime->permission_profile = *profile;
    // Built last, once the node has passed all other checks. A prompt that cannot be built fails
    // the whole load, and a review gate node or another purpose leaves the field empty.
    if (purpose == OrchestrationManagedSessionPurpose::AgentTurn && with_prompt)
        runtime->prompt = TRY(build_frozen_agent_prompt(read.run, read.steps, node, read.latest.attempt));
    return runtime;
}

// Converts the result to the base class pointer the registry's callers use; ownership is shared
// and nothing is copied.
FrozenRuntimeResult LiveOrchestrationAgentSessionRegistry::load_frozen_agent_session_runtime_for_purpose(
    AppState& state, OrchestrationAgentSessionOwner const& owner, OrchestrationManagedSessionPurpose purpose) {
    auto loaded = load_frozen_managed_runtime(state, owner, purpose);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::shared_ptr<FrozenAgentSessionRuntime const>(std::move(*loaded));
}

FrozenRuntimeResult LiveOrchestrationAgentSessionRegistry::load_frozen_spawn_session_runtime(
    AppState& state, OrchestrationAgentSessionSpawnClaim const& claim) {
    // Has to come first, because everything after it dereferences the claim's state. Owner and
    // purpose are then taken from the claim, not from the caller, so the loaded runtime matches
    // what was reserved.
    if (!claim.state()) return std::unexpected(std::string("Orchestration spawn claim holds no reservation"));
    if (claim.state()->purpose() == OrchestrationManagedSessionPurpose::PrivateReview)
        return std::unexpected(fmt::format(
            "Session {} private review capability cannot enter the renderer session spawn path", claim.state()->session_id()));
    return load_frozen_agent_session_runtime_for_purpose(state, claim.state()->owner(), claim.state()->purpose());
}

// Handles two kinds of creation. Without an owner the id must show no sign of managed ownership;
// with one, a purpose is required and the durable marker must match exactly, or there must be
// neither a marker nor any other sign of ownership.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::validate_create_session_orchestration_boundary(
    AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner_in,
    std::optional<OrchestrationManagedSessionPurpose> purpose) {
    std::string const id = TRY(normalized_session_id(session_id));
    auto marker = get_orchestration_managed_session_marker(*state.db, id);
    // The result has two levels: this test catches a failed read, while the inner optional tested
    // further down tells whether a marker exists.
    if (!marker) return std::unexpected(std::move(marker.error()));
    bool const referenced = TRY(is_orchestration_managed_session_id(*state.db, id));
    bool const review_bound = state.review_gate_sinks ? TRY(state.review_gate_sinks->is_active(id)) : false;
    if (!owner_in) {
        if (purpose) return std::unexpected(std::string("Orchestration session purpose requires an explicit owner"));
        // The registry is asked only when neither the store nor a review gate has claimed the id,
        // and its error ends the check instead of counting as "not reserved".
        bool const reserved = referenced || review_bound || TRY(is_orchestration_agent_session(id));
        if (reserved)
            return std::unexpected(fmt::format(
                "Session {} is reserved for managed orchestration and cannot be created through the generic session "
                "lifecycle",
                id));
        return {};
    }
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(*owner_in));
    if (!purpose) return std::unexpected(std::string("Managed orchestration session creation requires a recognized purpose"));
    std::optional<Handle> const live = TRY(exact_reservation(id, owner, *purpose));
    if (*marker) {
        auto const& m = **marker;
        // Run, step, attempt and purpose must all agree and the marker must be unsettled. A marker
        // left by attempt 1 therefore refuses attempt 2, and a settled one refuses even its own
        // owner.
        bool const exact = m.run_id == owner.run_id && m.step_id == owner.step_id && m.attempt == owner.attempt &&
                           m.purpose == managed_session_purpose_text(*purpose) && !m.settled;
        if (!exact)
            return std::unexpected(
                fmt::format("Session {} has a different or settled durable orchestration owner", id));
        return {};
    }
    // Reached only without a marker: a live reservation or a reference to the id then contradicts
    // the store, so creation is refused. An id with none of these passes.
    if (live || referenced || review_bound)
        return std::unexpected(fmt::format(
            "Session {} has managed orchestration ownership without an exact active durable marker", id));
    return {};
}

}  // namespace ravel::orchestration_sessions
