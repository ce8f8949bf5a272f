/*
 * Asks the Claude CLI for its usage limits through JSON lines and turns the answer into usage
 * window snapshots. One probe completes a handshake, sends the usage request and reads the reply
 * through the record specs below; the other sends nothing and gathers rate limit events until a
 * result line or the end of the stream. Both skip lines that are not JSON or not what they wait
 * for, so other output may come in between. The conversion prefers the list of limits and turns to
 * the named windows only when the list yields nothing.
 */
#include "usage/claude_usage_probe.h"

#include <spdlog/spdlog.h>

#include "agents/claude_code/stream_reader.h"
#include "agents/claude_code/usage_windows.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel::json {

using namespace ravel::usage;

// In these specs the string beside a member pointer is the JSON key, so it must stay as it is even
// when the C++ member is renamed.
template <>
struct RecordSpec<GetUsageNamedWindow> {
    static constexpr std::string_view name = "GetUsageNamedWindow";
    static constexpr FieldSpec fields[] = {
        optional<&GetUsageNamedWindow::utilization>("utilization"),
        optional<&GetUsageNamedWindow::resets_at>("resets_at"),
    };
};
template <>
struct RecordSpec<GetUsageScopeModel> {
    static constexpr std::string_view name = "GetUsageScopeModel";
    static constexpr FieldSpec fields[] = {optional<&GetUsageScopeModel::display_name>("display_name")};
};
template <>
struct RecordSpec<GetUsageLimitScope> {
    static constexpr std::string_view name = "GetUsageLimitScope";
    static constexpr FieldSpec fields[] = {optional<&GetUsageLimitScope::model>("model")};
};
template <>
struct RecordSpec<GetUsageLimit> {
    static constexpr std::string_view name = "GetUsageLimit";
    static constexpr FieldSpec fields[] = {
        optional<&GetUsageLimit::kind>("kind"),          optional<&GetUsageLimit::percent>("percent"),
        optional<&GetUsageLimit::severity>("severity"),  optional<&GetUsageLimit::resets_at>("resets_at"),
        optional<&GetUsageLimit::scope>("scope"),
    };
};
template <>
struct RecordSpec<GetUsageRateLimits> {
    static constexpr std::string_view name = "GetUsageRateLimits";
    static constexpr FieldSpec fields[] = {
        optional<&GetUsageRateLimits::limits>("limits"),
        optional<&GetUsageRateLimits::five_hour>("five_hour"),
        optional<&GetUsageRateLimits::seven_day>("seven_day"),
    };
};

}  // namespace ravel::json

