/*
 * Turns the JSON and text of a run request or stored run into checked values, and builds the
 * errors for what is refused. The checks hand back a Result whose failure comes from invalid_input
 * or database_error, so callers pass an error on instead of catching it. Node ids, scope paths and
 * request hashes are brought to one form before they are compared or returned. The write scope
 * reader leans on the path normaliser, and the listing filter on the project key. No state is kept
 * between calls, but the project key depends on the file system at that moment.
 */
#include "orchestration/values.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_json.h"
#include "orchestration/records.h"
#include "storage/sqlite.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

namespace {


bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_event_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two absent values match, but an absent value and a present empty string do not.
bool same_optional_text(std::optional<std::string> const& a, std::optional<std::string> const& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

AppError invalid_input(std::string_view message) {
    return AppError::database(fmt::format("Invalid orchestration request: {}", message));
}

AppError database_error(std::string_view context, std::string_view cause) {
    return AppError::database(fmt::format("{}: {}", context, cause));
}

AppError database_error(std::string_view context, sqlite::Error const& cause) {
    return database_error(context, cause.message);
}

AppError database_error(std::string_view context, JsonParseError const& cause) {
    return database_error(context, cause.message);
}

std::int64_t now_millis() { return unix_millis(); }

// An exception thrown while the value is written becomes an invalid_input error here, so it does
// not escape to the caller.
Result<std::string> json_string(Json const& value, std::string_view label) {
    try {
        return dump_json(value);
    } catch (std::exception const& e) {
        return std::unexpected(invalid_input(fmt::format("{} is not valid JSON: {}", label, e.what())));
    }
}

Json empty_object() { return Json::object(); }

// Only the check trims; the caller's value keeps its surrounding white space.
Result<void> non_empty(std::string_view value, std::string_view label) {
    if (trim(value).empty()) return std::unexpected(invalid_input(fmt::format("{} must not be empty", label)));
    return {};
}

// Stops at the first bad node, so a failure yields no partial list. Ids are trimmed before the
// duplicate check, so "a" and " a " in one plan collide.
Result<std::vector<PlanNodeSeed>> plan_nodes(Json const& plan) {
    Json const* nodes = json_member(plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("plan.nodes must be an array"));
    if (nodes->empty()) return std::unexpected(invalid_input("plan.nodes must contain at least one node"));
    std::vector<PlanNodeSeed> out;
    out.reserve(nodes->size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        Json const& node = (*nodes)[i];
        Json const* id = json_member(node, "id");
        std::string_view trimmed = id && id->is_string() ? trim(id->get_ref<std::string const&>()) : "";
        if (trimmed.empty()) return std::unexpected(invalid_input(fmt::format("plan.nodes[{}].id is required", i)));
        std::string node_id(trimmed);
        if (!seen.insert(node_id).second)
            return std::unexpected(invalid_input(fmt::format("duplicate node id: {}", node_id)));
        Json const* executor = json_member(node, "executor");
        Json const* input = json_member(node, "input");
        // The "inputs" spelling is read only when "input" is absent; if a node has both, "input"
        // wins.
        if (!input) input = json_member(node, "inputs");
        out.push_back(PlanNodeSeed{std::move(node_id), executor ? *executor : empty_object(),
                                   input ? *input : empty_object()});
    }
    return out;
}

// A plan without schemaVersion counts as version 1. Any value other than 1 or 2, such as 3, is an
// error rather than false, so an unknown plan is not run under version-1 rules.
Result<bool> orchestration_run_is_v2(OrchestrationRun const& run) {
    Json const* version = json_member(run.plan, "schemaVersion");
    if (!version) return false;
    if (auto v = json_non_negative_integer(*version)) {
        if (*v == 1) return false;
        if (*v == 2) return true;
    }
    return std::unexpected(
        invalid_input(fmt::format("unsupported frozen orchestration schemaVersion {}", dump_json(*version))));
}

// A boolean false in the durable policy overrides true in the plan. A durable value that is not a
// boolean is passed over, and the plan's flag is then consulted.
bool orchestration_policy_enabled(OrchestrationRun const& run, std::string_view name) {
    if (Json const* flag = json_member(run.policy, name); flag && flag->is_boolean()) return flag->get<bool>();
    if (Json const* policy = json_member(run.plan, "policy"))
        if (Json const* flag = json_member(*policy, name); flag && flag->is_boolean()) return flag->get<bool>();
    return false;
}

Result<std::optional<std::int64_t>> v2_budget_i64(Json const* value, std::string_view name) {
    if (!value) return std::optional<std::int64_t>();
    auto v = json_non_negative_integer(*value);
    // A value that is no non-negative integer gets the same message as one that is too large. The
    // bound is tested before the cast to a signed type below.
    if (!v || *v > kMaxDurableInteger)
        return std::unexpected(invalid_input(fmt::format("V2 budget.{} exceeds the durable integer range", name)));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*v));
}

