/*
 * Decides how far a team run may fan out, from its planned tasks and measured runs.
 * workload_profile reduces the tasks to a fingerprint and a shape; evaluate_economic_gate uses
 * both to select matching samples, group them into cohorts and compare the 1x, 3x and 5x rows of
 * one cohort. The gate it returns carries a cap, a state and a reason, and
 * enforce_live_five_x_retention can later lower a promoted gate when live progress lags the 3x
 * row. The remaining code maps samples and snapshots to JSON. No state is kept between calls.
 */
#include "team/team_economics.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "core/text.h"
#include "json/json.h"
#include "team/team_json.h"
#include "json/record.h"

namespace ravel::team {
namespace {

// Indexed by the numeric value of WorkloadShape, both for writing and when read_workload_shape
// casts an index back, so the order must follow the enum.
constexpr std::string_view kShapeNames[] = {"unknown", "serial", "parallel"};
// Same order as EconomicEvidenceState; a state inserted in the enum needs its word at the same
// position here.
constexpr std::string_view kEvidenceNames[] = {"no_plan",           "serial_guard", "awaiting_benchmark",
                                               "invalid_benchmark", "rejected",     "promoted"};
constexpr double kCriteriaPerMinuteScale = 60000.0;

// An absent summary becomes JSON null, which keeps a row that was not evaluated apart from one
// with zero rates.
Json summary_json(std::optional<EconomicBenchmarkSummary> const& s) {
    if (!s) return nullptr;
    Json out = Json::object();
    out["multiplier"] = s->multiplier;
    out["criteriaPerMinute"] = s->criteria_per_minute;
    out["criteriaPerCredit"] = number_or_null(s->criteria_per_credit);
    out["elapsedMs"] = s->elapsed_ms;
    out["modelTurns"] = s->model_turns;
    out["knownTokens"] = s->known_tokens;
    out["duplicateCheckRate"] = s->duplicate_check_rate;
    out["verifierCacheHitRate"] = s->verifier_cache_hit_rate;
    return out;
}

void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace
}  // namespace ravel::team

namespace ravel::json {

// These specializations must be declared before the json::read and json::write calls below first
// need them.
template <>
struct Reader<team::WorkloadShape> {
    static ReadResult<team::WorkloadShape> read(Json const& v) { return team::read_workload_shape(v); }
};
template <>
struct Writer<team::WorkloadShape> {
    static Json write(team::WorkloadShape v) { return std::string(team::workload_shape_text(v)); }
};

// One table ties JSON keys to members for both reading and writing, so a renamed key changes both
// forms together. creditsSpent is the single optional entry; without it usage_ratio falls back to
// token counts.
template <>
struct RecordSpec<team::EconomicBenchmarkSample> {
    using S = team::EconomicBenchmarkSample;
    static constexpr std::string_view name = "EconomicBenchmarkSample";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&S::id>("id"),
        required<&S::cohort_id>("cohortId"),
        required<&S::workload_fingerprint>("workloadFingerprint"),
        required<&S::committed_diff_fingerprint>("committedDiffFingerprint"),
        required<&S::multiplier>("multiplier"),
        required<&S::workload_shape>("workloadShape"),
        required<&S::accepted_criteria>("acceptedCriteria"),
        required<&S::total_criteria>("totalCriteria"),
        required<&S::elapsed_ms>("elapsedMs"),
        required<&S::model_turns>("modelTurns"),
        required<&S::known_tokens>("knownTokens"),
        required<&S::unknown_usage_turns>("unknownUsageTurns"),
        required<&S::duplicate_full_suites>("duplicateFullSuites"),
        required<&S::verification_runs>("verificationRuns"),
        required<&S::verification_cache_hits>("verificationCacheHits"),
        optional<&S::credits_spent>("creditsSpent"),
        required<&S::created_at>("createdAt"),
    };
};

}  // namespace ravel::json

