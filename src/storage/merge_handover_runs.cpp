#include "storage/merge_handover_runs.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/row_reader.h"

namespace ravel {

namespace {

constexpr std::array<std::string_view, 8> kStages = {"merge-pending",   "create-target", "verify-target",
                                                     "seed-target",     "finalize-target", "close-source",
                                                     "delete-source-branch", "completed"};

std::unexpected<AppError> invalid(std::string_view message) {
    return std::unexpected(invalid_merge_handover_run(message));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (a == value) return true;
    return false;
}

}  // namespace

AppError invalid_merge_handover_run(std::string_view message) {
    return AppError::database(fmt::format("Invalid merge handover run: {}", message));
}

Result<void> validate_required(std::string_view label, std::string_view value, std::size_t limit) {
    if (trim(value).empty()) return invalid(fmt::format("{} must not be empty", label));
    if (value.size() > limit) return invalid(fmt::format("{} exceeds the {}-byte limit", label, limit));
    return {};
}

Result<void> validate_git_oid(std::string_view label, std::string_view value) {
    bool ok = (value.size() == 40 || value.size() == 64) &&
              std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!ok) return invalid(fmt::format("{} must be a full lowercase 40- or 64-character Git object id", label));
    return {};
}

Result<std::size_t> validate_stage(std::string_view stage) {
    for (std::size_t i = 0; i < kStages.size(); ++i)
        if (kStages[i] == stage) return i;
    return invalid(fmt::format("unsupported stage {}", stage));
}

Result<void> validate_artifact_path(std::string_view path) {
    TRY_VOID(validate_required("artifact_relative_path", path, 4096));
    auto refuse = [] {
        return invalid("artifact_relative_path must name one Markdown file directly under .ravelthorn/handovers");
    };
    if (path.starts_with('/') || path.starts_with("./")) return refuse();
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(start, end - start);
        if (seg == "..") return refuse();
        if (!seg.empty() && seg != ".") segments.push_back(seg);
        start = end + 1;
    }
    if (segments.size() != 3 || segments[0] != ".ravelthorn" || segments[1] != "handovers") return refuse();
    auto name = segments[2];
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") return refuse();
    return {};
}

Result<void> validate_reservation(NewMergeHandoverRun const& r) {
    TRY_VOID(validate_required("run_id", r.run_id, 128));
    TRY_VOID(validate_required("source_session_id", r.source_session_id, 128));
    TRY_VOID(validate_required("target_session_id", r.target_session_id, 128));
    TRY_VOID(validate_required("project_path", r.project_path, 4096));
    TRY_VOID(validate_required("project_path_key", r.project_path_key, 4096));
    TRY_VOID(validate_required("source_worktree_path", r.source_worktree_path, 4096));
    TRY_VOID(validate_required("source_worktree_key", r.source_worktree_key, 4096));
    TRY_VOID(validate_required("source_branch", r.source_branch, 512));
    TRY_VOID(validate_required("base_branch", r.base_branch, 512));
    TRY_VOID(validate_required("source_agent_id", r.source_agent_id, 256));
    if (r.source_model) TRY_VOID(validate_required("source_model", *r.source_model, 256));
    if (r.source_effort) TRY_VOID(validate_required("source_effort", *r.source_effort, 256));
    if (r.next_goal) TRY_VOID(validate_required("next_goal", *r.next_goal, 16384));
    TRY_VOID(validate_git_oid("expected_base_head", r.expected_base_head));
    TRY_VOID(validate_git_oid("artifact_commit_sha", r.artifact_commit_sha));
    TRY_VOID(validate_artifact_path(r.artifact_relative_path));
    if (r.source_session_id == r.target_session_id)
        return invalid("source_session_id and target_session_id must differ");
    if (r.project_path_key == r.source_worktree_key)
        return invalid("the base checkout and source worktree must have distinct canonical identities");
    if (r.source_branch == r.base_branch) return invalid("source_branch and base_branch must differ");
    if (!one_of(r.source_agent_id, {"claude_code", "codex", "opencode"}))
        return invalid(fmt::format("unsupported source_agent_id {}", r.source_agent_id));
    return {};
}

