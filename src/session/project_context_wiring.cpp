/*
 * Binds a session that is about to be spawned to project context, and takes the binding back when
 * the spawn fails. Preparation activates the session in the runtime, gets it a fresh capability on
 * the tool bridge and returns what the spawn config needs; the caller keeps lease_acquired from
 * that result for the rollback. A missing manager, lease or bridge yields a smaller or empty
 * wiring instead of an error. The remaining functions write the worktree policy text for the
 * agent, and work out and record which part of a context packet was project context.
 */
#include "session/project_context_wiring.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "project_context/tools/mcp_bridge.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"

namespace ravel::session {

namespace fs = std::filesystem;
namespace pc = project_context;
using pc::tools::bridge::InternalMcpServer;

namespace {

// Null without a manager as well as when the manager has no session runtime, so callers need a
// single test.
pc::SessionRuntime* wiring_runtime(AppState& state) {
    return state.project_context_manager ? state.project_context_manager->session_runtime() : nullptr;
}

// Hands out a copy of the shared pointer, which keeps the bridge alive for the caller after the
// lock is released; it may be null.
std::shared_ptr<McpBridge> running_bridge(AppState& state) { return *state.mcp_bridge.lock(); }

// The session's endpoint on the tool bridge: earlier capabilities revoked,
// a new one minted for the session's scope; none while no bridge serves.
std::optional<InternalMcpServer> scoped_endpoint(AppState& state, std::string const& session_id,
                                                 pc::ProjectDescriptor const& descriptor, agents::AgentId agent) {
    // Held until the function returns, so the bridge cannot be exchanged under this lock between
    // the revoke, the mint and the descriptor.
    auto bridge = state.mcp_bridge.lock();
    if (!*bridge) return std::nullopt;
    (*bridge)->revoke(session_id);
    // Has to follow the revoke, which goes by session id and would otherwise take the new
    // capability as well.
    std::string const capability =
        (*bridge)->mint_scoped(McpCapabilityScope{session_id, descriptor.project_key, descriptor.workspace_key,
                                                  descriptor.project_path, descriptor.workspace_path},
                               std::string(agents::agent_id_text(agent)));
    // A blank capability counts as none, and the session gets no tool server.
    if (trim(capability).empty()) return std::nullopt;
    return (*bridge)->descriptor_for_capability(capability);
}

// lstat does not follow links, so a symlink whose target is gone still counts as an entry, where a
// check that follows links would report nothing there.
bool worktree_entry_exists(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Policy "A" and project context "B" give "A", an empty line, then "B". A blank policy is dropped
// so that the text does not open with empty lines; without project-context text the policy is
// passed through unchanged.
std::optional<std::string> ProjectContextSpawnWiring::workspace_instructions(
    std::optional<std::string> const& worktree_instructions) const {
    if (!instructions) return worktree_instructions;
    if (worktree_instructions && !trim(*worktree_instructions).empty())
        return fmt::format("{}\n\n{}", *worktree_instructions, *instructions);
    return instructions;
}

// Without a server there are no instructions either, whatever include_instructions says.
ProjectContextSpawnWiring project_context_wiring(bool include_instructions, std::optional<InternalMcpServer> server) {
    ProjectContextSpawnWiring wiring;
    if (!server) return wiring;
    wiring.mcp_servers.push_back(std::move(*server));
    if (include_instructions) wiring.instructions = std::string(kProjectContextInstructions);
    return wiring;
}

// Meant for the moment before a spawn: when a bridge is running, the session's earlier capability
// is revoked here, so a process still using it would lose its access.
ProjectContextSpawnWiring prepare_project_context_session(agents::AppHandle const& app, AppState& state,
                                                          std::string const& session_id,
                                                          std::string const& project_path,
                                                          std::optional<std::string> const& workspace_path,
                                                          agents::AgentId agent) {
    pc::SessionRuntime* runtime = wiring_runtime(state);
    if (!runtime) return {};
    runtime->remember_app_handle(app);
    auto activation = runtime->activate_session(session_id, project_path, workspace_path);
    // Leaves before the bridge is touched, so nothing has been minted and no earlier capability
    // revoked.
    if (!activation) {
        spdlog::warn("[project-context] session {} could not take a workspace lease ({}); starting without project "
                     "context",
                     session_id, pc::error_class_debug_name(activation.error().error_class));
        return {};
    }
    auto endpoint = scoped_endpoint(state, session_id, activation->descriptor, agent);
    spdlog::info("[project-context] session {} bound to project {} workspace {} ({})", session_id,
                 activation->descriptor.project_key, activation->descriptor.workspace_key,
                 activation->lease_acquired ? "lease acquired" : "existing session lease");
    // A disabled runtime holds back only the instruction text; the tool server is still attached.
    ProjectContextSpawnWiring wiring = project_context_wiring(runtime->is_enabled(), std::move(endpoint));
    // Set even when no endpoint came back: a lease taken while no bridge runs must still be given
    // up by a rollback.
    wiring.lease_acquired = activation->lease_acquired;
    return wiring;
}

// Works with whatever is there: pending verifications are forgotten in any case, the capability is
// revoked if a bridge runs, and evidence and lease are handled if there is a runtime.
void rollback_project_context_spawn(AppState& state, std::string const& session_id, bool lease_acquired) {
    state.pending_verifications.forget_session(session_id);
    if (auto bridge = running_bridge(state)) bridge->revoke(session_id);
    pc::SessionRuntime* runtime = wiring_runtime(state);
    if (!runtime) return;
    runtime->clear_verification_evidence(session_id);
    // False means the session already held its lease before the preparation; that lease is kept,
    // so a failed spawn does not take it away.
    if (lease_acquired) runtime->release_session(session_id);
}

// Describes both checkouts as they are at the time of the call; links or files changed later are
// not reflected in a text already handed out. The environment section depends on what is found,
// the other sections are present each time.
std::string worktree_provisioning_instructions(std::string const& primary_checkout, std::string const& worktree) {
    std::vector<std::string> lines;
    lines.emplace_back("Ravelthorn isolated-worktree dependency policy:");
    // Exactly one of the two texts goes in. With linked node_modules an install would write
    // through the link into the primary checkout, hence the read-only rule.
    if (worktree::has_shared_dependencies(primary_checkout, worktree)) {
        lines.emplace_back(
            "- Ravelthorn linked this worktree's node_modules to Current checkout because package.json and the "
            "lockfile matched. Treat that shared dependency tree as read-only: use it for tests/builds, and do not run "
            "npm/pnpm/yarn/bun install while the link exists. If the task intentionally changes package.json or a "
            "lockfile, first verify node_modules resolves outside this worktree, remove ONLY the worktree "
            "link/junction (never its target), then create an independent dependency tree.");
    } else {
        lines.emplace_back(
            "- This worktree does not currently share node_modules with Current checkout. If dependencies are "
            "genuinely missing, run one normal foreground install and wait for it to finish.");
    }
    lines.emplace_back("- Never run concurrent/background dependency installs.");
    lines.emplace_back(
        "- Make at most one dependency-install attempt. If it fails, diagnose and report the original error; do not "
        "retry with --force, --offline, --ignore-scripts, or changing frozen-lockfile settings unless the user "
        "explicitly requests that specific retry.");

    // Without git's listing the context names no environment file.
    std::vector<std::string> const env_files =
        worktree::discover_primary_env_files(primary_checkout).value_or(std::vector<std::string>{});
    // Empty stands for a failed listing as well as for a checkout without such files; the whole
    // section, heading included, is then left out.
    if (!env_files.empty()) {
        std::vector<std::string> linked, independent, missing;
        // Each name lands in exactly one list. The identity test must come first, because a linked
        // file also exists in the worktree and would otherwise be called independent. With .env
        // linked, .env.local copied and .env.test absent, each list gets one name.
        for (auto const& name : env_files) {
            fs::path const primary_file = fs::path(primary_checkout) / name;
            fs::path const worktree_file = fs::path(worktree) / name;
            if (worktree::same_file(primary_file, worktree_file)) {
                linked.push_back(name);
            } else if (worktree_entry_exists(worktree_file)) {
                independent.push_back(name);
            } else {
                missing.push_back(name);
            }
        }
        lines.emplace_back("");
        lines.emplace_back("Ravelthorn isolated-worktree environment files:");
        if (!linked.empty())
            lines.push_back(fmt::format(
                "- Linked to the primary checkout (shared file identity \u2014 treat as read-only; edits here change "
                "the primary checkout's file): {}. If the task needs different env values, first replace the link "
                "with an independent local copy, then edit the copy.",
                join(linked, ", ")));
        if (!independent.empty())
            lines.push_back(fmt::format(
                "- Present here as independent worktree-local files (not shared with the primary checkout): {}",
                join(independent, ", ")));
        if (!missing.empty())
            lines.push_back(fmt::format(
                "- Present ONLY in the primary checkout and absent here: {}. If builds or tests fail with "
                "missing-configuration errors, this is why \u2014 report the missing file instead of debugging "
                "unrelated code.",
                join(missing, ", ")));
    }
    lines.emplace_back("");
    lines.push_back(fmt::format("Primary checkout: {}", primary_checkout));
    lines.emplace_back(
        "- This isolated worktree is a separate checkout of that repository; reach the primary checkout only via "
        "absolute paths.");
    lines.emplace_back(
        "- Treat commands that deploy or migrate shared/cloud state (database migration pushes, edge/serverless "
        "function deploys, container/platform deploys) as primary-checkout-only: do not run them from this worktree "
        "unless the user explicitly directs otherwise in this session.");
    return join(lines, "\n");
}

// Reduces a packet to its project-context share without recording anything. If ProjectContext
// includes ids a and b with size 300, another feature includes c with size 50, and the packet
// cites a and c, the result holds citation a and 300 characters.
std::optional<PendingProjectContextDelivery> pending_project_context_delivery(
    std::vector<std::pair<pc::ContextFeature, std::vector<std::string>>> const& included,
    std::vector<std::pair<pc::ContextFeature, std::uint64_t>> const& sizes,
    std::vector<pc::Citation> const& packet_citations, bool bootstrap_included) {
    // Kept apart from the id list because a ProjectContext entry without ids is still a delivery,
    // with characters but no citations. Without such an entry the result is empty, even when
    // bootstrap_included is true.
    bool kept = false;
    std::vector<std::string> kept_ids;
    for (auto const& [feature, ids] : included) {
        if (feature != pc::ContextFeature::ProjectContext) continue;
        kept = true;
        kept_ids.insert(kept_ids.end(), ids.begin(), ids.end());
    }
    if (!kept) return std::nullopt;
    PendingProjectContextDelivery delivery;
    // Walking the packet's citations keeps their order; an included id that the packet does not
    // cite drops out.
    for (auto const& citation : packet_citations)
        if (std::find(kept_ids.begin(), kept_ids.end(), citation.id) != kept_ids.end())
            delivery.citations.push_back(citation);
    // Sums up, so several size entries for the feature count together.
    for (auto const& [feature, chars] : sizes)
        if (feature == pc::ContextFeature::ProjectContext) delivery.injected_chars += chars;
    delivery.bootstrap_included = bootstrap_included;
    return delivery;
}

// Takes the result of pending_project_context_delivery. Without citations the turn event is
// skipped, but the delivery is still recorded, so its characters are reported.
void record_project_context_delivery(pc::SessionRuntime& runtime, std::string const& session_id,
                                     PendingProjectContextDelivery const& delivery) {
    if (!delivery.citations.empty()) {
        std::vector<std::string> ids;
        ids.reserve(delivery.citations.size());
        // The turn event takes bare ids, while the delivery record below gets the full citations.
        for (auto const& citation : delivery.citations) ids.push_back(citation.id);
        runtime.note_citation_turn_event(session_id, ids);
    }
    runtime.record_automatic_delivery(session_id, delivery.citations, delivery.injected_chars);
    if (delivery.bootstrap_included) runtime.mark_bootstrap_delivered(session_id);
}

}  // namespace ravel::session
