// Assignment of ready work, the injection budget's services and nudges.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "team/team_board.h"
#include "team/team_messages.h"

namespace ravel::team {
namespace {

// Stops at the largest 64-bit value instead of wrapping to 0, so sequence and generation numbers
// never run backwards.
std::uint64_t saturating_inc(std::uint64_t v) {
    return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

TeamPlanTask as_plan_task(TaskState const& t) {
    return {t.label, t.title, t.goal, t.files, t.depends_on};
}

}  // namespace

std::optional<std::uint64_t> TeamCoordinator::current_wave() const {
    std::optional<std::uint64_t> wave;
    for (auto const& t : tasks) {
        if (t.status == TaskStatus::Done) continue;
        if (!wave || t.wave_index < *wave) wave = t.wave_index;
    }
    return wave;
}

Assignment TeamCoordinator::assign(TaskState& t, MemberState& m, std::int64_t now_ms) {
    message_seq = saturating_inc(message_seq);
    std::uint64_t const generation = saturating_inc(t.assignment_generation);
    Assignment a;
    a.session_id = m.session_id;
    a.task = t.label;
    a.seq = message_seq;
    a.generation = generation;
    a.text = build_assignment_message(message_seq, as_plan_task(t), generation);
    t.status = TaskStatus::Assigned;
    t.assigned = m.session_id;
    t.assignment_generation = generation;
    // These claims stay with the task until released; rollback_failed_assignment gives them back
    // if the assignment fails.
    claims.add_claims(t.label, m.session_id, t.files);
    m.status = MemberStatus::Working;
    m.current_task = t.label;
    m.violations_on_current = 0;
    m.report_reask_sent = false;
    m.last_activity_ms = now_ms;
    m.last_item_activity_ms = now_ms;
    return a;
}

std::vector<Assignment> TeamCoordinator::next_assignments(std::int64_t now_ms) {
    std::vector<Assignment> out;
    if (paused || degraded) return out;
    auto const wave = current_wave();
    if (!wave) return out;
    std::vector<std::string> ready;
    for (auto const& t : tasks) {
        if (t.wave_index == *wave && t.status == TaskStatus::Todo) ready.push_back(t.label);
    }
    if (ready.empty()) return out;

    std::vector<std::pair<std::string, std::uint32_t>> candidates;
    std::uint64_t busy = 0;
    for (auto const& m : members) {
        if (m.role != MemberRole::Worker) continue;
        if (m.status == MemberStatus::Idle && !m.current_task && !m.uncoordinated) {
            candidates.emplace_back(m.session_id, m.slot);
        }
        // A draining worker still holding a task takes up a place, though it can't receive new
        // work.
        if ((m.status == MemberStatus::Working || m.status == MemberStatus::Draining) && m.current_task) ++busy;
    }
    // Leaving here also keeps the unsigned subtraction below from wrapping, and guarantees at
    // least one free place for the loop.
    if (busy >= max_parallel_workers) return out;
    std::uint64_t free_places = max_parallel_workers - busy;

    for (auto const& label : ready) {
        if (candidates.empty()) break;
        TaskState const* found = task(label);
        std::vector<std::string> const files = found ? found->files : std::vector<std::string>{};
        std::size_t best = 0;
        std::uint64_t best_score = affinity_score(candidates[0].first, files);
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            std::uint64_t const score = affinity_score(candidates[i].first, files);
            // On equal scores the lower slot wins. Scores 2, 3, 3 on slots 1, 4, 2 move the choice
            // from the first to the second and then to the third candidate.
            if (score > best_score || (score == best_score && candidates[i].second < candidates[best].second)) {
                best = i;
                best_score = score;
            }
        }
        std::string const chosen = candidates[best].first;
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
        if (!budget.try_consume(now_ms)) {
            queue_digest("Injection budget breaker tripped \u2014 automated coordination paused.");
            break;
        }
        TaskState* t = task_mut(label);
        MemberState* m = member_mut(chosen);
        if (!t || !m) continue;
        out.push_back(assign(*t, *m, now_ms));
        if (--free_places == 0) break;
    }
    return out;
}

std::uint64_t TeamCoordinator::affinity_score(std::string_view session_id,
                                              std::vector<std::string> const& files) const {
    auto it = affinity.find(std::string(session_id));
    if (it == affinity.end()) return 0;
    return count_overlapping(it->second, files);
}

void TeamCoordinator::free_member(std::string_view session_id) {
    MemberState* m = member_mut(session_id);
    if (!m) return;
    // A draining member keeps that status, since Idle would make it a candidate for new work
    // again.
    if (m->status != MemberStatus::Draining) m->status = MemberStatus::Idle;
    m->current_task.reset();
    m->violations_on_current = 0;
}

// Undoes assign only while the task is still Assigned to this very session; otherwise nothing
// changes and the result is empty. The generation is not wound back, so if attempt 1 fails, the
// retry carries 2.
std::vector<ActiveClaim> TeamCoordinator::rollback_failed_assignment(std::string_view task_label,
                                                                     std::string_view session_id) {
    TaskState* t = task_mut(task_label);
    if (!t || t->assigned != session_id || t->status != TaskStatus::Assigned) return {};
    t->status = TaskStatus::Todo;
    t->assigned.reset();
    free_member(session_id);
    return claims.release_task(t->label);
}

void TeamCoordinator::queue_digest(std::string line) {
    // Drops a line only while an identical one is still queued.
    if (std::find(digest_queue.begin(), digest_queue.end(), line) != digest_queue.end()) return;
    digest_queue.push_back(std::move(line));
}

std::vector<NudgeAction> TeamCoordinator::nudge_tick(std::int64_t now_ms) {
    std::vector<std::pair<std::string, std::string>> quiet;
    for (auto const& m : members) {
        if (m.role == MemberRole::Worker && m.status == MemberStatus::Working && !m.uncoordinated &&
            m.current_task && now_ms - m.last_activity_ms >= kNudgeQuietMs) {
            quiet.emplace_back(m.session_id, *m.current_task);
        }
    }
    std::vector<NudgeAction> out;
    for (auto const& [session, label] : quiet) {
        TaskState* t = task_mut(label);
        if (!t || t->status == TaskStatus::Stalled) continue;
        bool escalated = false;
        // The window restarts only once more than kNudgeWindowMs has passed; until then the count
        // builds up towards a stall.
        if (now_ms - t->nudge_window_start_ms > kNudgeWindowMs) {
            t->nudge_window_start_ms = now_ms;
            t->nudges_in_window = 0;
        } else {
            escalated = t->nudges_in_window >= kNudgesBeforeStall;
        }
        MemberState* m = member_mut(session);
        std::string const name = m ? m->name : session;
        // Stalling spends no budget. The member keeps its task, and the Stalled check above stops
        // later ticks from reporting it again.
        if (escalated) {
            t->status = TaskStatus::Stalled;
            queue_digest(fmt::format("{} marked STALLED \u2014 {} unresponsive after {} nudges.", t->label, name,
                                     kNudgesBeforeStall));
            out.push_back({NudgeAction::Kind::Stalled, {}, t->label, {}});
            continue;
        }
        // Members not reached keep their old activity time, so they still count as quiet on the
        // next tick.
        if (!budget.try_consume(now_ms)) break;
        message_seq = saturating_inc(message_seq);
        ++t->nudges_in_window;
        // Restarts the quiet period before another nudge. The item activity time is left alone, so
        // nudging doesn't postpone the watchdog.
        if (m) m->last_activity_ms = now_ms;
        out.push_back({NudgeAction::Kind::Nudge, session, label, build_nudge_message(message_seq, label)});
    }
    return out;
}

bool TeamCoordinator::watchdog_interrupt_eligible(std::string_view session_id, std::int64_t now_ms) const {
    MemberState const* m = member(session_id);
    if (!m || m->role != MemberRole::Worker || m->status != MemberStatus::Working) return false;
    // A clock reading behind the last activity counts as zero silence.
    std::int64_t const silence = now_ms > m->last_item_activity_ms ? now_ms - m->last_item_activity_ms : 0;
    return silence >= kWatchdogSilenceMs;
}

// Yields the current wave once each of its tasks is AwaitingVerification or Done. As that wave has
// an unfinished task by definition, at least one is awaiting verification.
std::optional<std::uint64_t> TeamCoordinator::wave_ready_for_verification() const {
    auto const wave = current_wave();
    if (!wave) return std::nullopt;
    for (auto const& t : tasks) {
        if (t.wave_index != *wave) continue;
        if (t.status != TaskStatus::AwaitingVerification && t.status != TaskStatus::Done) return std::nullopt;
    }
    return wave;
}

}  // namespace ravel::team
