/*
 * Decides on a timer which jobs are due and announces them through the emitter. A tick first
 * claims jobs by their due time, then compares session-reset jobs with the usage windows of their
 * agents. A job's next_run_at ties the two passes together: for a claimed job it is the due time
 * to restore after a failed announcement, and for a reset job it is the last reset that fired.
 * Store errors are logged, and the next tick tries again.
 */
#include "lifecycle/scheduler.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/time_format.h"
#include "runtime/timer_service.h"
#include "storage/scheduled_job_store.h"

namespace ravel {

namespace {

constexpr std::int64_t kFireAfter = 60;    // a reset fires from R + 60 s ...
constexpr std::int64_t kFireUntil = 150;   // ... until before R + 150 s
constexpr auto kFirstTickDelay = std::chrono::seconds(5);
constexpr auto kTickInterval = std::chrono::seconds(20);

// b must not be negative, or the subtraction itself could overflow. A reset time near the maximum
// stays there instead of wrapping to a negative time that would look long past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// An unrecognised or empty target falls back to the job's own agent.
std::vector<std::string> reset_agents(ScheduledJob const& job) {
    std::string_view target = trim(job.reset_target);
    if (target == "codex") return {"codex"};
    if (target == "claude_code") return {"claude_code"};
    if (target == "both") return {"claude_code", "codex"};
    return {job.agent_id};
}

// The type order outranks the list order: for codex a "primary" window wins even when a
// "five_hour" one is listed earlier. The other type serves only as a fallback, and null means the
// agent has neither.
UsageWindow const* window_for(std::string const& agent, std::vector<UsageWindow> const& windows) {
    std::string_view first = agent == "codex" ? "primary" : "five_hour";
    std::string_view second = agent == "codex" ? "five_hour" : "primary";
    for (auto wanted : {first, second})
        for (auto const& w : windows)
            if (w.agent_id == agent && normalize_window_type(w.window_type) == wanted) return &w;
    return nullptr;
}

}  // namespace

std::string normalize_window_type(std::string_view window_type) {
    std::string t = to_lower_ascii(trim(window_type));
    // Has to precede the comparisons, which know only the underscore form: " Five-Hours " becomes
    // "five_hours" and then "five_hour".
    std::replace(t.begin(), t.end(), '-', '_');
    if (t == "5h" || t == "fivehour" || t == "five_hours") return "five_hour";
    if (t == "7d" || t == "seven_days") return "seven_day";
    return t;
}

std::vector<ResetDue> due_session_resets(ScheduledJob const& job, std::vector<UsageWindow> const& windows,
                                         std::int64_t now) {
    std::vector<ResetDue> due;
    for (auto const& agent : reset_agents(job)) {
        UsageWindow const* w = window_for(agent, windows);
        if (!w) continue;
        std::int64_t r = w->resets_at;
        // The tick stores the fired reset time in next_run_at, so the same reset is not due twice,
        // while a later one is.
        bool not_fired = !job.next_run_at || *job.next_run_at < r;
        bool opened = now >= saturating_add(r, kFireAfter);
        // With a reset at 1000 the job is due from 1060 to 1149. A session_warmup job has no upper
        // limit, so it still fires at 5000 if that reset has not fired yet.
        bool open = job.job_type == "session_warmup" || now < saturating_add(r, kFireUntil);
        if (not_fired && opened && open) due.push_back(ResetDue{r, agent});
    }
    // Each fired entry overwrites next_run_at, so the latest reset must come last. With 1010
    // handled before 1000, the stored 1000 would make the 1010 reset due again.
    std::stable_sort(due.begin(), due.end(), [](ResetDue const& a, ResetDue const& b) { return a.resets_at < b.resets_at; });
    return due;
}

bool emit_job_due(ScheduledJob const& job, JobDueEmitter const& emit) {
    spdlog::info("[scheduler] firing job '{}' ({}) in {}", job.name, job.kind, job.project_path);
    if (auto r = emit(json::write(job)); !r) {
        spdlog::warn("[scheduler] failed to emit {}: {}", kSchedulerJobDueEvent, r.error());
        return false;
    }
    return true;
}

void scheduler_tick(Database* db, std::int64_t now, JobDueEmitter const& emit) {
    if (!db) {
        spdlog::warn("[scheduler] AppState unavailable — skipping tick");
        return;
    }
    ScheduledJobStore store(*db);

    if (auto claimed = store.claim_due_scheduled_jobs(now); !claimed) {
        spdlog::warn("[scheduler] claim_due_scheduled_jobs failed: {}", claimed.error().message());
    } else {
        for (auto const& job : *claimed) {
            // The emit comes first in the condition, so it runs for each claimed job. A job
            // without a due time has nothing to give back.
            if (emit_job_due(job, emit) || !job.next_run_at) continue;
            // Not announced: give the job its due time back, so that the next
            // pass offers it again instead of leaving it disarmed for good.
            if (auto released = store.release_scheduled_job_claim(job.id, *job.next_run_at); !released)
                spdlog::warn("[scheduler] could not release job '{}' after a failed announcement: {}", job.name,
                             released.error().message());
        }
    }

    auto jobs = store.list_scheduled_jobs();
    if (!jobs) {
        spdlog::warn("[scheduler] list_scheduled_jobs failed: {}", jobs.error().message());
        return;
    }
    // A failed read counts as no windows, so no session reset fires in this pass.
    auto windows = store.list_usage_windows().value_or(std::vector<UsageWindow>{});

    for (auto const& job : *jobs) {
        if (job.kind != "session_reset" || !job.enabled) continue;
        bool both = trim(job.reset_target) == "both";
        for (auto const& due : due_session_resets(job, windows, now)) {
            // Marked before the announcement. Unlike a claimed job, a reset whose event fails is
            // not released for another try.
            if (auto marked = store.set_scheduled_job_next_run(job.id, due.resets_at, now, "ok", now); !marked)
                spdlog::warn("[scheduler] failed to mark session_reset fired: {}", marked.error().message());
            // A copy per entry, so that a second agent starts from the stored job and not from the
            // first agent's changes.
            ScheduledJob copy = job;
            copy.agent_id = due.agent_id;
            copy.next_run_at = due.resets_at;
            // With target "both" one job stands for two agents, so the event carries no model or
            // effort, only the agent it is for.
            if (both) {
                copy.model.reset();
                copy.effort.reset();
            }
            emit_job_due(copy, emit);
        }
    }
}

void skip_jobs_missed_at_boot(Database* db, std::int64_t boot) {
    if (!db) return;
    auto skipped = ScheduledJobStore(*db).skip_stale_scheduled_jobs(boot);
    if (!skipped)
        spdlog::warn("[scheduler] skip_stale_scheduled_jobs failed: {}", skipped.error().message());
    else if (*skipped > 0)
        spdlog::info("[scheduler] skipped {} downtime-missed job(s) at boot", *skipped);
}

void spawn_scheduler_loop(TimerService& timers, std::function<Database*()> db, JobDueEmitter emit) {
    // Taken now rather than in the first tick, so a job falling due during the 5 s delay is not
    // treated as missed while the application was closed.
    std::int64_t boot = unix_seconds();
    // A shared flag, because the callback cannot change its own captured values and copies of it
    // must agree.
    auto first = std::make_shared<bool>(true);
    timers.every(kFirstTickDelay, kTickInterval,
                 [db = std::move(db), emit = std::move(emit), boot, first] {
                     // Asked for on each tick, so a database that becomes available later is
                     // picked up.
                     Database* d = db();
                     if (*first) {
                         *first = false;
                         skip_jobs_missed_at_boot(d, boot);
                     }
                     scheduler_tick(d, unix_seconds(), emit);
                 });
}

}  // namespace ravel
