// Plan intake, worker reports, ownership strikes and verification outcomes.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/text.h"
#include "team/team_board.h"
#include "team/team_messages.h"
#include "team/team_protocol.h"
#include "team/team_waves.h"

namespace ravel::team {
namespace {

constexpr std::size_t kSummaryChars = 200;

// Returns the number after the last one used, so a counter at 0 first yields 1. It stops at the
// maximum instead of wrapping, so numbers never start again from low values.
std::uint64_t next_seq(std::uint64_t& seq) {
    if (seq != std::numeric_limits<std::uint64_t>::max()) ++seq;
    return seq;
}

std::string returned_suffix(std::optional<std::string> const& task) {
    return task ? fmt::format("; {} returned to the board", *task) : std::string();
}

}  // namespace

// A lead turn without a plan block is ignored, unless a re-ask is pending; then it counts as the
// failed answer and the team degrades. A block that is present but unusable goes to plan_failure,
// which may still ask once.
PlanOutcome TeamCoordinator::on_lead_turn_text(std::string_view text, std::int64_t now_ms) {
    if (degraded) return {};
    auto plan = parse_team_plan(text);
    if (!plan) {
        if (plan.error().kind != ParseFailure::Kind::NoBlock) return plan_failure(plan.error(), now_ms);
        if (!plan_reask_sent) return {};
        degraded = true;
        queue_digest("Team degraded to single-agent mode: lead did not provide a usable team-plan after re-ask.");
        return {PlanOutcome::Kind::Degraded, 0, 0, "no team-plan block after re-ask"};
    }
    return ingest_plan(*plan, now_ms);
}

// All checks run before the first push to tasks, so a rejected plan leaves the board as it was.
PlanOutcome TeamCoordinator::ingest_plan(TeamPlan const& plan, std::int64_t now_ms) {
    for (auto const& planned : plan.tasks) {
        if (task(planned.id)) {
            return plan_failure(
                ParseFailure::schema(fmt::format("task id {} already exists on the board", planned.id)), now_ms);
        }
    }
    std::vector<PlanItem> items;
    items.reserve(plan.tasks.size());
    for (auto const& planned : plan.tasks) items.push_back({planned.id, planned.files, planned.depends_on});
    auto waves = plan_waves(items);
    if (!waves) {
        return plan_failure(ParseFailure::schema(fmt::format("dependsOn cycle among {}", join(waves.error(), ", "))),
                            now_ms);
    }
    // New waves are numbered after the highest wave on the board. If that is 2, first_wave is 3
    // and a task in the plan's own wave 1 gets wave 4; an empty board starts at 0.
    std::uint64_t first_wave = 0;
    if (!tasks.empty()) {
        auto const it = std::max_element(tasks.begin(), tasks.end(),
                                         [](auto const& a, auto const& b) { return a.wave_index < b.wave_index; });
        first_wave = it->wave_index + 1;
    }
    auto const index = wave_index_by_id(*waves);
    for (auto const& planned : plan.tasks) {
        TaskState t;
        t.label = planned.id;
        t.title = planned.title;
        t.goal = planned.goal;
        t.files = planned.files;
        t.depends_on = planned.depends_on;
        auto const found = index.find(planned.id);
        t.wave_index = first_wave + (found == index.end() ? 0 : found->second);
        tasks.push_back(std::move(t));
    }
    // A good plan clears the mark, so a later plan gets its own re-ask and lead turns without a
    // block are ignored again.
    plan_reask_sent = false;
    return {PlanOutcome::Kind::Ingested, plan.tasks.size(), waves->size(), {}};
}

// The first failure is answered with a re-ask if the budget allows; a second one, or a refused
// budget, degrades the team. Testing plan_reask_sent first avoids asking the budget for a message
// that would not be sent.
PlanOutcome TeamCoordinator::plan_failure(ParseFailure const& failure, std::int64_t now_ms) {
    if (!plan_reask_sent && budget.try_consume(now_ms)) {
        plan_reask_sent = true;
        std::uint64_t const seq = next_seq(message_seq);
        return {PlanOutcome::Kind::Reask, 0, 0, build_reask_message(seq, kTeamPlanTag, failure)};
    }
    degraded = true;
    queue_digest(fmt::format("Team degraded to single-agent mode: team-plan unusable: {}.", failure.reason()));
    return {PlanOutcome::Kind::Degraded, 0, 0, failure.reason()};
}

// Checks run from sender to content: known worker, readable report, current generation, known
// task, right owner. Only a report that passes them all changes a task.
ReportOutcome TeamCoordinator::on_worker_report(std::string_view session_id, BlockResult<TeamReport> const& report,
                                                std::int64_t now_ms) {
    MemberState* m = member_mut(session_id);
    if (!m || m->role == MemberRole::Lead) return {};
    m->last_activity_ms = now_ms;
    std::string const name = m->name;

    auto mark_uncoordinated = [&](std::string line) {
        m->uncoordinated = true;
        queue_digest(std::move(line));
        return ReportOutcome{ReportOutcome::Kind::Uncoordinated, {}, {}};
    };

    if (!report) {
        std::string const line = fmt::format("{} is ignoring the team protocol (no usable report) \u2014 observing only.", name);
        // One re-ask is allowed until a usable report clears the mark; the next bad report, or a
        // refused budget, marks the worker uncoordinated.
        if (m->report_reask_sent || !budget.try_consume(now_ms)) return mark_uncoordinated(line);
        m->report_reask_sent = true;
        std::uint64_t const seq = next_seq(message_seq);
        return {ReportOutcome::Kind::Reask, {}, build_reask_message(seq, kTeamReportTag, report.error())};
    }

    TaskState* t = task_mut(report->task_id);
    // Checked only for the task's present holder; others are turned away by the ownership check
    // below. With a lease at generation 3, a report for 2 earns one re-ask and a repeat is marked
    // uncoordinated. The mark is shared with unreadable reports, so those use up the same chance.
    if (t && t->assigned == session_id && t->assignment_generation != report->assignment_generation) {
        if (m->report_reask_sent || !budget.try_consume(now_ms)) {
            return mark_uncoordinated(fmt::format("{} repeated a stale report for {} (generation {}, expected {}) \u2014 ignored.",
                                                  name, report->task_id, report->assignment_generation,
                                                  t->assignment_generation));
        }
        m->report_reask_sent = true;
        std::uint64_t const seq = next_seq(message_seq);
        std::string text = team_message(
            seq, "stale_assignment",
            fmt::format("Your report carries stale assignmentGeneration {}. The active lease for {} is {}. Reply with "
                        "ONLY a corrected ```{}``` block using that exact generation.",
                        report->assignment_generation, report->task_id, t->assignment_generation, kTeamReportTag));
        return {ReportOutcome::Kind::Reask, {}, std::move(text)};
    }

    // Reached once the report is readable and not stale, even if its task turns out to be unknown
    // below.
    m->report_reask_sent = false;
    std::vector<std::string> requested;
    for (auto const& r : report->requests) requested.insert(requested.end(), r.paths.begin(), r.paths.end());

    ReportOutcome out{ReportOutcome::Kind::Handled, {}, {}};
    if (!t) {
        queue_digest(fmt::format("{} reported on unknown task {} \u2014 ignored.", name, report->task_id));
        out.effect.notify_lead = true;
        return out;
    }
    // An empty optional compares unequal to any session id, so a report on an unassigned task is
    // ignored as well.
    if (t->assigned != session_id) {
        queue_digest(fmt::format("{} reported on {}, which is not assigned to it \u2014 ignored.", name, report->task_id));
        out.effect.notify_lead = true;
        return out;
    }

    std::string const summary = report->summary.empty()
                                    ? std::string("(no summary)")
                                    : std::string(utf8_char_prefix(report->summary, kSummaryChars));
    std::string const paths = requested.empty() ? std::string("(unspecified)") : join(requested, ", ");
    out.effect.task = t->label;
    switch (report->status) {
        case ReportStatus::Done: {
            t->status = TaskStatus::AwaitingVerification;
            t->summary = summary;
            out.effect.released = claims.release_task(t->label);
            free_member(session_id);
            auto& known = affinity[std::string(session_id)];
            for (auto const& glob : t->files) {
                if (std::find(known.begin(), known.end(), glob) == known.end()) known.push_back(glob);
            }
            out.effect.new_status = TaskStatus::AwaitingVerification;
            break;
        }
        case ReportStatus::InProgress:
            t->status = TaskStatus::InProgress;
            out.effect.new_status = TaskStatus::InProgress;
            break;
        case ReportStatus::Blocked:
        case ReportStatus::NeedPaths:
            // Both statuses free the worker and notify the lead; they differ only in the digest
            // line.
            t->status = TaskStatus::Blocked;
            t->summary = summary;
            free_member(session_id);
            queue_digest(report->status == ReportStatus::Blocked
                             ? fmt::format("{} BLOCKED by {}: {}", t->label, name, summary)
                             : fmt::format("{} needs paths outside its claim ({}) \u2014 {}: {}", t->label, paths, name,
                                           summary));
            out.effect.notify_lead = true;
            out.effect.new_status = TaskStatus::Blocked;
            break;
        case ReportStatus::Question:
            // The task's status is left alone and the worker is not freed; only the lead is told.
            queue_digest(fmt::format("Question from {} on {}: {}", name, t->label, summary));
            out.effect.notify_lead = true;
            break;
    }
    return out;
}

ViolationOutcome TeamCoordinator::record_violation(std::string_view session_id, std::string_view path) {
    MemberState* m = member_mut(session_id);
    if (!m) return {};
    ++m->violations_on_current;
    ViolationOutcome out;
    out.strikes = m->violations_on_current;
    queue_digest(fmt::format("Ownership violation by {}: wrote {} outside its claim (strike {}).", m->name, path,
                             out.strikes));
    if (out.strikes < 2) return out;
    if (m->current_task) {
        if (TaskState* t = task_mut(*m->current_task)) {
            out.released = claims.release_task(t->label);
            t->status = TaskStatus::Todo;
            t->assigned.reset();
            out.task = t->label;
        }
    }
    m->status = MemberStatus::Draining;
    // Cleared only after the lookup above, which needs it; out.task keeps the label for the digest
    // line.
    m->current_task.reset();
    out.drained = true;
    queue_digest(fmt::format("{} auto-drained after repeated violations{}.", m->name, returned_suffix(out.task)));
    return out;
}

// Checks all of failed_ids before the first status change, so a bad id leaves the wave untouched.
// Awaiting tasks not named as failed become Done, so an empty list passes them all.
std::expected<void, std::string> TeamCoordinator::apply_verification(std::uint64_t wave,
                                                                      std::vector<std::string> const& failed_ids,
                                                                      std::string_view note) {
    auto const current = current_wave();
    // Waves count from 0 inside and from 1 in messages: wave 0 is shown as wave 1.
    if (!current || *current != wave) return std::unexpected(fmt::format("wave {} is no longer current", wave + 1));
    std::set<std::string> failed;
    for (auto const& id : failed_ids) failed.insert(to_lower_ascii(id));
    for (auto const& id : failed) {
        bool const pending = std::any_of(tasks.begin(), tasks.end(), [&](TaskState const& t) {
            return t.wave_index == wave && t.status == TaskStatus::AwaitingVerification && same_label(t.label, id);
        });
        if (!pending) return std::unexpected(fmt::format("verification named unknown or non-pending task {}", id));
    }
    bool any = false;
    for (auto& t : tasks) {
        if (t.wave_index != wave || t.status != TaskStatus::AwaitingVerification) continue;
        any = true;
        if (failed.contains(to_lower_ascii(t.label))) {
            t.status = TaskStatus::Todo;
            t.assigned.reset();
            t.summary = fmt::format("{}\nVerification failed: {}", t.summary.value_or(""), note);
        } else {
            t.status = TaskStatus::Done;
        }
    }
    // Only reached with an empty failed_ids, since a named id has already matched a pending task;
    // nothing was changed then.
    if (!any) return std::unexpected(fmt::format("wave {} has no pending verification", wave + 1));
    return {};
}

// Uses the same wave and status test as apply_verification, so these are the tasks it would
// settle. They are copies; changing them does not touch the board.
std::vector<TaskState> TeamCoordinator::verification_tasks(std::uint64_t wave) const {
    std::vector<TaskState> out;
    for (auto const& t : tasks) {
        if (t.wave_index == wave && t.status == TaskStatus::AwaitingVerification) out.push_back(t);
    }
    return out;
}

}  // namespace ravel::team
