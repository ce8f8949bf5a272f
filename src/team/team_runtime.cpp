/*
 * Tracks how many model turns a team may run at once, how many it is running and what they
 * consume. Root turns and native children share one pool of slots; can_admit_root judges a new
 * root turn against the smallest of the cap, the requested multiplier and the evidence limit.
 * configure_limits, apply_economics and adapt_parallelism move those limits, while the observe
 * methods collect token and account usage, which feeds the quota decisions and the rates. snapshot
 * copies the whole state into plain values, and runtime_snapshot_json writes them out. Nothing
 * here locks, so callers have to serialise access to one control object.
 */
#include "team/team_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "json/json.h"
#include "team/team_json.h"

namespace ravel::team {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// One hour: how far back the burn rate and the quota forecast may look.
constexpr std::int64_t kSampleWindowMs = 3'600'000;

// Tests before adding, because an unsigned sum would wrap around unnoticed. The counters stop at
// the maximum instead of starting again near 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax64 - b ? kMax64 : a + b;
}

// Subtraction that stops at 0: with a limit of 0, taking off the lead's slot gives 0 and not the
// largest 64-bit number.
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// now - then, saturating.
std::int64_t age(std::int64_t now, std::int64_t then) {
    // When the difference does not fit, the sign of the true result decides: the maximum for a far
    // past, 0 for a far future. When it does fit, a later then gives a negative age, which
    // drop_old treats as recent.
    std::int64_t out = 0;
    if (__builtin_sub_overflow(now, then, &out)) return now > then ? std::numeric_limits<std::int64_t>::max() : 0;
    return out;
}

// Removes samples from the front until one lies within the window; a sample exactly one hour old
// stays. It relies on samples being appended in time order, since it stops at the first recent
// one. Callers append the new sample first, so the deque is not left empty.
template <class Deque>
void drop_old(Deque& samples, std::int64_t now_ms) {
    while (!samples.empty() && age(now_ms, samples.front().first) > kSampleWindowMs) samples.pop_front();
}

}  // namespace

// The table is indexed by the enumerator's number. Its order must match RuntimePhase, and a new
// phase needs its name at the same position, or the lookup returns the wrong text or reads past
// the end.
std::string_view runtime_phase_text(RuntimePhase phase) {
    constexpr std::string_view names[] = {"planning",   "dispatching", "executing",    "quiescing",  "verifying",
                                          "integrating", "quota_paused", "cancelling", "completed", "failed"};
    return names[static_cast<std::size_t>(phase)];
}

// Tied to the order of CancellationState in the same way as the phase names above.
std::string_view cancellation_state_text(CancellationState state) {
    constexpr std::string_view names[] = {"active", "requested", "awaiting_quiescence", "quiescent"};
    return names[static_cast<std::size_t>(state)];
}