namespace ravel::team {

std::string_view workload_shape_text(WorkloadShape shape) {
    return kShapeNames[static_cast<std::size_t>(shape)];
}

std::string_view evidence_state_text(EconomicEvidenceState state) {
    return kEvidenceNames[static_cast<std::size_t>(state)];
}

// In the object form the value under the key is not looked at, so "serial" and {"serial": null}
// both give Serial. Matching is exact and case-sensitive.
std::expected<WorkloadShape, std::string> read_workload_shape(Json const& value) {
    Json const* word = &value;
    if (value.is_object()) {
        if (value.size() != 1) return std::unexpected(json::invalid_type(value, "enum WorkloadShape"));
        std::string const& key = value.begin().key();
        for (std::size_t i = 0; i < std::size(kShapeNames); ++i) {
            if (kShapeNames[i] == key) return static_cast<WorkloadShape>(i);
        }
        return std::unexpected(json::unknown_variant(key, std::span<std::string_view const>(kShapeNames)));
    }
    if (!word->is_string()) return std::unexpected(json::invalid_type(value, "enum WorkloadShape"));
    std::string const& text = word->get_ref<std::string const&>();
    for (std::size_t i = 0; i < std::size(kShapeNames); ++i) {
        if (kShapeNames[i] == text) return static_cast<WorkloadShape>(i);
    }
    return std::unexpected(json::unknown_variant(text, std::span<std::string_view const>(kShapeNames)));
}

// The length prefix keeps field boundaries in the digest: without it the fields ab, c and a, bc
// would feed the same bytes.
void hash_field(EVP_MD_CTX* sha256, std::string_view bytes) {
    unsigned char length[8];
    std::uint64_t n = bytes.size();
    // Fills from the last byte backwards: a size of 258 puts 2 in length[7], 1 in length[6] and
    // zeros before them.
    for (int i = 7; i >= 0; --i) {
        length[i] = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    EVP_DigestUpdate(sha256, length, sizeof length);
    EVP_DigestUpdate(sha256, bytes.data(), bytes.size());
}

// The done flag only raises done_count and is not hashed, so the fingerprint stays the same as
// tasks finish and earlier samples still match. With no tasks it stays empty, which the gate
// reports as NoPlan.
WorkloadProfile workload_profile(std::vector<std::pair<EconomicTaskDescriptor, bool>> tasks) {
    WorkloadProfile profile;
    if (tasks.empty()) return profile;
    // Makes the digest independent of board order when labels differ. Tasks with equal labels keep
    // their incoming order, so for those the order still counts.
    std::stable_sort(tasks.begin(), tasks.end(), [](auto const& a, auto const& b) { return a.first.label < b.first.label; });
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::map<std::uint64_t, std::uint64_t> per_wave;
    for (auto& [task, done] : tasks) {
        sort_unique(task.files);
        sort_unique(task.dependencies);
        hash_field(ctx.get(), trim(task.label));
        hash_field(ctx.get(), trim(task.title));
        hash_field(ctx.get(), trim(task.goal));
        hash_field(ctx.get(), std::to_string(task.wave_index));
        for (auto const& f : task.files) hash_field(ctx.get(), trim(f));
        // Marks where files end and dependencies begin, so a task with file x and no dependency
        // hashes differently from one with dependency x and no file.
        hash_field(ctx.get(), "--dependencies--");
        for (auto const& d : task.dependencies) hash_field(ctx.get(), trim(d));
        ++per_wave[task.wave_index];
        if (done) ++profile.done_count;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string fingerprint = "sha256:";
    for (unsigned int i = 0; i < length; ++i) fingerprint += fmt::format("{:02x}", digest[i]);
    profile.fingerprint = std::move(fingerprint);
    profile.task_count = tasks.size();
    // Two tasks in one wave are enough for Parallel. Waves 0, 1, 1 give counts 1 and 2, hence
    // Parallel; waves 0, 1, 2 give one each, hence Serial.
    bool const parallel = std::any_of(per_wave.begin(), per_wave.end(), [](auto const& w) { return w.second >= 2; });
    profile.shape = parallel ? WorkloadShape::Parallel : WorkloadShape::Serial;
    return profile;
}

Json benchmark_sample_json(EconomicBenchmarkSample const& sample) {
    return json::write(sample);
}

std::expected<EconomicBenchmarkSample, std::string> read_benchmark_sample(Json const& value) {
    return json::read<EconomicBenchmarkSample>(value);
}

TeamEconomicsSnapshot initial_economics(std::uint32_t evidence_max_multiplier) {
    TeamEconomicsSnapshot s;
    s.evidence_state = EconomicEvidenceState::NoPlan;
    s.reason = "waiting for a Team plan before evaluating economic fan-out";
    s.evidence_max_multiplier = evidence_max_multiplier;
    return s;
}

// Unknown values are written as null, not left out, so the object has the same keys on each call.
Json economics_snapshot_json(TeamEconomicsSnapshot const& s) {
    Json out = Json::object();
    out["acceptedCriteria"] = s.accepted_criteria;
    out["totalCriteria"] = s.total_criteria;
    out["elapsedMs"] = s.elapsed_ms;
    out["criteriaPerMinute"] = number_or_null(s.criteria_per_minute);
    out["criteriaPerCredit"] = number_or_null(s.criteria_per_credit);
    out["creditsSpent"] = number_or_null(s.credits_spent);
    out["quotaPercentSpent"] = number_or_null(s.quota_percent_spent);
    out["knownTokensPerCriterion"] = number_or_null(s.known_tokens_per_criterion);
    out["workloadFingerprint"] = s.workload_fingerprint ? Json(*s.workload_fingerprint) : Json(nullptr);
    out["workloadShape"] = s.workload_shape ? Json(workload_shape_text(*s.workload_shape)) : Json(nullptr);
    out["evidenceState"] = s.evidence_state ? Json(evidence_state_text(*s.evidence_state)) : Json(nullptr);
    out["evidenceMaxMultiplier"] = s.evidence_max_multiplier;
    out["promotionEligible"] = s.promotion_eligible;
    out["reason"] = s.reason;
    out["benchmarkCohortId"] = s.benchmark_cohort_id ? Json(*s.benchmark_cohort_id) : Json(nullptr);
    out["quotaBasis"] = s.quota_basis ? Json(*s.quota_basis) : Json(nullptr);
    out["marginalSpeedupPercent"] = number_or_null(s.marginal_speedup_percent);
    out["marginalQuotaBurnPercent"] = number_or_null(s.marginal_quota_burn_percent);
    out["serialUsageOverheadPercent"] = number_or_null(s.serial_usage_overhead_percent);
    out["serialUsageWithinBudget"] = s.serial_usage_within_budget ? Json(*s.serial_usage_within_budget) : Json(nullptr);
    out["oneX"] = summary_json(s.one_x);
    out["threeX"] = summary_json(s.three_x);
    out["fiveX"] = summary_json(s.five_x);
    return out;
}

namespace {

// Samples of one cohort id, at most one per multiplier. The pointers refer into the samples vector
// given to evaluate_economic_gate, so a Cohort must not outlive it.
struct Cohort {
    std::map<std::uint32_t, EconomicBenchmarkSample const*> by_multiplier;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
};

// The cap can only lower the request: 5 with cap 3 gives 3, while 1 with cap 3 stays 1.
// promotion_eligible keeps its default of false.
EconomicGate capped(std::uint32_t requested, std::uint32_t cap, EconomicEvidenceState state, std::string reason) {
    EconomicGate gate;
    gate.evidence_max_multiplier = std::min(requested, cap);
    gate.evidence_state = state;
    gate.reason = std::move(reason);
    return gate;
}

// Returns nothing when no criteria were accepted or no time was measured, as no useful rate exists
// then. Six criteria in 120000 ms give 60000 * 6 / 120000 = 3 per minute.
std::optional<EconomicBenchmarkSummary> summarize(EconomicBenchmarkSample const& s) {
    if (s.accepted_criteria == 0 || s.elapsed_ms == 0) return std::nullopt;
    EconomicBenchmarkSummary out;
    double const accepted = static_cast<double>(s.accepted_criteria);
    out.multiplier = s.multiplier;
    out.criteria_per_minute = kCriteriaPerMinuteScale * accepted / static_cast<double>(s.elapsed_ms);
    if (s.credits_spent && *s.credits_spent > 0 && std::isfinite(*s.credits_spent)) {
        out.criteria_per_credit = accepted / *s.credits_spent;
    }
    // With 1 duplicate suite, 3 cache hits and 6 runs the duplicate rate is 1 / 10 and the hit
    // rate 3 / 9. With no checks at all both are 0, which avoids dividing by zero.
    double const dup_denominator = static_cast<double>(s.duplicate_full_suites) +
                                   static_cast<double>(s.verification_cache_hits) +
                                   static_cast<double>(s.verification_runs);
    out.duplicate_check_rate = dup_denominator > 0 ? static_cast<double>(s.duplicate_full_suites) / dup_denominator : 0;
    double const hit_denominator =
        static_cast<double>(s.verification_cache_hits) + static_cast<double>(s.verification_runs);
    out.verifier_cache_hit_rate =
        hit_denominator > 0 ? static_cast<double>(s.verification_cache_hits) / hit_denominator : 0;
    out.elapsed_ms = s.elapsed_ms;
    out.model_turns = s.model_turns;
    out.known_tokens = s.known_tokens;
    return out;
}

// A row counts as evidence only if all criteria were accepted and all usage is known. The positive
// known_tokens also matters to usage_ratio, which divides by it when credits are missing.
bool complete_row(EconomicBenchmarkSample const& s) {
    return (s.multiplier == 1 || s.multiplier == 3 || s.multiplier == 5) && !trim(s.cohort_id).empty() &&
           !trim(s.workload_fingerprint).empty() && !trim(s.committed_diff_fingerprint).empty() && s.elapsed_ms > 0 &&
           s.total_criteria > 0 && s.accepted_criteria == s.total_criteria && s.model_turns > 0 &&
           s.known_tokens > 0 && s.unknown_usage_turns == 0 && s.duplicate_full_suites == 0;
}

bool usable_credits(std::optional<double> credits) {
    return credits && std::isfinite(*credits) && *credits > 0;
}

// The usage of the wider sample against the narrower one, and its basis.
std::pair<double, std::string> usage_ratio(EconomicBenchmarkSample const& wide, EconomicBenchmarkSample const& narrow) {
    // Credits are used only if both rows have them, so that the two sides share one unit;
    // otherwise both switch to tokens.
    if (usable_credits(wide.credits_spent) && usable_credits(narrow.credits_spent)) {
        return {*wide.credits_spent / *narrow.credits_spent, "provider_credits"};
    }
    return {static_cast<double>(wide.known_tokens) / static_cast<double>(narrow.known_tokens), "known_tokens"};
}

}  // namespace

// Returns at the first case that settles the cap: no plan, no full cohort, an unusable cohort, a
// serial shape, then 5x compared with 3x. A request of 0 is treated as 1.
EconomicGate evaluate_economic_gate(std::uint32_t requested_multiplier, WorkloadProfile const& profile,
                                    std::vector<EconomicBenchmarkSample> const& samples) {
    std::uint32_t const requested = std::max<std::uint32_t>(requested_multiplier, 1);
    bool const serial = profile.shape == WorkloadShape::Serial;
    if (!profile.fingerprint) {
        return capped(requested, 3, EconomicEvidenceState::NoPlan,
                      "waiting for a Team plan before evaluating economic fan-out");
    }
    std::map<std::string, Cohort> cohorts;
    for (auto const& s : samples) {
        if (s.workload_fingerprint != *profile.fingerprint || s.workload_shape != profile.shape) continue;
        if (s.multiplier != 1 && s.multiplier != 3 && s.multiplier != 5) continue;
        Cohort& cohort = cohorts[s.cohort_id];
        auto& slot = cohort.by_multiplier[s.multiplier];
        // A repeated multiplier keeps the newest row; on equal timestamps the one later in samples
        // wins.
        if (!slot || s.created_at >= slot->created_at) slot = &s;
        cohort.latest = std::max(cohort.latest, s.created_at);
    }
    std::string const* chosen_id = nullptr;
    Cohort const* chosen = nullptr;
    for (auto const& [id, cohort] : cohorts) {
        // The map holds only multipliers 1, 3 and 5, so size 3 means all are present and the at()
        // calls below cannot throw.
        if (cohort.by_multiplier.size() != 3) continue;
        // The newest full cohort wins, and on a tie the greater id, because the map iterates in
        // ascending order. If its rows then fail the checks, no older cohort is tried.
        if (!chosen || cohort.latest >= chosen->latest) {
            chosen = &cohort;
            chosen_id = &id;
        }
    }
    if (!chosen) {
        return serial ? capped(requested, 2, EconomicEvidenceState::SerialGuard,
                               "serial DAG: one worker is sufficient; 5x cannot shorten its critical path")
                      : capped(requested, 3, EconomicEvidenceState::AwaitingBenchmark,
                               "5x locked: waiting for one comparable 1x/3x/5x benchmark cohort");
    }
    EconomicBenchmarkSample const& one = *chosen->by_multiplier.at(1);
    EconomicBenchmarkSample const& three = *chosen->by_multiplier.at(3);
    EconomicBenchmarkSample const& five = *chosen->by_multiplier.at(5);
    auto s1 = summarize(one);
    auto s3 = summarize(three);
    auto s5 = summarize(five);
    // Rows must have done the same work, with equal accepted counts and the same committed diff.
    // That lets raw credits or tokens be compared without dividing by criteria.
    bool const valid = complete_row(one) && complete_row(three) && complete_row(five) &&
                       one.accepted_criteria == three.accepted_criteria &&
                       three.accepted_criteria == five.accepted_criteria &&
                       one.committed_diff_fingerprint == three.committed_diff_fingerprint &&
                       three.committed_diff_fingerprint == five.committed_diff_fingerprint;
    if (!valid || !s1 || !s3 || !s5) {
        std::string const why = (!s1 || !s3 || !s5)
                                    ? "benchmark productivity is undefined"
                                    : "benchmark rows are incomplete, contain unknown usage/duplicates, or produced "
                                      "different committed diffs";
        EconomicGate gate = capped(requested, serial ? 2 : 3, EconomicEvidenceState::InvalidBenchmark,
                                   fmt::format("5x locked: {}", why));
        gate.benchmark_cohort_id = *chosen_id;
        return gate;
    }
    auto const [serial_ratio, serial_basis] = usage_ratio(five, one);
    // Five against one: 120 credits versus 100 give a ratio of 1.2 and an overhead of 20 percent,
    // above the limit of 15.
    double const overhead = (serial_ratio - 1.0) * 100.0;
    EconomicGate gate;
    gate.serial_usage_overhead_percent = overhead;
    gate.serial_usage_within_budget = overhead <= kSerialUsageOverheadLimitPercent;
    gate.one_x = s1;
    gate.three_x = s3;
    gate.five_x = s5;
    gate.benchmark_cohort_id = *chosen_id;
    // The overhead affects only the flag and the wording; a serial shape is held at 2 either way.
    if (serial) {
        gate.evidence_state = EconomicEvidenceState::SerialGuard;
        gate.evidence_max_multiplier = std::min<std::uint32_t>(requested, 2);
        gate.quota_basis = serial_basis;
        gate.reason = overhead <= kSerialUsageOverheadLimitPercent
                          ? fmt::format("serial DAG held at 2x; measured 5x usage overhead is {:.1f}% (limit {}%)",
                                        overhead, kSerialUsageOverheadLimitPercent)
                          : fmt::format(
                                "serial DAG held at 2x; measured 5x usage overhead is {:.1f}% and exceeds the {}% limit",
                                overhead, kSerialUsageOverheadLimitPercent);
        return gate;
    }
    // Rates of 3 per minute at 3x and 4 at 5x give a speedup of 33.3 percent. The divisor is above
    // zero because complete_row demands accepted criteria.
    double const speedup = (s5->criteria_per_minute / s3->criteria_per_minute - 1.0) * 100.0;
    auto const [burn_ratio, burn_basis] = usage_ratio(five, three);
    double const burn = (burn_ratio - 1.0) * 100.0;
    gate.marginal_speedup_percent = speedup;
    gate.marginal_quota_burn_percent = burn;
    gate.quota_basis = burn_basis;
    // 5x must be faster and gain more speed than it costs in extra usage; equality is a rejection.
    // With a speedup of 33.3, a burn of 20 promotes and one of 40 rejects.
    if (s3->criteria_per_minute < s5->criteria_per_minute && std::max(burn, 0.0) < speedup) {
        gate.evidence_state = EconomicEvidenceState::Promoted;
        gate.evidence_max_multiplier = std::min<std::uint32_t>(requested, 5);
        gate.promotion_eligible = true;
        gate.reason = fmt::format("5x promoted: +{:.1f}% accepted criteria/min versus 3x, versus {:+.1f}% {}", speedup,
                                  burn, burn_basis);
    } else {
        gate.evidence_state = EconomicEvidenceState::Rejected;
        gate.evidence_max_multiplier = std::min<std::uint32_t>(requested, 3);
        gate.reason = fmt::format("5x rejected: {:+.1f}% accepted criteria/min versus 3x, versus {:+.1f}% {}", speedup,
                                  burn, burn_basis);
    }
    return gate;
}

// Returns a gate that is not promoted unchanged, so a downgrade is final for the gate passed on.
// Zero elapsed time gives no rate, and the gate is kept.
EconomicGate enforce_live_five_x_retention(EconomicGate gate, std::uint64_t accepted_criteria,
                                           std::uint64_t elapsed_ms) {
    if (gate.evidence_state != EconomicEvidenceState::Promoted || !gate.promotion_eligible || !gate.three_x ||
        elapsed_ms == 0) {
        return gate;
    }
    double live = 0;
    if (accepted_criteria > 0) {
        live = static_cast<double>(accepted_criteria) * kCriteriaPerMinuteScale / static_cast<double>(elapsed_ms);
        // A tie with 3x is not enough. Against a baseline of 3 per minute, 2 criteria in 60000 ms
        // lead to the downgrade, while 4 keep the gate.
        if (live > gate.three_x->criteria_per_minute) return gate;
    } else if (elapsed_ms < gate.three_x->elapsed_ms) {
        // Having nothing accepted is tolerated until the run has lasted as long as the 3x sample:
        // with 120000 ms there, 90000 ms still passes and 120000 ms is downgraded.
        return gate;
    }
    // Taking the minimum keeps a lower cap, such as 1, from being raised to 3.
    gate.evidence_max_multiplier = std::min<std::uint32_t>(gate.evidence_max_multiplier, 3);
    gate.evidence_state = EconomicEvidenceState::Rejected;
    gate.promotion_eligible = false;
    gate.reason = fmt::format(
        "5x downgraded: live acceptance throughput {:.2f}/min does not beat the comparable 3x baseline {:.2f}/min", live,
        gate.three_x->criteria_per_minute);
    return gate;
}

}  // namespace ravel::team