Result<void> validate_seed_restore_snapshot(std::string_view snapshot, std::string_view target_session_id,
                                            std::string_view source_agent_id) {
    if (snapshot.empty() || snapshot.size() > 65536)
        return invalid("seed_restore_snapshot is empty or exceeds the 64 KiB limit");
    auto parsed = parse_json(snapshot);
    if (!parsed) return invalid(fmt::format("seed_restore_snapshot is not valid JSON: {}", parsed.error().message));
    if (!parsed->is_object()) return invalid("seed_restore_snapshot must be a JSON object");
    auto const& root = *parsed;
    if (!root.contains("snapshot") || !root["snapshot"].is_object()) return invalid("seed_restore_snapshot.snapshot is missing");
    auto const& snap = root["snapshot"];
    auto text_is = [&](char const* key, auto pred) { return snap.contains(key) && snap[key].is_string() && pred(snap[key].template get<std::string>()); };
    bool identity = text_is("sessionId", [&](std::string const& v) { return v == target_session_id; }) &&
                    text_is("agentId", [&](std::string const& v) { return v == source_agent_id; }) &&
                    text_is("previousMode", [](std::string const& v) {
                        return one_of(v, {"plan", "auto", "normal", "review", "dont-ask", "auto-accept",
                                          "bypass-permissions"});
                    }) &&
                    root.contains("seedConfirmed") && root["seedConfirmed"].is_boolean();
    if (!identity) return invalid("seed_restore_snapshot does not match the durable target identity");
    if (!snap.contains("previousCodexPolicy") || !snap["previousCodexPolicy"].is_object())
        return invalid("seed_restore_snapshot.previousCodexPolicy is missing");
    auto const& policy = snap["previousCodexPolicy"];
    auto policy_text = [&](char const* key, std::initializer_list<std::string_view> allowed) {
        return policy.contains(key) && policy[key].is_string() && one_of(policy[key].get<std::string>(), allowed);
    };
    bool ok = policy_text("sandbox", {"read-only", "workspace-write", "danger-full-access"}) &&
              policy_text("approval", {"untrusted", "on-request", "never"}) && policy.contains("network_access") &&
              policy["network_access"].is_boolean();
    if (!ok) return invalid("seed_restore_snapshot.previousCodexPolicy is malformed");
    return {};
}

sqlite::Result<MergeHandoverRunRecord> merge_handover_run_from_row(sqlite::Statement const& s) {
    using storage::read_optional_text;
    using storage::read_text;
    MergeHandoverRunRecord r;
    r.run_id = TRY(read_text(s, 0));
    r.source_session_id = TRY(read_text(s, 1));
    r.target_session_id = TRY(read_text(s, 2));
    r.project_path = TRY(read_text(s, 3));
    r.project_path_key = TRY(read_text(s, 4));
    r.source_worktree_path = TRY(read_text(s, 5));
    r.source_worktree_key = TRY(read_text(s, 6));
    r.source_branch = TRY(read_text(s, 7));
    r.base_branch = TRY(read_text(s, 8));
    r.source_agent_id = TRY(read_text(s, 9));
    r.source_model = TRY(read_optional_text(s, 10));
    r.source_effort = TRY(read_optional_text(s, 11));
    r.expected_base_head = TRY(read_text(s, 12));
    r.artifact_commit_sha = TRY(read_text(s, 13));
    r.artifact_relative_path = TRY(read_text(s, 14));
    r.merge_sha = TRY(read_optional_text(s, 15));
    r.next_goal = TRY(read_optional_text(s, 16));
    r.stage = TRY(read_text(s, 17));
    r.status = TRY(read_text(s, 18));
    r.seed_restore_snapshot = TRY(read_optional_text(s, 19));
    r.last_error = TRY(read_optional_text(s, 20));
    r.created_at = TRY(read_text(s, 21));
    r.updated_at = TRY(read_text(s, 22));
    return r;
}

}  // namespace ravel