// Accepts two kinds of event that carry a usage object and gives nothing for other input. A count
// that is missing or malformed leaves just its own field empty: a usage_update with input_tokens
// of -5 and output_tokens of 40 still yields an observation with the output count.
std::optional<UsageObservation> usage_observation_from_event(Json const& event) {
    if (!event.is_object()) return std::nullopt;
    auto const type = event.find("type");
    if (type == event.end() || !type->is_string()) return std::nullopt;
    std::string const& kind = type->get_ref<std::string const&>();
    if (kind != "turn_complete" && kind != "usage_update") return std::nullopt;
    auto const usage = event.find("usage");
    if (usage == event.end() || !usage->is_object()) return std::nullopt;
    auto const count = [&](char const* key) -> std::optional<std::uint64_t> {
        auto const it = usage->find(key);
        // A non-negative integer, whether the JSON value holds it signed or not.
        if (it == usage->end() || !it->is_number_integer()) return std::nullopt;
        // The sign has to be checked on the signed value, because reading -5 as unsigned would
        // give a huge count. Fractional numbers were already turned away by the integer test
        // above.
        if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    UsageObservation o;
    o.cumulative_input = count("cumulative_input_tokens");
    o.cumulative_output = count("cumulative_output_tokens");
    o.cumulative_reasoning = count("cumulative_reasoning_output_tokens");
    o.turn_input = count("input_tokens");
    o.turn_output = count("output_tokens");
    o.turn_reasoning = count("reasoning_output_tokens");
    o.turn_cache_read = count("cache_read_input_tokens");
    // Tells observe_usage whether the per-turn counts are final and may be added.
    o.turn_completed = kind == "turn_complete";
    return o;
}

// Starts with cautious limits and raises cap and multiplier to at least 1. For a cap of 8 and a
// request of 5, evidence starts at 3, the recommendation at 2 and worker parallelism at 1. With a
// cap of 1 there is no room beside the lead, so worker parallelism is 0.
TeamRuntimeControl TeamRuntimeControl::create(std::string lead_session_id, std::uint64_t global_model_turn_cap,
                                              std::uint64_t requested_multiplier, bool adaptive_enabled) {
    TeamRuntimeControl c;
    c.lead_session_id = std::move(lead_session_id);
    c.model_turn_cap = std::max<std::uint64_t>(global_model_turn_cap, 1);
    c.requested_multiplier = std::max<std::uint64_t>(requested_multiplier, 1);
    c.evidence_limit = std::min({c.requested_multiplier, c.model_turn_cap, std::uint64_t{3}});
    c.recommended_multiplier = std::min({c.requested_multiplier, c.model_turn_cap, std::uint64_t{2}});
    c.worker_parallelism_limit = global_model_turn_cap >= 2 ? 1 : 0;
    c.adaptive_enabled = adaptive_enabled;
    c.adaptive_reason = "lazy start; waiting for ready DAG work";
    c.economics = initial_economics(static_cast<std::uint32_t>(c.evidence_limit));
    return c;
}

// A running root turn and a running native child cost one slot each.
std::uint64_t TeamRuntimeControl::occupancy() const {
    return sat_add(active_roots.size(), active_native_children.size());
}

// With a cap of 8, a request of 5 and an evidence limit of 3, three slots may be filled. Lowering
// one of the values does not stop running turns; it only holds back new ones.
std::uint64_t TeamRuntimeControl::admission_limit() const {
    return std::min({model_turn_cap, requested_multiplier, evidence_limit});
}

// Refuses a session that already has a root turn and refuses everyone once cancellation has begun.
// Otherwise one slot is kept for the lead while the lead is not running. With a limit of 3 and two
// workers active, a third worker is refused (2 < 2 fails) but the lead gets in (2 < 3). With the
// lead and one worker active, a second worker is admitted. A limit of 1 admits nobody but the
// lead.
bool TeamRuntimeControl::can_admit_root(std::string_view session_id) const {
    std::string const id(session_id);
    if (active_roots.contains(id)) return false;
    if (cancellation != CancellationState::Active) return false;
    std::uint64_t const occupied = occupancy();
    std::uint64_t const limit = admission_limit();
    if (id == lead_session_id || active_roots.contains(lead_session_id)) return occupied < limit;
    return occupied < floor_sub(limit, 1);
}

// The slot stays taken until the turn is marked finished, the member is marked finished or the
// whole state is reconciled, so a caller that fails to start the turn has to release it.
bool TeamRuntimeControl::try_admit_root(std::string_view session_id) {
    if (!can_admit_root(session_id)) return false;
    active_roots.emplace(session_id);
    return true;
}

// configure_limits may leave the cap above the requested value so that running turns still fit;
// this brings it down as they end. With a request of 4 and a cap of 6 for six running turns, the
// first finish lowers the cap to 5 and the second to 4, where it stays. The cap is not raised
// here.
void TeamRuntimeControl::shrink_cap_after_release() {
    model_turn_cap = std::min(model_turn_cap, std::max({occupancy(), requested_multiplier, std::uint64_t{1}}));
}

void TeamRuntimeControl::mark_root_finished(std::string_view session_id) {
    active_roots.erase(std::string(session_id));
    shrink_cap_after_release();
}

// Ignores a child that is already recorded and one that would push the occupancy past the cap. The
// test uses the cap and not the admission limit, so children can take slots that a new root turn
// would be denied.
void TeamRuntimeControl::mark_child_started(std::string_view session_id, std::string_view child_id) {
    std::pair<std::string, std::string> key{std::string(session_id), std::string(child_id)};
    if (active_native_children.contains(key) || occupancy() >= model_turn_cap) return;
    active_native_children.insert(std::move(key));
}

// Finishing an unrecorded child erases nothing, so events for children that were not counted need
// no special handling.
void TeamRuntimeControl::mark_child_finished(std::string_view session_id, std::string_view child_id) {
    active_native_children.erase({std::string(session_id), std::string(child_id)});
    shrink_cap_after_release();
}

// Also drops the member's native children, whose own finish events may not arrive once the member
// is gone; their slots would otherwise stay occupied.
void TeamRuntimeControl::mark_member_finished(std::string_view session_id) {
    active_roots.erase(std::string(session_id));
    std::erase_if(active_native_children, [&](auto const& pair) { return pair.first == session_id; });
    shrink_cap_after_release();
}

// Empties the slots without looking at individual turns, so the caller must already know that
// nothing is running. A cancellation under way becomes Quiescent, while an Active state is kept.
void TeamRuntimeControl::reconcile_proven_idle() {
    active_roots.clear();
    active_native_children.clear();
    shrink_cap_after_release();
    if (cancellation != CancellationState::Active) cancellation = CancellationState::Quiescent;
}

// The order matters. The request is held to the new cap before the cap is raised to cover running
// turns, so those turns do not enlarge the request. For a new cap of 4, a request of 6 and five
// turns running, the request becomes 4 and the cap 5. With an evidence cap of 3, the worker limit
// is then at most min(4, 3, 2) = 2.
void TeamRuntimeControl::configure_limits(std::uint64_t global_model_turn_cap, std::uint64_t requested) {
    std::uint64_t const cap = std::max<std::uint64_t>(global_model_turn_cap, 1);
    requested_multiplier = std::min(std::max<std::uint64_t>(requested, 1), cap);
    model_turn_cap = std::max(cap, occupancy());
    evidence_limit = std::min(evidence_cap(), requested_multiplier);
    recommended_multiplier =
        std::max<std::uint64_t>(std::min({recommended_multiplier, model_turn_cap, evidence_limit}), 1);
    // Worker parallelism can only fall here; the next adapt_parallelism call may raise it within
    // the new limits. One is subtracted from each bound for the lead.
    worker_parallelism_limit = std::min({worker_parallelism_limit, floor_sub(model_turn_cap, 1),
                                         floor_sub(requested_multiplier, 1), floor_sub(evidence_limit, 1)});
}

// Five needs both the Promoted state and the eligibility flag; Promoted alone gives 3, as does an
// evidence state that is not set.
std::uint64_t TeamRuntimeControl::evidence_cap() const {
    if (economics.evidence_state == EconomicEvidenceState::Promoted) return economics.promotion_eligible ? 5 : 3;
    if (economics.evidence_state == EconomicEvidenceState::SerialGuard) return 2;
    return 3;
}

// Works out how many workers should run, from ready and busy tasks and the number of live workers.
// With a cap and request of 5, evidence of 3, no children, 4 ready, 1 busy and 3 live, the target
// is min(4, 4, 2, 5) = 2. The recommendation becomes 3, counting the lead, and the result is 2.
std::uint64_t TeamRuntimeControl::adapt_parallelism(std::uint64_t ready, std::uint64_t busy, std::uint64_t live) {
    std::uint64_t const children = active_native_children.size();
    std::uint64_t target = std::min({floor_sub(floor_sub(model_turn_cap, 1), children),
                                     floor_sub(requested_multiplier, 1), floor_sub(evidence_limit, 1),
                                     sat_add(ready, busy)});
    if (adaptive_enabled && account_used_percent && *account_used_percent >= 80.0) {
        // From 80 percent at most one more worker than now may run, and from 95 percent none is
        // added. With 1 busy and a target of 4 that gives 2 and then 1. An unknown percentage does
        // not count as pressure.
        target = *account_used_percent >= 95.0 ? busy : std::min(sat_add(busy, 1), target);
        adaptive_reason = "quota pressure reduced new parallel work";
    } else if (sat_add(ready, busy) == 0) {
        adaptive_reason = "no ready work; keep workers idle";
    } else if (children > 0) {
        adaptive_reason = "native children consume global model-turn slots";
    } else {
        adaptive_reason = "parallelism matched ready DAG work";
    }
    // Busy workers are not interrupted, so the target is raised to their number even when the
    // limits above came out lower.
    target = std::max(target, busy);
    std::uint64_t recommended = sat_add(target, 1);
    // Recommends at least 2 where cap and request allow it, even with no ready work. The next line
    // applies the limits last, so an evidence limit of 1 still wins.
    recommended = std::max(recommended, std::min({requested_multiplier, model_turn_cap, std::uint64_t{2}}));
    recommended = std::min({recommended, requested_multiplier, evidence_limit, model_turn_cap});
    recommended_multiplier = std::max<std::uint64_t>(recommended, 1);
    // More parallelism than there are live workers would be useless, and less than the busy ones
    // would contradict what is running.
    worker_parallelism_limit = std::max(std::min(target, live), busy);
    return worker_parallelism_limit;
}

// Takes over the turns found after a restart, or refuses and changes nothing. Duplicates collapse
// in the set before counting. With a cap of 3, the lead and two workers pass, but three workers
// without the lead are refused, because they would use the slot kept for it.
std::expected<void, std::string> TeamRuntimeControl::restore_active_roots(std::vector<std::string> const& session_ids) {
    std::set<std::string> const ids(session_ids.begin(), session_ids.end());
    std::uint64_t const n = ids.size();
    std::uint64_t const workers = n - (ids.contains(lead_session_id) ? 1 : 0);
    if (n > model_turn_cap || workers > floor_sub(model_turn_cap, 1)) {
        return std::unexpected(fmt::format(
            "Recovered Team occupancy ({}) exceeds global cap {} or consumes the lead reserve", n, model_turn_cap));
    }
    active_roots = ids;
    // Native children are not part of the restored list, so the count starts again with the roots
    // alone.
    active_native_children.clear();
    return {};
}

std::vector<std::string> TeamRuntimeControl::active_turn_ids() const {
    std::vector<std::string> out(active_roots.begin(), active_roots.end());
    for (auto const& [session, child] : active_native_children) out.push_back(fmt::format("native:{}:{}", session, child));
    // The sort runs over root ids and child ids together, so the list has one order that does not
    // depend on which set an entry came from.
    std::sort(out.begin(), out.end());
    return out;
}

// The evidence limit may rise or fall here, but stays between 1 and the smaller of request and
// cap: an evaluated 5 with a request of 4 gives 4. The recommendation can exceed it no longer, and
// the worker limit leaves one place for the lead. The argument is moved last, after its multiplier
// has been read.
void TeamRuntimeControl::apply_economics(TeamEconomicsSnapshot evaluated) {
    evidence_limit = std::min({std::max<std::uint64_t>(evaluated.evidence_max_multiplier, 1), requested_multiplier,
                               model_turn_cap});
    recommended_multiplier = std::max<std::uint64_t>(std::min(recommended_multiplier, evidence_limit), 1);
    worker_parallelism_limit = std::min(worker_parallelism_limit, floor_sub(evidence_limit, 1));
    economics = std::move(evaluated);
}

// Updates one member's counters and adds a team-wide sample for the burn rate. A cumulative count
// replaces the field if it is larger, so a repeated or late event does no harm: 900 then 1200
// gives 1200, and a late 1100 changes nothing. Without a cumulative count, a completed turn adds
// its own tokens, so 300 more gives 1500. Per-turn counts of an unfinished turn are ignored, since
// they would be added again at its end.
void TeamRuntimeControl::observe_usage(std::string_view session_id, UsageObservation const& o, std::int64_t now_ms) {
    MemberUsage& u = member_usage[std::string(session_id)];
    auto merge = [&](std::uint64_t& field, std::optional<std::uint64_t> cumulative, std::optional<std::uint64_t> turn) {
        if (cumulative) {
            field = std::max(field, *cumulative);
        } else if (o.turn_completed && turn) {
            field = sat_add(field, *turn);
        }
    };
    merge(u.input_tokens, o.cumulative_input, o.turn_input);
    merge(u.output_tokens, o.cumulative_output, o.turn_output);
    merge(u.reasoning_tokens, o.cumulative_reasoning, o.turn_reasoning);
    if (o.turn_completed) {
        // Cache reads come as a per-turn count alone, so they are summed on completion and a
        // completion delivered twice would count twice.
        if (o.turn_cache_read) u.cached_input_tokens = sat_add(u.cached_input_tokens, *o.turn_cache_read);
        u.observed_turns = sat_add(u.observed_turns, 1);
    }
    std::uint64_t total = 0;
    // The total covers the whole team, not just this member. Cached input is left out of the sum.
    for (auto const& [id, m] : member_usage) {
        total = sat_add(total, sat_add(sat_add(m.input_tokens, m.output_tokens), m.reasoning_tokens));
    }
    usage_samples.emplace_back(now_ms, total);
    drop_old(usage_samples, now_ms);
}

// Fills in what is known and keeps the rest: an absent or blank model or effort does not erase an
// earlier one.
void TeamRuntimeControl::observe_member_runtime(std::string_view session_id, std::optional<std::string> model,
                                                std::optional<std::string> effort, std::optional<bool> fast_mode) {
    MemberUsage& u = member_usage[std::string(session_id)];
    if (model && !trim(*model).empty()) u.model = std::move(model);
    if (effort && !trim(*effort).empty()) u.effort = std::move(effort);
    // Tests whether a value is present, not whether it is true, so an explicit false is stored.
    if (fast_mode) u.fast_mode = fast_mode;
}

void TeamRuntimeControl::observe_account_window_usage(std::string_view window, std::int64_t now_ms,
                                                      double used_percent) {
    // A NaN would slip through the clamp and spoil the maximum and the forecast.
    if (!std::isfinite(used_percent)) return;
    account_windows[std::string(window)] = std::clamp(used_percent, 0.0, 100.0);
    double highest = 0.0;
    // The fullest window decides: at 40 and 82 percent the account counts as 82 percent used.
    // Since each window keeps its latest value, the result can fall again after a reset.
    for (auto const& [name, percent] : account_windows) highest = std::max(highest, percent);
    account_used_percent = highest;
    account_usage_samples.emplace_back(now_ms, highest);
    drop_old(account_usage_samples, now_ms);
}

// Merges a stored record into the live counters by taking the larger value, so restoring twice, or
// after new usage has arrived, neither doubles nor lowers a count.
void TeamRuntimeControl::restore_member_usage(MemberUsageRecord const& r) {
    MemberUsage& u = member_usage[r.session_id];
    u.input_tokens = std::max(u.input_tokens, r.input_tokens);
    u.output_tokens = std::max(u.output_tokens, r.output_tokens);
    u.reasoning_tokens = std::max(u.reasoning_tokens, r.reasoning_tokens);
    u.cached_input_tokens = std::max(u.cached_input_tokens, r.cached_input_tokens);
    u.observed_turns = std::max(u.observed_turns, r.observed_turns);
    if (r.model) u.model = r.model;
    if (r.effort) u.effort = r.effort;
    if (r.fast_mode) u.fast_mode = r.fast_mode;
}

// Builds a copy that shares nothing with the live state. The observability part is not filled
// here; the registry adds it from its own map.
RuntimeSnapshot TeamRuntimeControl::snapshot() const {
    RuntimeSnapshot s;
    s.phase = phase;
    s.cancellation = cancellation;
    s.cancellation_epoch = cancellation_epoch;
    s.concurrency.model_turn_cap = model_turn_cap;
    s.concurrency.active_root_turns = active_roots.size();
    s.concurrency.active_native_children = active_native_children.size();
    s.concurrency.occupied_slots = occupancy();
    // Counted against the admission limit and not the cap, and not below 0. With a limit of 3 and
    // two turns running, one slot is free; with five running, none.
    s.concurrency.available_slots = floor_sub(admission_limit(), s.concurrency.occupied_slots);
    s.concurrency.worker_parallelism_limit = worker_parallelism_limit;

    for (auto const& [id, u] : member_usage) {
        s.usage.members.push_back({id, u});
        s.usage.input_tokens = sat_add(s.usage.input_tokens, u.input_tokens);
        s.usage.output_tokens = sat_add(s.usage.output_tokens, u.output_tokens);
        s.usage.reasoning_tokens = sat_add(s.usage.reasoning_tokens, u.reasoning_tokens);
        s.usage.cached_input_tokens = sat_add(s.usage.cached_input_tokens, u.cached_input_tokens);
        s.usage.observed_turns = sat_add(s.usage.observed_turns, u.observed_turns);
    }
    s.usage.account_used_percent = account_used_percent;
    s.usage.account_credit_balance = account_credit_balance;
    if (!usage_samples.empty()) {
        auto const& [t0, total0] = usage_samples.front();
        auto const& [t1, total1] = usage_samples.back();
        // A rate needs two samples taken at different times. The second test protects the unsigned
        // subtraction. A rise of 12000 tokens within 120000 ms gives 6000 per minute.
        if (t1 > t0 && total1 >= total0) {
            s.usage.burn_tokens_per_minute =
                static_cast<double>(total1 - total0) * 60000.0 / static_cast<double>(age(t1, t0));
        }
    }
    if (!account_usage_samples.empty()) {
        auto const& [t1, newest] = account_usage_samples.back();
        auto const& [t0, oldest] = account_usage_samples.front();
        double const rise = newest - oldest;
        // A forecast needs usage that is rising and not yet at 100 percent; otherwise the field
        // stays empty. Going from 41 to 55 percent in 20 minutes is 0.7 per minute, so the
        // remaining 45 take 64.3 minutes, rounded up to 65.
        if (newest < 100.0 && t1 > t0 && rise > 0) {
            double const per_ms = rise / static_cast<double>(age(t1, t0));
            double const minutes = std::ceil((100.0 - newest) / per_ms / 60000.0);
            if (minutes <= 0) {
                s.usage.forecast_minutes_to_limit = 0;
            } else if (minutes >= 18446744073709551615.0) {
                // Converting a double this large to a 64-bit integer is undefined, so a very slow
                // rise reports the maximum instead.
                s.usage.forecast_minutes_to_limit = kMax64;
            } else {
                s.usage.forecast_minutes_to_limit = static_cast<std::uint64_t>(minutes);
            }
        }
    }
    s.adaptive.enabled = adaptive_enabled;
    s.adaptive.requested_multiplier = requested_multiplier;
    s.adaptive.recommended_multiplier = recommended_multiplier;
    s.adaptive.reason = adaptive_reason;
    // Uses the same 80 percent mark as adapt_parallelism, but is reported even when adaptive mode
    // is off.
    s.adaptive.quota_pressure = account_used_percent && *account_used_percent >= 80.0;
    s.adaptive.evidence_max_multiplier = evidence_limit;
    // Reports NoPlan when no evidence state has been set.
    s.adaptive.evidence_state = economics.evidence_state.value_or(EconomicEvidenceState::NoPlan);
    s.adaptive.promotion_eligible = economics.promotion_eligible;
    s.economics = economics;
    return s;
}

// Writes the snapshot under camelCase keys that readers depend on. Values that are unknown are
// written as null instead of being left out, so the set of keys stays the same.
Json runtime_snapshot_json(RuntimeSnapshot const& s) {
    Json out = Json::object();
    out["phase"] = runtime_phase_text(s.phase);
    out["cancellation"] = cancellation_state_text(s.cancellation);
    out["cancellationEpoch"] = s.cancellation_epoch;
    Json c = Json::object();
    c["modelTurnCap"] = s.concurrency.model_turn_cap;
    c["activeRootTurns"] = s.concurrency.active_root_turns;
    c["activeNativeChildren"] = s.concurrency.active_native_children;
    c["occupiedSlots"] = s.concurrency.occupied_slots;
    c["availableSlots"] = s.concurrency.available_slots;
    c["workerParallelismLimit"] = s.concurrency.worker_parallelism_limit;
    out["concurrency"] = std::move(c);
    Json u = Json::object();
    u["inputTokens"] = s.usage.input_tokens;
    u["outputTokens"] = s.usage.output_tokens;
    u["reasoningTokens"] = s.usage.reasoning_tokens;
    u["cachedInputTokens"] = s.usage.cached_input_tokens;
    u["observedTurns"] = s.usage.observed_turns;
    u["accountUsedPercent"] = number_or_null(s.usage.account_used_percent);
    u["accountCreditBalance"] = number_or_null(s.usage.account_credit_balance);
    u["burnTokensPerMinute"] = number_or_null(s.usage.burn_tokens_per_minute);
    // The test is for presence, so a forecast of 0 minutes is written as 0 and not as null.
    u["forecastMinutesToLimit"] =
        s.usage.forecast_minutes_to_limit ? Json(*s.usage.forecast_minutes_to_limit) : Json(nullptr);
    Json members = Json::array();
    for (auto const& m : s.usage.members) {
        Json j = Json::object();
        j["sessionId"] = m.session_id;
        j["inputTokens"] = m.usage.input_tokens;
        j["outputTokens"] = m.usage.output_tokens;
        j["reasoningTokens"] = m.usage.reasoning_tokens;
        j["cachedInputTokens"] = m.usage.cached_input_tokens;
        j["observedTurns"] = m.usage.observed_turns;
        j["model"] = text_or_null(m.usage.model);
        j["effort"] = text_or_null(m.usage.effort);
        // Keeps three cases apart: true, false and null for a mode that was not observed.
        j["fastMode"] = m.usage.fast_mode ? Json(*m.usage.fast_mode) : Json(nullptr);
        members.push_back(std::move(j));
    }
    u["members"] = std::move(members);
    out["usage"] = std::move(u);
    Json a = Json::object();
    a["enabled"] = s.adaptive.enabled;
    a["requestedMultiplier"] = s.adaptive.requested_multiplier;
    a["recommendedMultiplier"] = s.adaptive.recommended_multiplier;
    a["reason"] = s.adaptive.reason;
    a["quotaPressure"] = s.adaptive.quota_pressure;
    a["evidenceMaxMultiplier"] = s.adaptive.evidence_max_multiplier;
    a["evidenceState"] = evidence_state_text(s.adaptive.evidence_state);
    a["promotionEligible"] = s.adaptive.promotion_eligible;
    out["adaptive"] = std::move(a);
    out["economics"] = economics_snapshot_json(s.economics);
    auto const& o = s.observability;
    Json ob = Json::object();
    ob["totalTurns"] = o.total_turns;
    ob["attributedTurns"] = o.attributed_turns;
    ob["unknownIdentityTurns"] = o.unknown_identity_turns;
    ob["unknownUsageTurns"] = o.unknown_usage_turns;
    ob["knownTokens"] = o.known_tokens;
    ob["providerReportedTokens"] = o.provider_reported_tokens;
    ob["reworkTokens"] = o.rework_tokens;
    ob["reworkPercent"] = number_or_null(o.rework_percent);
    ob["lockWaitMs"] = o.lock_wait_ms;
    ob["wallClockMs"] = o.wall_clock_ms;
    ob["lockWaitPercent"] = number_or_null(o.lock_wait_percent);
    ob["lockAcquisitions"] = o.lock_acquisitions;
    ob["lockTimeouts"] = o.lock_timeouts;
    ob["verificationRuns"] = o.verification_runs;
    ob["verificationCacheHits"] = o.verification_cache_hits;
    ob["duplicateVerificationsPrevented"] = o.duplicate_verifications_prevented;
    ob["reworkBudgetExceeded"] = o.rework_budget_exceeded;
    ob["reworkAdmissionBlocked"] = o.rework_admission_blocked;
    ob["lockWaitBudgetExceeded"] = o.lock_wait_budget_exceeded;
    out["observability"] = std::move(ob);
    return out;
}

}  // namespace ravel::team
