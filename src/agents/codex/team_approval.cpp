/*
 * Answers approval requests of Team workers without asking anyone, and gives the rest of the Codex
 * session code the Team checks it needs. A request first passes a tool-name filter and a worker
 * test; after that it either leaves with no resolution, is denied on its form, or, for a
 * well-formed file change, goes to the registered CodexTeamLink for the real decision. The readers
 * of the tool input return an error text instead of guessing, and the resolver turns such an error
 * into a denial. No state is kept here: the link and the application state are looked up in the
 * shell on each use.
 */
#include "agents/codex/team_approval.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/json_members.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "shell/command_registry.h"
#include "storage/team_store.h"

namespace ravel::agents::codex {

namespace {

// Builds a refusal from a worker's decision. Only the run id of base survives: its reason is
// replaced and its last field is set to false, so whatever base said, the result is a denial for
// the same run.
StrictTeamApprovalResolution denial(TeamFileApproval const& base, std::string reason, std::vector<std::string> paths,
                                    std::string classification_reason, std::string classification) {
    return StrictTeamApprovalResolution{TeamFileApproval{base.run_id, std::move(reason), false}, std::move(paths),
                                        std::move(classification_reason), std::move(classification)};
}

}  // namespace

// None means "not a Team worker" to the callers, and a missing application state or link gives
// that same answer. The link is not asked at all until the application state is registered.
std::optional<TeamFileApproval> strict_team_file_approval(AppHandle const& app, std::string const& session_id,
                                                          std::vector<std::string> const& paths) {
    if (!app.shell.state<AppState>()) return std::nullopt;
    auto link = app.shell.state<CodexTeamLink>();
    if (!link) return std::nullopt;
    return link->strict_team_file_approval(session_id, paths);
}

// None leaves the request to the caller's ordinary handling; any returned value is final. The
// checks run from the cheapest outwards, and the link's ownership rule is reached only by an
// "Edit" with readable paths and no grant root.
std::optional<StrictTeamApprovalResolution> resolve_strict_team_approval(AppHandle const& app,
                                                                         std::string const& session_id,
                                                                         ApprovalRequest const& request) {
    std::string const& tool = request.tool_name;
    if (tool != "PermissionRequest" && tool != "Edit" && tool != "Bash") return std::nullopt;
    // The empty path list makes this the worker test. The decision it returns is a denial by the
    // link's contract, and it is used below only as the base that carries the run id.
    auto worker = strict_team_file_approval(app, session_id, {});
    if (!worker) return std::nullopt;
    if (tool == "PermissionRequest") {
        std::string const why = "additional permission capabilities are forbidden for Team workers";
        return denial(*worker, fmt::format("Team permission request denied: {}", why), {}, why, "permission_request");
    }
    if (tool == "Edit") {
        // Paths are read before the grant root, so an input with both faults reports the path
        // fault. That denial carries no paths, while the grant denials below can already list the
        // ones that were read.
        auto paths = approval_write_paths(request);
        if (!paths)
            return denial(*worker, fmt::format("Team file change denied (malformed): {}", paths.error()), {},
                          paths.error(), "malformed_file_change");
        auto grant = approval_grant_root(request);
        if (!grant)
            return denial(*worker, fmt::format("Team file change denied (malformed): {}", grant.error()), *paths,
                          grant.error(), "malformed_file_change");
        // A grant root would outlast this one change, so it is refused even when the paths
        // themselves would be allowed.
        if (*grant) {
            std::string const why = "persistent grantRoot capabilities are forbidden for Team workers";
            return denial(*worker, fmt::format("Team file change denied: {}", why), *paths, why, "persistent_grant");
        }
        // Second call to the link, now with the real paths. An empty list is passed on as it is:
        // the link denies it, and the text below then says that no usable path was supplied.
        auto decision = strict_team_file_approval(app, session_id, *paths);
        // The link can stop knowing the worker between the two calls; the request then counts as
        // one from outside a Team.
        if (!decision) return std::nullopt;
        std::string why = paths->empty() ? std::string("Codex supplied no usable file-change path")
                                         : fmt::format("Codex supplied {} file-change path(s)", paths->size());
        return StrictTeamApprovalResolution{*decision, *paths, std::move(why), "file_change"};
    }
    ShellWriteAssessment assessment = approval_shell_write_assessment(request).value_or(
        ShellWriteAssessment{{}, "Bash approval could not be classified", "malformed"});
    return denial(*worker,
                  fmt::format("Team shell command denied ({}): {}", assessment.classification, assessment.reason),
                  assessment.paths, assessment.reason, assessment.classification);
}

// The link's own reason goes under "reason", the resolver's under "classificationReason". The run
// id and the allow flag are left out, so a reader cannot tell from the payload alone whether the
// request was allowed.
std::string strict_team_approval_payload(std::string const& tool_name, StrictTeamApprovalResolution const& resolution) {
    Json payload = Json::object();
    payload["toolName"] = tool_name;
    payload["paths"] = resolution.paths;
    payload["classification"] = resolution.classification;
    payload["classificationReason"] = resolution.classification_reason;
    payload["reason"] = resolution.decision.reason;
    return dump_json(payload);
}

// Merges three optional sources: "verifiedPaths", "path" and the keys and move destinations of
// "fileChanges". A null member counts as absent, but one bad entry fails the whole call, so a
// partial list never reaches the ownership rule. An "Edit" naming nothing gives an empty list, not
// an error.
std::expected<std::vector<std::string>, std::string> approval_write_paths(ApprovalRequest const& request) {
    std::vector<std::string> paths;
    if (request.tool_name != "Edit") return paths;
    Json const& input = request.tool_input;
    // Checked first because a reported correlation failure must win over any paths that are also
    // present. A value that is not a string, or an empty string, still fails, with a general text.
    if (Json const* error = member(input, "pathCorrelationError"); error && !error->is_null()) {
        if (error->is_string() && !error->get_ref<std::string const&>().empty())
            return std::unexpected(fmt::format("file-change path correlation failed: {}", error->get<std::string>()));
        return std::unexpected(std::string("file-change path correlation error is malformed"));
    }
    if (Json const* verified = member(input, "verifiedPaths"); verified && !verified->is_null()) {
        if (!verified->is_array()) return std::unexpected(std::string("verifiedPaths is not an array"));
        std::size_t index = 0;
        for (auto const& path : *verified) {
            if (!path.is_string()) return std::unexpected(fmt::format("verifiedPaths[{}] is not a string", index));
            // Trimming serves the blank test only; the path is stored with its spaces.
            if (trim(path.get_ref<std::string const&>()).empty())
                return std::unexpected(fmt::format("verifiedPaths[{}] is blank", index));
            paths.push_back(path.get<std::string>());
            ++index;
        }
    }
    if (Json const* path = member(input, "path"); path && !path->is_null()) {
        if (!path->is_string()) return std::unexpected(std::string("file-change path is not a string"));
        if (trim(path->get_ref<std::string const&>()).empty())
            return std::unexpected(std::string("file-change path is blank"));
        paths.push_back(path->get<std::string>());
    }
    if (Json const* changes = member(input, "fileChanges"); changes && !changes->is_null()) {
        if (!changes->is_object()) return std::unexpected(std::string("fileChanges is not an object"));
        for (auto const& [source, change] : changes->items()) {
            if (trim(source).empty()) return std::unexpected(std::string("fileChanges contains a blank source path"));
            if (!change.is_object())
                return std::unexpected(fmt::format("file change for `{}` is not an object", source));
            paths.push_back(source);
            // A move writes at both ends, so the destination must pass the ownership rule as well
            // as the source.
            if (Json const* move = member(change, "move_path"); move && !move->is_null()) {
                if (!move->is_string())
                    return std::unexpected(fmt::format("file change for `{}` has a non-string move destination", source));
                if (trim(move->get_ref<std::string const&>()).empty())
                    return std::unexpected(fmt::format("file change for `{}` contains a blank move destination", source));
                paths.push_back(move->get<std::string>());
            }
        }
    }
    // std::unique removes neighbouring duplicates only, hence the sort. With verifiedPaths ["b",
    // "a"] and path "a", the list b, a, a becomes a, b.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The two layers differ: an error is a malformed value, an empty optional is no grant. The text is
// not trimmed, so a grant root of spaces still counts as a grant.
std::expected<std::optional<std::string>, std::string> approval_grant_root(ApprovalRequest const& request) {
    Json const* grant = member(request.tool_input, "grantRoot");
    if (!grant || grant->is_null()) return std::optional<std::string>();
    if (!grant->is_string()) return std::unexpected(std::string("grantRoot is not a string"));
    if (grant->get_ref<std::string const&>().empty()) return std::optional<std::string>();
    return std::optional<std::string>(grant->get<std::string>());
}

// Without an "item" member the type is read from params itself, so an item sent unwrapped is
// recognised too.
bool is_file_change_notification(std::string const& method, Json const& params) {
    if (method != "item/started" && method != "item/completed") return false;
    Json const* item = member(params, "item");
    return string_member(item ? *item : params, "type") == "fileChange";
}

// Reads the stored role, so unlike the worker test it also accepts a lead.
bool team_child_file_changes_enabled(AppHandle const& app, std::string const& session_id) {
    auto state = app.shell.state<AppState>();
    if (!state || !state->db) return false;
    auto info = session_team_info(*state->db, session_id);
    if (!info) {
        spdlog::warn("[codex {}] could not resolve Team identity for child-write telemetry: {}", session_id,
                     info.error().message());
        // When the lookup fails the link's worker test stands in for the stored role. It knows
        // workers only, so a lead gets false here.
        return strict_team_file_approval(app, session_id, {}).has_value();
    }
    // The outer optional is empty for a session without Team information; a run id and a role must
    // both be stored before the role counts.
    if (!*info || !(*info)->team_run_id || !(*info)->team_role) return false;
    return *(*info)->team_role == "worker" || *(*info)->team_role == "lead";
}

std::string strict_approval_correction_note(std::string const& reason) {
    return fmt::format(
        "STRICT approval denied: {}\nSTOP: do not retry this write and do not write outside your active claim. Reply "
        "with a fenced ```team-report``` whose status is `need_paths`; list every required path in `requests[].paths` "
        "so the lead can change ownership safely.",
        reason);
}

}  // namespace ravel::agents::codex
