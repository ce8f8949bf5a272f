/*
 * Decides whether an orchestration owner (run, step and attempt) may hold a session, get a prompt
 * or use a session for a given purpose. Each check starts from the stored run and returns the
 * first rule broken as an error text. There are two reads: a full one that carries every attempt
 * of the run, and a narrow one for prompt dispatch that fetches only the owner's node. The purpose
 * check works on a read already made, so callers can reuse one read for several questions.
 */
#include <algorithm>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/sessions/frozen_runtime.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/owner_read.h"
#include "orchestration/store/budgets.h"
#include "orchestration/store/owner_reads.h"
#include "orchestration/store/runs.h"

namespace ravel::orchestration_sessions {

namespace {

using orchestration::OrchestrationRunStatus;
using orchestration::OrchestrationStepAttempt;
using orchestration::OrchestrationStepStatus;

// The statuses in which an attempt may hold an agent session. Sending a prompt is stricter:
// validate_bound_owner_read accepts Running alone.
bool is_active(OrchestrationStepStatus status) {
    using S = OrchestrationStepStatus;
    return status == S::Ready || status == S::Running || status == S::Verifying || status == S::WaitingApproval ||
           status == S::Merging;
}

// A missing member and one that isn't a string both give nullopt, so comparing the answer with an
// expected text is simply false and get never throws on a wrong type.
std::optional<std::string> text_member(Json const& node, std::string_view pointer_key) {
    Json const* value = orchestration::json_member(node, pointer_key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

// The run and the owner's step's latest attempt (by attempt number, stable).
std::expected<OwnerRead, std::string> read_owner(AppState& state, Owner const& owner_in) {
    Owner const owner = TRY(normalized_owner(owner_in));
    auto detail = orchestration::get_orchestration_run(*state.db, owner.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    std::vector<OrchestrationStepAttempt> attempts;
    for (auto const& step : detail->steps)
        if (step.node_id == owner.step_id) attempts.push_back(step);
    // Puts the highest attempt at the back: 2, 1, 3 becomes 1, 2, 3. Equal numbers keep their
    // stored order, so the later record wins.
    std::ranges::stable_sort(attempts, {}, &OrchestrationStepAttempt::attempt);
    if (attempts.empty())
        return std::unexpected(fmt::format("Orchestration step {} does not exist in run {}", owner.step_id, owner.run_id));
    // Any difference is refused, not just an older attempt: with attempts 1 to 3 stored, an owner
    // naming 2 fails, and so does one naming 4.
    if (attempts.back().attempt != owner.attempt)
        return std::unexpected(fmt::format("Orchestration session attempt {} is stale for step {}; latest attempt is {}",
                                           owner.attempt, owner.step_id, attempts.back().attempt));
    // The loop above copied the matching records, so detail->steps is still whole here and can be
    // moved out with the attempts of every step.
    return OwnerRead{std::move(detail->run), std::move(attempts.back()), std::move(detail->steps)};
}

// read_owner's answers from the narrow read: the run's plan holds only the
// owner's node.
std::expected<OwnerRead, std::string> read_owner_node(AppState& state, Owner const& owner_in) {
    Owner const owner = TRY(normalized_owner(owner_in));
    auto read = orchestration::read_orchestration_run_node(*state.db, owner.run_id, owner.step_id);
    if (!read) return std::unexpected(read.error().message());
    // An empty latest means the step has no attempt in this run, and it must be ruled out before
    // the number is compared.
    if (!read->latest)
        return std::unexpected(fmt::format("Orchestration step {} does not exist in run {}", owner.step_id, owner.run_id));
    if (read->latest->attempt != owner.attempt)
        return std::unexpected(fmt::format("Orchestration session attempt {} is stale for step {}; latest attempt is {}",
                                           owner.attempt, owner.step_id, read->latest->attempt));
    // The steps member stays empty here, so a caller that needs the other attempts has to go
    // through read_owner.
    return OwnerRead{std::move(read->run), std::move(*read->latest)};
}

// Proves only that the attempt is its step's latest; the status of the run and of the step isn't
// looked at.
std::expected<OrchestrationStepAttempt, std::string> validate_latest_agent_session_owner(AppState& state,
                                                                                         Owner const& owner) {
    return TRY(read_owner(state, owner)).latest;
}

std::expected<void, std::string> validate_agent_session_owner(AppState& state, Owner const& owner) {
    OwnerRead const read = TRY(read_owner(state, owner));
    // The run is judged before the step, so an active step in a run that isn't running still gets
    // the error about the run.
    if (read.run.status != OrchestrationRunStatus::Running)
        return std::unexpected(fmt::format("Orchestration agent session requires a running run, found {}",
                                           as_str(read.run.status)));
    if (!is_active(read.latest.status))
        return std::unexpected(fmt::format("Orchestration agent session requires an active step attempt, found {}",
                                           as_str(read.latest.status)));
    return {};
}

std::expected<std::optional<std::int64_t>, std::string> validate_bound_agent_session_owner(
    AppState& state, std::string const& session_id, Owner const& owner_in) {
    return TRY(validate_bound_owner_read(state, session_id, owner_in)).first;
}

// The checks go from ownership to run status, step status, session binding and last the budget, so
// the budget is asked only for an owner that is running and bound to this session. Success gives
// the budget deadline together with the read.
std::expected<std::pair<std::optional<std::int64_t>, OwnerRead>, std::string> validate_bound_owner_read(
    AppState& state, std::string const& session_id, Owner const& owner_in) {
    Owner const owner = TRY(normalized_owner(owner_in));
    OwnerRead read = TRY(read_owner_node(state, owner));
    if (read.run.status != OrchestrationRunStatus::Running)
        return std::unexpected(fmt::format("Orchestration prompt dispatch requires a running run, found {}",
                                           as_str(read.run.status)));
    if (read.latest.status != OrchestrationStepStatus::Running)
        return std::unexpected(fmt::format("Orchestration prompt dispatch requires a durably running step, found {}",
                                           as_str(read.latest.status)));
    // The id is compared as given, without being normalized here, so it must already have the form
    // in which it was stored.
    if (read.latest.session_id != session_id)
        return std::unexpected(fmt::format("Session {} is not the durable binding for orchestration attempt {}/{}/{}",
                                           session_id, owner.run_id, owner.step_id, owner.attempt));
    auto deadline = orchestration::validate_v2_prompt_budget_dispatch(*state.db, owner.run_id, owner.step_id,
                                                                      owner.attempt);
    if (!deadline) return std::unexpected(deadline.error().message());
    // The deadline may be empty, which is still a success: only an error from the budget check
    // refuses the dispatch.
    return std::pair{*deadline, std::move(read)};
}

std::expected<void, std::string> validate_frozen_managed_session_purpose(AppState& state, Owner const& owner,
                                                                         Purpose purpose) {
    return check_frozen_purpose(TRY(read_owner(state, owner)), purpose);
}

// Asks the purpose question without requiring an attempt record, so it can answer for a step that
// has none yet. The owner must still pass normalization, attempt number included.
std::expected<void, std::string> validate_frozen_managed_session_purpose_contract(AppState& state, Owner const& owner_in,
                                                                                  Purpose purpose) {
    Owner const owner = TRY(normalized_owner(owner_in));
    auto detail = orchestration::get_orchestration_run(*state.db, owner.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    OwnerRead read{std::move(detail->run), {}, {}};
    // check_frozen_purpose reads only the plan and this node id, so the rest of the attempt can
    // keep its default values.
    read.latest.node_id = owner.step_id;
    return check_frozen_purpose(read, purpose);
}

std::expected<void, std::string> check_frozen_purpose(OwnerRead const& read, Purpose purpose) {
    std::string const& step = read.latest.node_id;
    auto node_result = orchestration::orchestration_plan_node(read.run.plan, step);
    if (!node_result) return std::unexpected(fmt::format("Frozen plan has no node {}", step));
    Json const& node = **node_result;
    auto kind = orchestration::orchestration_node_kind(node);
    if (!kind) return std::unexpected(fmt::format("Frozen orchestration node {} has no kind", step));
    // Starts as refused, so a purpose or node kind that matches no rule below ends in the error.
    bool allowed = false;
    switch (purpose) {
        case Purpose::AgentTurn: allowed = *kind == "agent_task"; break;
        case Purpose::PrivateReview: allowed = *kind == "agent_task" || *kind == "review_gate"; break;
        case Purpose::WorkspaceMaterialization: {
            // A command gate may have a workspace whatever its settings, while an agent task must
            // pass the tests that follow.
            if (*kind == "command_gate") {
                allowed = true;
                break;
            }
            Json const* workspace = orchestration::json_member(node, "workspace");
            // The workspace pointer is tested before it is used, since a node may lack that
            // member. Both settings must match: access "write" with isolation "worktree" goes on,
            // while access "read" ends as refused.
            bool const writer = *kind == "agent_task" && workspace &&
                                text_member(*workspace, "access") == std::optional<std::string>("write") &&
                                text_member(*workspace, "isolation") == std::optional<std::string>("worktree");
            if (!writer) break;
            // This question is put to the plan instead of the node alone, so the read should hold
            // the whole plan, as read_owner's does.
            allowed = has_authored_premerge_command_gate(read.run.plan, step);
            break;
        }
    }
    if (!allowed)
        return std::unexpected(fmt::format("Managed session purpose {} is incompatible with frozen orchestration node {} ({})",
                                           managed_session_purpose_text(purpose), step, *kind));
    return {};
}

}  // namespace ravel::orchestration_sessions
