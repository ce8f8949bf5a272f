/*
 * Turns whatever text a model replied into a bounded report, without ever returning an error. The
 * reply is narrowed to its likely JSON span, parsed and read into the record; if a step fails, a
 * fallback report carries the reply as its narrative. Both paths end in sanitize, which applies
 * the text limits, category lists, score caps and list limits, so later code need not check them
 * again.
 */
#include "run_modes/voz_report.h"

#include <algorithm>

#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"
#include "json/read.h"

namespace ravel::run_modes {

namespace {

// The JSON text inside a reply: a leading code fence and its info line go,
// then the span from the first "{" to the last "}".
std::string_view report_candidate(std::string_view reply) {
    std::string_view text = trim(reply);
    if (text.starts_with("```")) {
        text.remove_prefix(3);
        auto nl = text.find('\n');
        // Drops the rest of the fence line, such as "json". A fence with no newline leaves
        // nothing, and the reply ends up as unreadable.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        text = trim_end(text);
        while (text.ends_with("```")) text.remove_suffix(3);
        text = trim(text);
    }
    auto open = text.find('{');
    auto close = text.rfind('}');
    // Prose around the object is cut away: 'Result: {"a":1} done' gives '{"a":1}'. Without an
    // ordered pair of braces the text goes on unchanged and is left to the parser.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return text.substr(open, close - open + 1);
    return text;
}

// Keeps the first six items whose key text is not empty, in their order. Blank items do not use up
// a place: with two blanks among eight items, the other six all stay.
template <class T, class Clean, class Key>
void keep_six(std::vector<T>& items, Clean clean, Key key) {
    std::vector<T> kept;
    for (auto& item : items) {
        // Cleaning comes before the key test because it trims: an item of spaces only becomes
        // empty and is dropped.
        clean(item);
        if (key(item).empty()) continue;
        kept.push_back(std::move(item));
        if (kept.size() == 6) break;
    }
    items = std::move(kept);
}

void sanitize_texts(std::vector<std::string>& items) {
    keep_six(items, [](std::string& s) { s = clamp_str(s, 600); }, [](std::string const& s) -> std::string const& {
        return s;
    });
}

void sanitize(VozAnalystReport& r) {
    auto c600 = [](std::string& s) { s = clamp_str(s, 600); };
    r.schema_version = 1;
    r.headline = clamp_str(r.headline, 100);
    c600(r.narrative);
    // Scores are unsigned, so only the upper bound needs enforcing: 250 becomes 100.
    r.confidence = std::min<std::uint32_t>(r.confidence, 100);

    auto& phase = r.phase_assessment;
    c600(phase.current_focus);
    // "unknown" is not in the list but still comes out as itself, through the fallback.
    phase.momentum = coerce_enum(phase.momentum, {"accelerating", "steady", "stalling", "blocked"}, "unknown");
    c600(phase.momentum_rationale);

    auto& health = r.collaboration_health;
    health.score = std::min<std::uint32_t>(health.score, 100);
    health.trend = coerce_enum(health.trend, {"improving", "stable", "declining"}, "unknown");
    c600(health.summary);
    sanitize_texts(health.friction_points);

    auto& quality = r.quality_assessment;
    quality.score = std::min<std::uint32_t>(quality.score, 100);
    quality.trajectory = coerce_enum(quality.trajectory, {"improving", "flat", "regressing"}, "unknown");
    sanitize_texts(quality.strengths);
    keep_six(
        quality.risks,
        [&](Risk& risk) {
            // The prompt allows no "unknown" for severity, priority or audience, so each falls
            // back to one of its listed values.
            risk.severity = coerce_enum(risk.severity, {"high", "medium", "low"}, "low");
            c600(risk.description);
            c600(risk.evidence);
        },
        [](Risk const& risk) -> std::string const& { return risk.description; });

    auto& repair = r.repair_analysis;
    c600(repair.summary);
    sanitize_texts(repair.root_cause_patterns);
    repair.mentor_effectiveness = coerce_enum(repair.mentor_effectiveness, {"high", "moderate", "low"}, "unknown");
    c600(repair.mentor_effectiveness_rationale);

    auto& improvement = r.improvement_analysis;
    c600(improvement.summary);
    sanitize_texts(improvement.delivered);
    sanitize_texts(improvement.prevented_issues);

    keep_six(
        r.decisions,
        [&](DecisionItem& d) {
            c600(d.title);
            d.outcome = coerce_enum(d.outcome, {"primary", "mentor", "converged", "pending"}, "unknown");
            c600(d.summary);
        },
        [](DecisionItem const& d) -> std::string const& { return d.title; });
    keep_six(
        r.recommendations,
        [&](Recommendation& rec) {
            rec.priority = coerce_enum(rec.priority, {"high", "medium", "low"}, "medium");
            c600(rec.action);
            rec.audience = coerce_enum(rec.audience, {"primary", "mentor", "user"}, "user");
        },
        [](Recommendation const& rec) -> std::string const& { return rec.action; });
    sanitize_texts(r.watch_items);
}

}  // namespace

std::string clamp_str(std::string_view value, std::size_t max) {
    std::string_view trimmed = trim(value);
    // The limit counts characters, not bytes, and the ellipsis comes on top of it, so a cut text
    // has max + 1 characters.
    if (utf8_char_count(trimmed) <= max) return std::string(trimmed);
    std::string out(utf8_char_prefix(trimmed, max));
    out += "\u2026";
    return out;
}

std::string coerce_enum(std::string_view value, std::vector<std::string_view> const& allowed,
                        std::string_view fallback) {
    // Trimming and lower-casing first lets " Steady " match "steady"; allowed values must
    // therefore be given in lower case.
    std::string lowered = unicode_full_lower(trim(value));
    for (auto a : allowed)
        if (lowered == a) return lowered;
    return std::string(fallback);
}

VozAnalystReport parse_and_sanitize(std::string_view reply) {
    VozAnalystReport report;
    bool readable = false;
    // An object with a repeated key is refused as unreadable, so no choice is made between its
    // values.
    if (auto parsed = parse_json(report_candidate(reply), DuplicateKeys::Reject)) {
        if (auto read = json::read<VozAnalystReport>(*parsed)) {
            report = std::move(*read);
            readable = true;
        }
    }
    if (!readable) {
        report.headline = std::string(kUnparsedReportHeadline);
        report.narrative = clamp_str(reply, 600);
        report.phase_assessment.momentum = "unknown";
    }
    // Runs on the fallback report too, turning its empty categories into "unknown" and setting the
    // schema version. The narrative survives a second clamp unchanged: 600 characters plus the
    // ellipsis make 601, which is cut back to the same 600 and ellipsis.
    sanitize(report);
    return report;
}

}  // namespace ravel::run_modes