Result<double> v2_budget_limit(OrchestrationRun const& run, std::string_view name) {
    Json const* frozen = json_member(run.plan, "budget");
    // The whole budget objects are compared, not just the named limit, so a difference in any
    // other key also fails this read.
    if (!frozen || !json_equal(*frozen, run.budget))
        return std::unexpected(invalid_input("frozen V2 plan budget differs from the durable run budget"));
    Json const* limit = json_member(run.budget, name);
    if (limit && limit->is_number()) {
        double d = limit->get<double>();
        // Negative zero passes the range test, since -0.0 >= 0.0 holds, and is returned as plain
        // 0.0.
        if (std::isfinite(d) && d >= 0.0) return d == 0.0 ? 0.0 : d;
    }
    return std::unexpected(invalid_input(fmt::format("V2 run has no valid budget.{} limit", name)));
}

Result<std::optional<std::int64_t>> optional_non_negative_i64(Json const& object,
                                                                std::pair<std::string_view, std::string_view> keys,
                                                                std::string_view subject, std::string_view label) {
    Json const* value = json_member(object, keys.first);
    // The second key is only a fallback: when the first is present but malformed, the call fails
    // without trying the second.
    if (!value) value = json_member(object, keys.second);
    if (!value) return std::optional<std::int64_t>();
    constexpr std::string_view context = "Validate V2 terminal usage failed";
    auto v = json_non_negative_integer(*value);
    if (!v)
        return std::unexpected(
            database_error(context, fmt::format("{} for {} is not a non-negative integer", label, subject)));
    if (*v > kMaxDurableInteger)
        return std::unexpected(database_error(context, fmt::format("{} for {} exceeds durable range", label, subject)));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*v));
}

// The two non-error results must not be confused: no value means the scope is unknown or
// unlimited, while an empty set means nothing is written. A missing or non-"write" access gives
// the empty set, and so does a writer with an empty writeScope array.
Result<std::optional<std::set<std::string>>> v2_write_scope(Json const& node) {
    using Scope = std::optional<std::set<std::string>>;
    Json const* workspace = json_member(node, "workspace");
    if (!workspace || !workspace->is_object()) return Scope();
    Json const* access = json_member(*workspace, "access");
    if (!access || !access->is_string() || access->get_ref<std::string const&>() != "write")
        return Scope(std::set<std::string>());
    Json const* scope = json_member(*workspace, "writeScope");
    if (!scope || scope->is_null()) return Scope();
    if (!scope->is_array())
        return std::unexpected(invalid_input("V2 workspace.writeScope must be an array or null"));
    std::set<std::string> paths;
    for (auto const& entry : *scope) {
        // An entry that is not a string leaves path empty and is refused like a malformed path.
        // One bad entry fails the whole scope; entries that normalise alike, such as "src/a" and
        // "./src//a", become one.
        std::optional<std::string> path;
        if (entry.is_string()) path = v2_normalize_scope_path(entry.get_ref<std::string const&>());
        if (!path) return std::unexpected(invalid_input("V2 workspace.writeScope contains an invalid path"));
        paths.insert(std::move(*path));
    }
    return Scope(std::move(paths));
}

