/*
 * Decides whether a create request may go ahead and works out the values the start will use,
 * reporting the first broken rule as an error text. Some results feed later checks: the purpose
 * from admit_orchestration and the model and effort from resolve_effective_runtime are arguments
 * of check_frozen_runtime, which loads what was frozen for that owner and purpose and compares.
 * read_recovery_base_tree and review_workspace_request both read the recovery source, but only the
 * first turns a storage failure into an absent value. Nothing is remembered between calls, so the
 * caller has to carry each result on.
 */
#include "session/start_admission.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "app_state/effort.h"
#include "core/text.h"
#include "session/workspace_naming.h"
#include "settings/settings_store.h"
#include "storage/session_store.h"
#include "storage/team_rows.h"
#include "worktree/integration_guard.h"

namespace ravel::session {

namespace {

// Counted in bytes, not characters: an ID of 256 bytes passes and one of 257 is refused.
constexpr std::size_t kMaxModelIdBytes = 256;

// Makes a blank value the same as an absent one, so that "  " gives none and " abc " gives "abc".
std::optional<std::string> admission_trimmed_or_none(std::optional<std::string> const& value) {
    if (!value) return std::nullopt;
    std::string trimmed(trim(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool admission_present_not_blank(std::optional<std::string> const& value) {
    return value && !trim(*value).empty();
}

}  // namespace

std::expected<OrchestrationManagedSessionPurpose, std::string> orchestration_releasable_session_purpose(
    std::optional<std::string> const& purpose) {
    // The match is exact, with no trimming or case folding: "Agent_Turn" ends in the error below,
    // and only an absent purpose gets the default.
    if (!purpose || *purpose == "agent_turn") return OrchestrationManagedSessionPurpose::AgentTurn;
    if (*purpose == "workspace_materialization") return OrchestrationManagedSessionPurpose::WorkspaceMaterialization;
    return std::unexpected(fmt::format("Unknown orchestration session purpose: {}", *purpose));
}

std::expected<std::optional<OrchestrationManagedSessionPurpose>, std::string> admit_orchestration(
    AppState& state, std::string const& session_id, CreateSessionRequest const& request) {
    // A purpose is read only when there is an owner, so without this check a purpose sent alone
    // would be dropped silently and the start treated as an ordinary one.
    if (request.orchestration_purpose && !request.orchestration_owner)
        return std::unexpected(std::string("Orchestration session purpose requires an explicit owner"));
    std::optional<OrchestrationManagedSessionPurpose> purpose;
    if (request.orchestration_owner) {
        auto kind = orchestration_releasable_session_purpose(request.orchestration_purpose);
        if (!kind) return std::unexpected(std::move(kind.error()));
        purpose = *kind;
    }
    if (auto admitted =
            validate_create_session_orchestration_boundary(state, session_id, request.orchestration_owner, purpose);
        !admitted)
        return std::unexpected(std::move(admitted.error()));
    if (!state.db) return std::unexpected(AppError::database("the database is unavailable").message());
    if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, request.project_path); !allowed)
        return std::unexpected(std::move(allowed.error()));
    return purpose;
}

std::optional<std::string> read_recovery_base_tree(Database& db, std::optional<std::string> const& recovery_source_id) {
    if (!recovery_source_id) return std::nullopt;
    // The lookup has two layers: the outer one fails when the read fails, the inner one is empty
    // when there is no such row. The Team and pinned lookups further down are tested in the same
    // two steps.
    auto info = get_session_workspace_info(db, *recovery_source_id);
    if (!info) {
        spdlog::warn("Failed to read recovery base tree for session {}: {}", *recovery_source_id,
                     info.error().message());
        return std::nullopt;
    }
    if (!*info) return std::nullopt;
    return (*info)->base_tree_sha;
}

std::expected<std::optional<TeamWorkerBinding>, std::string> admit_team_worker(Database& db,
                                                                               CreateSessionRequest const& request) {
    // This is success without a binding, a different answer from the errors below; a caller must
    // test both layers to tell an ordinary session from a refused worker.
    if (!request.team_run_id && !request.team_slot) return std::optional<TeamWorkerBinding>();
    if (!request.team_run_id || !request.team_slot)
        return std::unexpected(std::string("teamRunId and teamSlot must be supplied together."));
    if (request.agent() != agents::AgentId::Codex)
        return std::unexpected(std::string("Team workers must use the Codex agent."));
    if (request.resume_cli_session_id || request.superseded_session_id || request.initial_context)
        return std::unexpected(std::string("A fresh Team worker cannot use resume, handover, or initialContext fields."));
    std::string const& run_id = *request.team_run_id;
    std::uint32_t const slot = *request.team_slot;
    auto run = storage::get_team_run(db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("Unknown Team run {}", run_id));
    storage::TeamRunRow const& row = **run;
    if (row.status != "running" && row.status != "quota_paused")
        return std::unexpected(fmt::format("Team run {} is not accepting workers (status {}).", run_id, row.status));
    // With a multiplier of 4 the slots 1, 2 and 3 are accepted, while 0 and 4 are refused. The
    // slot is widened to a signed 64-bit type, so it keeps its value in the comparison.
    if (slot < 1 || static_cast<std::int64_t>(slot) >= row.multiplier)
        return std::unexpected(
            fmt::format("Team worker slot {} is outside this run's 1..{} range.", slot, row.multiplier - 1));
    if (request.project_path != row.project_path)
        return std::unexpected(std::string("Team worker projectPath does not match its lead."));
    auto members = storage::list_team_members(db, run_id);
    if (!members) return std::unexpected(members.error().message());
    // The sign is tested before the cast because a stored slot of -1 would turn into 4294967295.
    // Members that crashed or closed do not hold their slot, so a replacement can take the same
    // number.
    bool const occupied = std::ranges::any_of(*members, [&](storage::TeamMemberRow const& m) {
        return m.slot >= 0 && static_cast<std::uint32_t>(m.slot) == slot && m.status != "crashed" &&
               m.status != "closed";
    });
    if (occupied) return std::unexpected(fmt::format("Team worker slot {} is already occupied.", slot));
    auto lead = get_session_workspace_info(db, row.lead_session_id);
    if (!lead) return std::unexpected(lead.error().message());
    if (!*lead) return std::unexpected(std::string("The Team lead session no longer exists."));
    // Optional fields are compared as a whole: if the lead has no worktree path or branch, the
    // request must leave them out too. Paths are matched as they stand, without any normalising.
    bool const same_workspace = request.isolation_or_shared() == (*lead)->isolation &&
                                request.resume_worktree_path == (*lead)->worktree_path &&
                                request.resume_branch == (*lead)->branch;
    if (!same_workspace)
        return std::unexpected(std::string("Team worker workspace identity does not exactly match its lead."));
    return std::optional<TeamWorkerBinding>(TeamWorkerBinding{run_id, slot});
}

std::expected<std::optional<std::string>, std::string> resolve_target_effort_override(
    std::optional<std::string> const& override_label, std::optional<std::string> fallback) {
    if (!override_label) return fallback;
    auto label = sanitize_effort_label(override_label);
    if (!label) return std::unexpected(std::string("targetEffortOverride must be a non-empty alphabetic effort label."));
    return label;
}

std::expected<std::optional<std::string>, std::string> normalize_target_model_override(
    std::optional<std::string> const& value) {
    if (!value) return std::optional<std::string>();
    if (value->empty() || value->size() > kMaxModelIdBytes || contains_space_or_control(*value))
        return std::unexpected(std::string("targetModelOverride must be a non-empty model ID without whitespace."));
    return value;
}

std::expected<EffectiveRuntime, std::string> resolve_effective_runtime(AppState& state,
                                                                       CreateSessionRequest const& request) {
    EffectiveRuntime runtime;
    // The override is chosen by presence, before any check. An invalid targetModelOverride
    // therefore fails the start and does not fall back to request.model, even when that one is
    // valid.
    auto model = normalize_target_model_override(request.target_model_override ? request.target_model_override
                                                                               : request.model);
    if (!model) return std::unexpected(std::move(model.error()));
    runtime.model = std::move(*model);
    if (!runtime.model && request.agent() == agents::AgentId::OpenCode) {
        if (auto settings = get_settings(); settings && admission_present_not_blank(settings->opencode.selected_model))
            runtime.model = settings->opencode.selected_model;
    }
    // Two layers are applied, weakest first. With a configured default of "low", an effort of
    // "medium" and a target override of "high" the result is "high"; without the override it is
    // "medium", and with neither "low". A malformed request.effort is refused even when the
    // override would have replaced it.
    auto effort = resolve_target_effort_override(request.effort, state.thinking_effort_override(request.agent()));
    if (!effort) return std::unexpected(std::move(effort.error()));
    auto effective = resolve_target_effort_override(request.target_effort_override, std::move(*effort));
    if (!effective) return std::unexpected(std::move(effective.error()));
    runtime.effort = std::move(*effective);
    return runtime;
}

FrozenSpawnRequest frozen_spawn_request(CreateSessionRequest const& request, EffectiveRuntime const& runtime) {
    FrozenSpawnRequest frozen;
    frozen.project_path = request.project_path;
    frozen.agent = request.agent();
    frozen.model = runtime.model;
    frozen.effort = runtime.effort;
    // Records that the request itself named an effort, which runtime.effort cannot show because it
    // may come from the configured default.
    frozen.effort_explicit = request.effort.has_value() || request.target_effort_override.has_value();
    frozen.isolation = request.isolation_or_shared();
    return frozen;
}

std::expected<void, std::string> check_frozen_runtime(AppState& state, CreateSessionRequest const& request,
                                                      OrchestrationManagedSessionPurpose purpose,
                                                      EffectiveRuntime const& runtime) {
    if (!request.orchestration_owner) return {};
    auto frozen = load_frozen_agent_session_runtime_for_purpose(state, *request.orchestration_owner, purpose);
    if (!frozen) return std::unexpected(std::move(frozen.error()));
    return validate_frozen_agent_spawn(**frozen, frozen_spawn_request(request, runtime));
}

std::expected<WorkspaceReview, std::string> review_workspace_request(
    Database& db, CreateSessionRequest const& request, std::optional<std::string> const& recovery_source_id) {
    WorkspaceReview review;
    std::string const isolation = request.isolation_or_shared();
    // The members are filled by position, so this list must follow the order in which
    // ExactBaseInputs declares them.
    ExactBaseInputs inputs{request.worktree_base_sha,   request.resume_cli_session_id, request.resume_worktree_path,
                           request.resume_branch,       request.must_reuse(),          recovery_source_id};
    auto base = exact_worktree_base_sha(request.project_path, isolation, inputs);
    if (!base) return std::unexpected(std::move(base.error()));
    review.exact_base_sha = std::move(*base);
    // A blank newWorktreeFromRef counts as none here. The source-review test below is stricter and
    // looks only at whether the field is present.
    if (review.exact_base_sha && admission_present_not_blank(request.new_worktree_from_ref))
        return std::unexpected(std::string("worktreeBaseSha and newWorktreeFromRef cannot be used together."));
    auto reuse = exact_worktree_reuse_requirement(request.must_reuse(), isolation, request.resume_worktree_path,
                                                  request.resume_branch);
    if (!reuse) return std::unexpected(std::move(reuse.error()));
    review.exact_reuse = *reuse;

    auto head = admission_trimmed_or_none(request.expected_source_head_sha);
    auto snapshot = admission_trimmed_or_none(request.expected_source_snapshot_sha);
    auto source_state = admission_trimmed_or_none(request.expected_source_state_sha);
    // Counts the non-blank SHAs: 0 means that no review was sent, 3 is a full one. With a head and
    // a snapshot but a blank state the count is 2, and the start is refused instead of running
    // with a partly checked source.
    int const given = int(head.has_value()) + int(snapshot.has_value()) + int(source_state.has_value());
    if (given == 3) {
        bool const fresh_isolated = isolation == "worktree" && !request.resume_worktree_path &&
                                    !request.resume_branch && !request.new_worktree_from_ref &&
                                    !review.exact_base_sha;
        if (!fresh_isolated)
            return std::unexpected(
                std::string("A source review can only bind a fresh isolated workspace from the opened checkout."));
        review.source_review = worktree::SourcePrecondition{head, snapshot, source_state};
    } else if (given > 0) {
        return std::unexpected(
            std::string("The isolated-workspace source review is incomplete. Review the project again."));
    }

    if (recovery_source_id) {
        auto pinned = get_session_pinned(db, *recovery_source_id);
        if (!pinned) return std::unexpected(pinned.error().message());
        // This tests whether the row was found, not whether it is pinned: an unpinned source goes
        // on with false.
        if (!*pinned) return std::unexpected(fmt::format("Recovery source session {} was not found", *recovery_source_id));
        review.pinned = **pinned;
        auto auto_continue = get_session_auto_continue(db, *recovery_source_id);
        if (!auto_continue) return std::unexpected(auto_continue.error().message());
        review.auto_continue = auto_continue->value_or(false);
    }
    return review;
}

}  // namespace ravel::session
