/*
 * Derives the views of a journal that the prompt, the snapshot and the changelog entry use. Stored
 * JSON is parsed leniently: configuration, payloads or diff stats that cannot be read give a null
 * value, an empty text or untouched fields, and never an error. Events are taken in the order
 * given, so the caller must pass them oldest first.
 */
#include "run_modes/voz_timeline.h"

#include <array>
#include <utility>

namespace ravel::run_modes {

namespace {

// A member's value as a non-negative integer written without fraction or
// exponent, cut to its low 32 bits; 0 otherwise.
std::uint32_t line_count(Json const& stats, char const* key) {
    auto it = stats.find(key);
    if (it == stats.end()) return 0;
    // Comes before the signed test, which also accepts unsigned numbers and would read one above
    // the signed range as negative. The cast wraps: 4294967297 gives 1.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return 0;
}

// Pairs the output key with the event kind it counts; a position here is also the index into the
// counters. Kinds not listed, such as "verdict" and "decision", are not counted. Renaming a key
// breaks the lookups by name in the changelog entry.
constexpr std::array<std::pair<char const*, char const*>, 8> kCountedKinds{{
    {"turns", "turn"},
    {"agreements", "agreement"},
    {"disagreements", "disagreement"},
    {"concerns", "concern"},
    {"repairs", "repair"},
    {"dialogueExchanges", "dialogue"},
    {"driftIncidents", "drift"},
    {"escalations", "escalation"},
}};

}  // namespace

Json parse_run_config(std::string_view config_json) {
    auto parsed = parse_json(config_json);
    // Callers test is_object before looking up keys, so null acts as a configuration with nothing
    // set.
    return parsed ? std::move(*parsed) : Json();
}

std::string agent_label(Json const& config, std::string_view role) {
    Json member;
    if (config.is_object()) {
        auto it = config.find(std::string(role));
        if (it != config.end()) member = *it;
    }
    std::string agent = "unknown";
    std::string model;
    if (member.is_object()) {
        if (auto a = member.find("agentId"); a != member.end() && a->is_string()) agent = a->get<std::string>();
        if (auto m = member.find("model"); m != member.end() && m->is_string()) model = m->get<std::string>();
    }
    // Agent "a" with model "b" gives "a/b", and without a model just "a". A model with no agentId
    // gives "unknown/b".
    return model.empty() ? agent : agent + "/" + model;
}

std::string payload_summary(std::string_view payload_json) {
    auto parsed = parse_json(payload_json);
    if (!parsed || !parsed->is_object()) return {};
    auto it = parsed->find("summary");
    if (it == parsed->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string build_timeline(std::vector<VozEventRow> const& events) {
    // Keeps the newest 80 events: with 100, first is 20 and entries 20 to 99 are written.
    std::size_t const first = events.size() > 80 ? events.size() - 80 : 0;
    std::string out;
    for (std::size_t i = first; i < events.size(); ++i) {
        auto const& e = events[i];
        if (i > first) out += '\n';
        out += e.kind;
        out += '/';
        out += e.actor;
        // An event without a readable summary still gets its "kind/actor" line.
        if (auto summary = payload_summary(e.payload_json); !summary.empty()) {
            out += ": ";
            out += summary;
        }
    }
    return out;
}

std::vector<SeriesPoint> compute_series(std::vector<VozEventRow> const& events) {
    std::vector<SeriesPoint> series;
    std::uint32_t turn = 0;
    for (auto const& e : events) {
        if (e.kind != "turn") continue;
        SeriesPoint point;
        // Numbers the turn events alone, from 1: a turn, a verdict and a turn give points 1 and 2.
        point.turn = ++turn;
        point.ts = e.ts;
        // Missing or unreadable stats leave the line counts as initialised, but the point is still
        // added, so turn numbers have no gaps.
        if (e.diff_stats_json) {
            if (auto stats = parse_json(*e.diff_stats_json); stats && stats->is_object()) {
                point.added = line_count(*stats, "added");
                point.removed = line_count(*stats, "removed");
            }
        }
        series.push_back(std::move(point));
    }
    return series;
}

Json compute_aggregates(std::vector<VozEventRow> const& events) {
    std::array<std::uint64_t, kCountedKinds.size()> counts{};
    for (auto const& e : events)
        for (std::size_t i = 0; i < kCountedKinds.size(); ++i)
            if (e.kind == kCountedKinds[i].second) ++counts[i];
    Json out = Json::object();
    // Writes zero counts too, so the object has the same keys for an empty journal.
    for (std::size_t i = 0; i < kCountedKinds.size(); ++i) out[kCountedKinds[i].first] = counts[i];
    return out;
}

}  // namespace ravel::run_modes
