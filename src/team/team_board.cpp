/*
 * Builds and restores the board of a team run, finds members and tasks on it, meters automated
 * prompts, and renders the board as JSON. Adding and restoring go through the same lookups, so a
 * session id or a label that differs just in ASCII case is not entered twice. snapshot() copies
 * the board into a plain value and derives the delivery figures from the shared counters;
 * team_snapshot_json then turns that copy into JSON without touching the board. The status tables
 * at the top serve both directions, writing a state and reading it back.
 */
#include "team/team_board.h"

#include <algorithm>

#include "json/json.h"
#include "team/team_json.h"

namespace ravel::team {
namespace {

// Indexed by the numeric value of TaskStatus, so the order must follow the enum's declaration. A
// state inserted in the enum but not here would shift the names after it, and a missing last entry
// would be read past the end.
constexpr std::string_view kTaskStatusJson[] = {"todo",        "assigned", "in_progress", "awaiting_verification",
                                                "done",        "blocked",  "stalled",     "failed"};
// Same index rule as the table above; these spellings are not accepted by task_status_from_json.
constexpr std::string_view kTaskStatusDisplay[] = {"Todo", "Assigned", "InProgress", "AwaitingVerification",
                                                   "Done", "Blocked",  "Stalled",    "Failed"};
// Follows the declaration order of MemberStatus.
constexpr std::string_view kMemberStatusText[] = {"spawning", "idle", "working", "draining", "crashed", "closed"};

char fold(char c) {
    // Bytes outside A to Z pass unchanged, so UTF-8 text is compared byte for byte apart from
    // ASCII letters.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view task_status_json(TaskStatus status) {
    return kTaskStatusJson[static_cast<std::size_t>(status)];
}

std::string_view task_status_display(TaskStatus status) {
    return kTaskStatusDisplay[static_cast<std::size_t>(status)];
}

// Exact, case-sensitive search whose index becomes the enum value: "in_progress" sits at index 2
// and gives InProgress, while "InProgress" gives nothing.
std::optional<TaskStatus> task_status_from_json(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kTaskStatusJson); ++i) {
        if (kTaskStatusJson[i] == text) return static_cast<TaskStatus>(i);
    }
    return std::nullopt;
}

std::string_view member_status_text(MemberStatus status) {
    return kMemberStatusText[static_cast<std::size_t>(status)];
}

std::optional<MemberStatus> member_status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kMemberStatusText); ++i) {
        if (kMemberStatusText[i] == text) return static_cast<MemberStatus>(i);
    }
    return std::nullopt;
}

std::string_view member_role_text(MemberRole role) {
    return role == MemberRole::Lead ? "lead" : "worker";
}