namespace ravel::usage {

namespace {

// The member of an object, or null.
Json const& member(Json const& v, std::string_view key) {
    // Static so that the returned reference outlives the call. Lookups can therefore be nested: a
    // missing outer member gives null, and looking into null gives null again. A found member
    // refers into v, which must outlive its use.
    static Json const null_value;
    if (!v.is_object()) return null_value;
    auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

std::optional<std::string> text_member(Json const& v, std::string_view key) {
    Json const& m = member(v, key);
    if (!m.is_string()) return std::nullopt;
    return m.get<std::string>();
}

// Reads lines until one is a JSON value accepted by wanted; every other line is skipped.
template <class Pred>
std::expected<Json, std::string> await_line(ProbeIo& io, Pred wanted, std::string_view closed_text) {
    // Has no time limit of its own: only an accepted line, or Closed or Failed from the io, ends
    // the wait.
    for (;;) {
        ProbeLine line = io.read_line();
        if (line.kind == ProbeLine::Kind::Closed) return std::unexpected(std::string(closed_text));
        if (line.kind == ProbeLine::Kind::Failed)
            return std::unexpected("Failed reading usage probe output: " + line.text);
        auto value = parse_json(line.text);
        if (value && wanted(*value)) return std::move(*value);
    }
}

// The id must match as well as the type, so a late answer to one request is not taken for the
// other's. A missing member is an empty optional, which equals no text.
bool control_response_to(Json const& v, std::string_view request_id) {
    return text_member(v, "type") == "control_response" &&
           text_member(member(v, "response"), "request_id") == request_id;
}

UsageWindowSnapshot base_snapshot(std::int64_t now) {
    UsageWindowSnapshot s;
    s.agent_id = "claude_code";
    s.updated_at = now;
    return s;
}

void set_percent(UsageWindowSnapshot& s, std::optional<double> used) {
    if (!used) return;
    s.used_percent = clamp_percent(*used);
    // Taken from the clamped value so that the two add up to 100: 37.5 used leaves 62.5. Without a
    // percentage both stay unset.
    s.remaining_percent = 100.0 - *s.used_percent;
}

}  // namespace

std::optional<double> rfc3339_seconds(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) return std::nullopt;
    // Keeps the milliseconds as a fraction: 1,700,000,000,250 ms becomes 1700000000.25 s.
    return static_cast<double>(unix_millis(*t)) / 1000.0;
}

std::expected<GetUsageProbe, std::string> run_get_usage_probe(ProbeIo& io) {
    // A write that fails is not reported: the closed stream or the time limit ends the exchange.
    io.write(R"({"type":"control_request","request_id":"zq_usage_init","request":{"subtype":"initialize"}})"
             "\n");
    // The usage request is written only after this answer. Any response with the handshake's id
    // counts, whatever its subtype.
    auto init = await_line(
        io, [](Json const& v) { return control_response_to(v, "zq_usage_init"); },
        "Claude CLI closed its stream during the usage handshake");
    if (!init) return std::unexpected(init.error());
    io.write(R"({"type":"control_request","request_id":"zq_usage_get","request":{"subtype":"get_usage"}})"
             "\n");
    auto answer = await_line(
        io,
        [](Json const& v) {
            // A response with the right id but another subtype is skipped, and the wait goes on.
            auto subtype = text_member(member(v, "response"), "subtype");
            return control_response_to(v, "zq_usage_get") && (subtype == "success" || subtype == "error");
        },
        "Claude CLI closed its stream before answering the usage request");
    if (!answer) return std::unexpected(answer.error());
    // Refers into answer, which has to stay alive until the limits have been read out of it.
    Json const& response = member(*answer, "response");
    if (text_member(response, "subtype") == "error") {
        std::string error = text_member(response, "error").value_or("");
        // A CLI that does not know the request gets a result of its own instead of an error, so
        // the caller can tell it from a failed probe.
        if (error.find("Unsupported control request subtype") != std::string::npos) return GetUsageUnsupported{};
        return std::unexpected("get_usage failed: " + error);
    }
    // The payload sits in a second "response" inside the outer one. Missing or null limits are a
    // valid, empty answer, not a failure.
    Json const& limits = member(member(response, "response"), "rate_limits");
    if (limits.is_null()) return GetUsageRateLimits{};
    auto read = json::Reader<GetUsageRateLimits>::read(limits);
    if (!read) return std::unexpected("Unrecognized get_usage payload: " + read.error());
    return std::move(*read);
}

// The end of the stream is a normal end here and returns what was gathered, possibly nothing; a
// read failure discards it.
std::expected<std::vector<agents::claude_code::RateLimitInfo>, std::string> run_usage_probe(ProbeIo& io) {
    std::vector<agents::claude_code::RateLimitInfo> infos;
    for (;;) {
        ProbeLine line = io.read_line();
        if (line.kind == ProbeLine::Kind::Closed) return infos;
        if (line.kind == ProbeLine::Kind::Failed)
            return std::unexpected("Failed reading usage probe output: " + line.text);
        auto value = parse_json(line.text);
        if (!value) continue;
        auto type = text_member(*value, "type");
        if (type == "result") return infos;
        if (type != "rate_limit_event") continue;
        Json const& info = member(*value, "rate_limit_info");
        if (!info.is_object()) continue;
        // An event that cannot be read is dropped, and the others still count.
        if (auto read = agents::claude_code::read_rate_limit_info(info)) infos.push_back(std::move(*read));
    }
}

std::vector<UsageWindowSnapshot> snapshots_from_get_usage(GetUsageRateLimits const& limits, std::int64_t now) {
    std::vector<UsageWindowSnapshot> out;
    bool scoped_seen = false;
    for (auto const& limit : limits.limits) {
        // The window type is derived from the kind, so a limit without one cannot be placed.
        if (!limit.kind) continue;
        UsageWindowSnapshot s = base_snapshot(now);
        std::string const& kind = *limit.kind;
        if (kind == "session") {
            s.window_type = "five_hour";
            // Five hours of 60 minutes; the weekly windows use 7 × 24 × 60 = 10080.
            s.window_duration_mins = 300;
        } else if (kind == "weekly_all") {
            s.window_type = "seven_day";
            s.window_duration_mins = 10080;
        } else if (kind == "weekly_scoped") {
            // Every scoped limit would get the same window type, so a second one would be
            // indistinguishable by type; the first in the list wins.
            if (scoped_seen) {
                spdlog::warn("[usage-sync] multiple weekly_scoped limits reported; keeping the first");
                continue;
            }
            scoped_seen = true;
            s.window_type = "seven_day_overage_included";
            s.window_duration_mins = 10080;
            if (limit.scope && limit.scope->model) s.window_label = limit.scope->model->display_name;
        } else {
            // An unfamiliar kind is still reported, under its normalized name and with no duration
            // set here.
            s.window_type = agents::claude_code::normalize_usage_window_type(kind);
        }
        set_percent(s, limit.percent);
        if (limit.resets_at) s.resets_at = rfc3339_seconds(*limit.resets_at);
        // Any severity other than "normal" warns; a missing one does not.
        s.warning = limit.severity && *limit.severity != "normal";
        out.push_back(std::move(s));
    }
    // Using both sources would list the same window twice, for example "five_hour" from a
    // "session" limit and again from the named window. A list whose entries all lack a kind still
    // falls through.
    if (!out.empty()) return out;
    // Appends to out by reference and skips an absent window. A named window carries no severity,
    // so its warning keeps the default.
    auto named = [&](std::optional<GetUsageNamedWindow> const& w, char const* type, std::uint64_t minutes) {
        if (!w) return;
        UsageWindowSnapshot s = base_snapshot(now);
        s.window_type = type;
        s.window_duration_mins = minutes;
        set_percent(s, w->utilization);
        if (w->resets_at) s.resets_at = rfc3339_seconds(*w->resets_at);
        out.push_back(std::move(s));
    };
    named(limits.five_hour, "five_hour", 300);
    named(limits.seven_day, "seven_day", 10080);
    return out;
}

}  // namespace ravel::usage