// Works on the text alone and does not look at the disk. For example "./src\\core" splits into
// ".", "src", "" and "core"; the first and third are dropped, giving "src/core". A path such as
// "." leaves no component and is refused.
std::optional<std::string> v2_normalize_scope_path(std::string_view path) {
    std::string_view p = trim(path);
    if (p.empty() || p.find('\0') != std::string_view::npos) return std::nullopt;
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    if (is_separator(p.front()) || is_separator(p.back())) return std::nullopt;
    if (p.find_first_of("*?[]{}") != std::string_view::npos) return std::nullopt;
    if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_separator(p[2])) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = start;
        while (end < p.size() && !is_separator(p[end])) ++end;
        std::string_view component = p.substr(start, end - start);
        // Parent steps are refused rather than resolved, so "a/../b" gives no value even though it
        // would stay inside.
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") {
            if (!out.empty()) out += '/';
            out += component;
        }
        // Steps over the separator. After the last component start is p.size() + 1, which ends the
        // loop before substr could be called out of range.
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The run id and the hash must come together or not at all; a blank one counts as absent.
Result<std::optional<std::string>> start_request_hash(StartOrchestrationRunInput const& input) {
    bool has_run_id = input.id && !trim(*input.id).empty();
    std::string_view hash = input.request_hash ? trim(*input.request_hash) : std::string_view();
    if (has_run_id && !hash.empty()) {
        bool well_formed = hash.size() == 64;
        for (char c : hash) well_formed = well_formed && is_hex_digit(c);
        if (!well_formed) return std::unexpected(invalid_input("requestHash must be a 64-character SHA-256 hex digest"));
        // Lower case makes digests that differ only in letter case equal as text.
        return std::optional<std::string>(to_lower_ascii(hash));
    }
    if (has_run_id) return std::unexpected(invalid_input("requestHash is required with a client-generated run id"));
    if (!hash.empty())
        return std::unexpected(invalid_input("requestHash requires a non-empty client-generated run id"));
    return std::optional<std::string>();
}

bool start_payload_matches(OrchestrationRun const& run, StartOrchestrationRunInput const& input,
                           std::string_view project_path) {
    // Only the objective is trimmed before comparing, so a specification that differs by one
    // trailing space is a mismatch. The request hash plays no part here.
    return same_optional_text(run.definition_id, input.definition_id) && run.project_path == project_path &&
           run.objective == trim(input.objective) && run.specification == input.specification &&
           json_equal(run.plan, input.plan) && json_equal(run.policy, input.policy) &&
           json_equal(run.budget, input.budget) && same_optional_text(run.base_sha, input.base_sha);
}

Result<std::string> orchestration_project_key(std::string_view project_path) {
    std::string path(trim(project_path));
    auto unresolved = [](std::string const& cause) {
        return invalid_input(fmt::format("projectPath must resolve to an existing directory: {}", cause));
    };
    // c_str() would end at an embedded NUL and stat would then test a shorter path, so such a path
    // is refused first.
    if (path.find('\0') != std::string::npos) return std::unexpected(unresolved(os_error_text(EINVAL)));
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted. An empty path fails here
    // too.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(unresolved(os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid_input("projectPath must resolve to a directory"));
    auto key = storage::canonical_workspace_key(path);
    if (!key) return std::unexpected(unresolved(os_error_text(key.error())));
    return std::move(*key);
}

// The reason for a failed key is dropped: for a directory that has since been removed, both halves
// are the trimmed path, so a listing can still be asked for.
std::pair<std::string, std::string> orchestration_project_filter(std::string_view project_path) {
    std::string path(trim(project_path));
    auto key = orchestration_project_key(path);
    return {key ? std::move(*key) : path, path};
}

// Checks each dot-separated segment after the prefix. "custom.build.done" passes, while "custom."
// and "custom.a..b" fail on an empty segment.
Result<void> validate_custom_event_type(std::string_view event_type) {
    constexpr std::string_view prefix = "custom.";
    if (!event_type.starts_with(prefix))
        return std::unexpected(
            invalid_input("eventType must use the custom.* namespace; control-plane event names are reserved"));
    std::string_view rest = event_type.substr(prefix.size());
    std::size_t start = 0;
    while (true) {
        std::size_t dot = rest.find('.', start);
        std::string_view segment = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        bool ok = !segment.empty();
        for (char c : segment) ok = ok && is_event_segment_char(c);
        if (!ok)
            return std::unexpected(invalid_input(
                "eventType must contain non-empty custom.* segments using only ASCII letters, digits, _ or -"));
        if (dot == std::string_view::npos) break;
        // After a trailing dot start equals rest.size(), so the next round sees an empty segment
        // and refuses the name.
        start = dot + 1;
    }
    return {};
}

}  // namespace ravel::orchestration