bool same_label(std::string_view a, std::string_view b) {
    // Folding maps one byte to one byte, so texts of different length can never be equal, and the
    // loop may index both by i.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// A sliding window of send times. Old entries leave from the front, which relies on callers
// passing times that do not go backwards. An entry exactly 3,600,000 ms old still counts. With a
// cap of 2 and sends at 0 and 1000, a call at 3,600,000 is refused and trips the breaker, whereas
// one at 3,600,001 drops the first entry and succeeds.
bool InjectionBudget::try_consume(std::int64_t now_ms) {
    // Tested before the window is pruned, so a tripped breaker keeps refusing even after the old
    // sends have expired.
    if (breaker_tripped) return false;
    while (!sent_at_ms.empty() && now_ms - sent_at_ms.front() > kBudgetWindowMs) sent_at_ms.pop_front();
    // A cap of 0 trips the breaker on the first call.
    if (sent_at_ms.size() >= cap_per_hour) {
        breaker_tripped = true;
        return false;
    }
    sent_at_ms.push_back(now_ms);
    return true;
}

// Fields not set here keep their defaults: no limit on parallel workers, not paused, not degraded,
// and an untripped breaker.
TeamCoordinator TeamCoordinator::with_injection_cap(std::string run_id, std::string lead_session_id, bool strict,
                                                    std::uint32_t cap_per_hour) {
    TeamCoordinator board;
    board.run_id = std::move(run_id);
    board.lead_session_id = std::move(lead_session_id);
    board.strict = strict;
    board.budget.cap_per_hour = cap_per_hour;
    return board;
}

void TeamCoordinator::add_member(std::string_view session_id, std::string_view name, std::uint32_t slot, bool worker,
                                 std::int64_t now_ms) {
    // A known session is left entirely as it is, including its name, slot and role.
    if (member(session_id)) return;
    MemberState m;
    m.session_id = std::string(session_id);
    m.name = std::string(name);
    m.last_activity_ms = now_ms;
    m.last_item_activity_ms = now_ms;
    m.slot = slot;
    m.role = worker ? MemberRole::Worker : MemberRole::Lead;
    m.status = worker ? MemberStatus::Spawning : MemberStatus::Idle;
    members.push_back(std::move(m));
    // Keeps members ordered by slot; the stable sort leaves equal slots in order of arrival. Both
    // the append and the sort can move elements, so pointers from member() or member_mut() must
    // not be kept across this call.
    std::stable_sort(members.begin(), members.end(),
                     [](MemberState const& a, MemberState const& b) { return a.slot < b.slot; });
}

void TeamCoordinator::restore_member(std::string_view session_id, std::string_view name, std::uint32_t slot,
                                     bool worker, MemberStatus status, std::optional<std::string> current_task,
                                     std::int64_t now_ms) {
    // Does nothing when the session is already present; the lines below then overwrite its status,
    // task and times, but its name, slot and role stay.
    add_member(session_id, name, slot, worker, now_ms);
    // Cannot be null, because add_member has either found or inserted this session.
    MemberState* m = member_mut(session_id);
    m->status = status;
    m->current_task = std::move(current_task);
    m->last_activity_ms = now_ms;
    m->last_item_activity_ms = now_ms;
}

void TeamCoordinator::restore_task(std::string label, std::string title, std::string goal,
                                   std::vector<std::string> files, std::vector<std::string> depends_on,
                                   std::uint64_t wave_index, TaskStatus status, std::optional<std::string> assigned,
                                   std::optional<std::string> summary, std::uint64_t assignment_generation) {
    // The first task with a label wins: after "T1", restoring "t1" changes nothing.
    if (task(label)) return;
    TaskState t;
    t.label = std::move(label);
    t.title = std::move(title);
    t.goal = std::move(goal);
    t.files = std::move(files);
    t.depends_on = std::move(depends_on);
    t.assigned = std::move(assigned);
    t.summary = std::move(summary);
    t.wave_index = wave_index;
    t.assignment_generation = assignment_generation;
    t.status = status;
    tasks.push_back(std::move(t));
}

void TeamCoordinator::restore_claim(std::string_view task_label, std::string_view session_id, std::string const& glob) {
    // Wraps the one glob as a span of length 1. The ledger normalises it and drops it if nothing
    // is left.
    claims.add_claims(task_label, session_id, std::span<std::string const>(&glob, 1));
}

MemberState const* TeamCoordinator::member(std::string_view session_id) const {
    auto it = std::find_if(members.begin(), members.end(), [&](auto const& m) { return m.session_id == session_id; });
    return it == members.end() ? nullptr : &*it;
}

MemberState* TeamCoordinator::member_mut(std::string_view session_id) {
    // Casting const away is valid because this method is itself non-const, so the element found
    // belongs to a mutable board.
    return const_cast<MemberState*>(std::as_const(*this).member(session_id));
}

// Labels match under ASCII case folding, unlike session ids, which must match exactly. The pointer
// is valid until tasks grows or is replaced.
TaskState const* TeamCoordinator::task(std::string_view label) const {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](auto const& t) { return same_label(t.label, label); });
    return it == tasks.end() ? nullptr : &*it;
}

TaskState* TeamCoordinator::task_mut(std::string_view label) {
    return const_cast<TaskState*>(std::as_const(*this).task(label));
}

void TeamCoordinator::set_member_status(std::string_view session_id, MemberStatus status) {
    // An unknown session is ignored. Just the status changes; the member's current task and claims
    // stay as they were.
    if (MemberState* m = member_mut(session_id)) m->status = status;
}

