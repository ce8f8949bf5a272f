// Reassignment, forced stops, crashes, drains and removal of members.
#include <fmt/format.h>

#include <algorithm>

#include "team/team_board.h"

namespace ravel::team {
namespace {

std::string unknown_member(std::string_view session_id) {
    return fmt::format("unknown team member {}", session_id);
}

// Gives the tail of a digest line, such as "; T3 returned to the board", or an empty string if the
// member held no task.
std::string suffix_for(std::optional<std::string> const& task) {
    return task ? fmt::format("; {} returned to the board", *task) : std::string();
}

}  // namespace

// Every check comes before the first change, so an error leaves the board as it was. The target
// must be an idle, coordinated worker without a task, and the task must be unfinished and held by
// someone else; an unassigned task is left to normal scheduling.
std::expected<ReassignOutcome, std::string> TeamCoordinator::reassign_task(std::string_view label,
                                                                           std::string_view target,
                                                                           std::int64_t now_ms) {
    MemberState const* to = member(target);
    if (!to) return std::unexpected(unknown_member(target));
    if (to->role == MemberRole::Lead || to->status != MemberStatus::Idle || to->current_task || to->uncoordinated) {
        return std::unexpected(fmt::format("worker {} is not available for reassignment", target));
    }
    TaskState const* t = task(label);
    if (!t) return std::unexpected(fmt::format("unknown team task {}", label));
    if (t->status == TaskStatus::Done) return std::unexpected(fmt::format("completed task {} cannot be reassigned", t->label));
    if (!t->assigned) {
        return std::unexpected(
            fmt::format("task {} is not currently assigned; normal scheduling will place it", t->label));
    }
    if (*t->assigned == target) return std::unexpected(fmt::format("task {} is already assigned to {}", t->label, target));
    // The budget is the last check because a successful try consumes it. A request refused for
    // another reason costs nothing.
    if (!budget.try_consume(now_ms)) return std::unexpected(std::string("Team injection budget is exhausted"));

    TaskState& task_ref = *task_mut(label);
    ReassignOutcome out;
    // The old claims go before assign runs, so they cannot stand in the way of the new worker's.
    // The previous holder is copied out while the task still names it.
    out.released = claims.release_task(task_ref.label);
    out.previous = task_ref.assigned;
    free_member(*task_ref.assigned);
    // The old worker's summary must not pass for the result of the new assignment.
    task_ref.summary.reset();
    out.assignment = assign(task_ref, *member_mut(target), now_ms);
    queue_digest(fmt::format("{} reassigned to {}.", task_ref.label, target));
    return out;
}

namespace {

// Closes or crashes a member: releases its claims and returns its task.
StopOutcome stop_member(TeamCoordinator& board, MemberState& m, MemberStatus status, bool reset_strikes) {
    StopOutcome out;
    // The task label is taken out of the member first, so the member no longer holds a task while
    // the code below still knows which one to return.
    std::optional<std::string> const current = std::exchange(m.current_task, std::nullopt);
    m.status = status;
    if (reset_strikes) m.violations_on_current = 0;
    out.released = board.claims.release_session(m.session_id);
    if (current) {
        // Claims recorded under the task but not covered by the session release are freed as well,
        // and both lists end up in released. A label the board does not know leaves out.task
        // empty, so no returned task is reported.
        if (TaskState* t = board.task_mut(*current)) {
            auto rest = board.claims.release_task(t->label);
            out.released.insert(out.released.end(), rest.begin(), rest.end());
            t->status = TaskStatus::Todo;
            t->assigned.reset();
            out.task = t->label;
        }
    }
    return out;
}

}  // namespace

// Closes a worker and clears its strike count. The digest line is made after stop_member because
// only its result tells whether a task went back.
std::expected<StopOutcome, std::string> TeamCoordinator::force_stop_member(std::string_view session_id) {
    MemberState* m = member_mut(session_id);
    if (!m) return std::unexpected(unknown_member(session_id));
    if (m->role == MemberRole::Lead) return std::unexpected(std::string("the Team lead cannot be force-stopped individually"));
    StopOutcome out = stop_member(*this, *m, MemberStatus::Closed, true);
    queue_digest(fmt::format("{} was force-stopped{}.", m->name, suffix_for(out.task)));
    return out;
}

// Unlike a forced stop, this keeps the strike count and accepts the lead as well. An unknown
// session gives an empty outcome instead of an error.
StopOutcome TeamCoordinator::on_member_crashed(std::string_view session_id) {
    MemberState* m = member_mut(session_id);
    if (!m) return {};
    StopOutcome out = stop_member(*this, *m, MemberStatus::Crashed, false);
    queue_digest(fmt::format("{} crashed{}.", m->name, suffix_for(out.task)));
    return out;
}

std::expected<DrainOutcome, std::string> TeamCoordinator::request_member_drain(std::string_view session_id) {
    MemberState* m = member_mut(session_id);
    if (!m) return std::unexpected(unknown_member(session_id));
    if (m->role == MemberRole::Lead) return std::unexpected(std::string("the Team lead cannot be drained individually"));
    if (m->status == MemberStatus::Crashed || m->status == MemberStatus::Closed) {
        return std::unexpected(fmt::format("worker {} is already terminal", session_id));
    }
    // The status changes even while a task is running, and the task and its claims stay with the
    // worker. The second value returned, close_now, is true only if there is no task to wait for.
    m->status = MemberStatus::Draining;
    if (!m->current_task) {
        queue_digest(fmt::format("{} is draining and ready to close.", m->name));
        return DrainOutcome{std::nullopt, true};
    }
    queue_digest(fmt::format("{} is draining after {}; no new work will be assigned.", m->name, *m->current_task));
    return DrainOutcome{m->current_task, false};
}

// Takes a worker off the board and hands its last state to the caller. Crashed, closed and
// draining workers qualify, provided no current task is left.
std::expected<MemberState, std::string> TeamCoordinator::remove_closed_member(std::string_view session_id) {
    MemberState const* m = member(session_id);
    if (!m) return std::unexpected(unknown_member(session_id));
    if (m->role == MemberRole::Lead) return std::unexpected(std::string("the Team lead cannot be removed individually"));
    if (m->current_task || m->status == MemberStatus::Spawning || m->status == MemberStatus::Idle ||
        m->status == MemberStatus::Working) {
        return std::unexpected(fmt::format("worker {} has not reached a safe close boundary", session_id));
    }
    // Crashed and closed workers lost their claims in stop_member, but a drained one has not been
    // through it and may still hold some.
    claims.release_session(session_id);
    auto it = std::find_if(members.begin(), members.end(), [&](auto const& x) { return x.session_id == session_id; });
    // The lookup above found this id, so the iterator is used without a test. The state is moved
    // out before erase destroys the element.
    MemberState removed = std::move(*it);
    members.erase(it);
    return removed;
}

}  // namespace ravel::team