// The runtime part stays unset here, so a caller that wants it in the JSON has to fill it in.
TeamSnapshot TeamCoordinator::snapshot() const {
    TeamSnapshot s;
    s.run_id = run_id;
    s.lead_session_id = lead_session_id;
    s.strict = strict;
    s.paused = paused;
    s.degraded = degraded;
    s.members = members;
    s.tasks = tasks;
    for (auto const& c : claims.claims()) s.claims.push_back({c.task_id, c.session_id, c.glob});

    InjectionSnapshot& inj = s.injection;
    inj.used_last_hour = static_cast<std::uint32_t>(budget.sent_at_ms.size());
    inj.cap_per_hour = budget.cap_per_hour;
    inj.breaker_tripped = budget.breaker_tripped;
    inj.delivery_attempts = delivery_attempts;
    inj.delivery_successes = delivery_successes;
    inj.delivery_failures = delivery_failures;
    // Whole milliseconds, rounded down; the test avoids dividing by zero before the first attempt.
    inj.average_delivery_latency_ms = delivery_attempts ? delivery_latency_total_ms / delivery_attempts : 0;
    // The suggestion equals the current cap unless the figures below argue for a lower one. It is
    // reported, not applied to the budget.
    inj.suggested_cap_per_hour = budget.cap_per_hour;
    std::uint32_t const cap = budget.cap_per_hour;
    // Fewer than 10 attempts are too small a sample, and a cap below 2 has no room to shrink.
    if (delivery_attempts >= 10 && cap >= 2) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Multiplying by 100 could overflow for huge counts, so the product saturates at the
        // 64-bit maximum before the division. Normally 3 failures in 10 attempts give 30.
        std::uint64_t const failure_percent = delivery_failures > kMax / 100
                                                  ? kMax / delivery_attempts
                                                  : delivery_failures * 100 / delivery_attempts;
        if (failure_percent >= 50) {
            // Half the cap, rounded up: 5 becomes 3.
            inj.suggested_cap_per_hour = cap - cap / 2;
        } else if (failure_percent >= 25 || inj.average_delivery_latency_ms >= 5000) {
            // Three quarters of the cap, rounded up: 10 gives 30, then 33 / 4 = 8. Small caps can
            // stay put, as 3 gives 12 / 4 = 3. The arithmetic is 64-bit, so neither the tripling
            // nor the added 3 can wrap.
            std::uint64_t const product = std::min<std::uint64_t>(std::uint64_t{cap} * 3, 0xFFFFFFFFu);
            inj.suggested_cap_per_hour = std::max<std::uint32_t>(static_cast<std::uint32_t>((product + 3) / 4), 1);
        }
    }
    return s;
}

// Bookkeeping such as a task's nudge window and a member's report_reask_sent is held in the
// snapshot but not written out.
Json team_snapshot_json(TeamSnapshot const& s) {
    Json out = Json::object();
    out["runId"] = s.run_id;
    out["leadSessionId"] = s.lead_session_id;
    out["mode"] = s.strict ? "strict" : "advisory";
    out["paused"] = s.paused;
    out["degraded"] = s.degraded;
    Json members = Json::array();
    for (auto const& m : s.members) {
        Json j = Json::object();
        j["sessionId"] = m.session_id;
        j["name"] = m.name;
        j["slot"] = m.slot;
        j["role"] = member_role_text(m.role);
        j["status"] = member_status_text(m.status);
        j["currentTask"] = text_or_null(m.current_task);
        j["violationsOnCurrent"] = m.violations_on_current;
        j["uncoordinated"] = m.uncoordinated;
        j["lastActivityMs"] = m.last_activity_ms;
        j["lastItemActivityMs"] = m.last_item_activity_ms;
        members.push_back(std::move(j));
    }
    out["members"] = std::move(members);
    Json tasks = Json::array();
    for (auto const& t : s.tasks) {
        Json j = Json::object();
        j["label"] = t.label;
        j["title"] = t.title;
        j["goal"] = t.goal;
        j["files"] = t.files;
        j["dependsOn"] = t.depends_on;
        j["waveIndex"] = t.wave_index;
        // Uses the lower-case spelling, which task_status_from_json can read back.
        j["status"] = task_status_json(t.status);
        j["assigned"] = text_or_null(t.assigned);
        j["summary"] = text_or_null(t.summary);
        j["assignmentGeneration"] = t.assignment_generation;
        tasks.push_back(std::move(j));
    }
    out["tasks"] = std::move(tasks);
    Json claims = Json::array();
    for (auto const& c : s.claims) {
        Json j = Json::object();
        j["taskId"] = c.task_id;
        j["sessionId"] = c.session_id;
        j["glob"] = c.glob;
        claims.push_back(std::move(j));
    }
    out["claims"] = std::move(claims);
    Json inj = Json::object();
    inj["usedLastHour"] = s.injection.used_last_hour;
    inj["capPerHour"] = s.injection.cap_per_hour;
    inj["breakerTripped"] = s.injection.breaker_tripped;
    inj["deliveryAttempts"] = s.injection.delivery_attempts;
    inj["deliverySuccesses"] = s.injection.delivery_successes;
    inj["deliveryFailures"] = s.injection.delivery_failures;
    inj["averageDeliveryLatencyMs"] = s.injection.average_delivery_latency_ms;
    inj["suggestedCapPerHour"] = s.injection.suggested_cap_per_hour;
    out["injection"] = std::move(inj);
    if (s.runtime) out["runtime"] = runtime_snapshot_json(*s.runtime);
    return out;
}

std::string team_snapshot_text(TeamSnapshot const& snapshot) {
    return dump_json(team_snapshot_json(snapshot));
}

}  // namespace ravel::team
