/*
 * Keeps a journal of git writes in the database and undoes a journaled write on request. Recording
 * trims and checks the caller's report, and marks the entry "available" only if the write
 * succeeded and brought an undoable token. Recovery depends on that status: it loads the entry,
 * checks it and its token, claims it in the database, runs the undo and stores the outcome. The
 * claim must come before the undo, since it decides between two attempts that both read
 * "available".
 */
#include "git_write/git_activity.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "git/git_operation_json.h"
#include "git_write/undo.h"
#include "json/json.h"
#include "worktree/integration_guard.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

constexpr std::size_t kMaxJsonBytes = 131072;

// Used for refusals that come from the entry, its token or its claim; failed database calls go out
// as Unknown instead.
GitOpError recovery_error(std::string message, std::string raw) {
    return GitOpError::make(GitErrorKind::UnsafeUndo, std::move(message), std::move(raw));
}

}  // namespace

// Turns blank text into an absent value, so later tests for presence also cover emptiness: "  "
// becomes nullopt and " main " becomes "main".
std::optional<std::string> normalize_optional(std::optional<std::string> const& value) {
    if (!value) return std::nullopt;
    std::string_view t = trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::expected<void, std::string> validate_json(std::string_view label, std::optional<std::string> const& text) {
    if (!text) return {};
    // Size goes first, so an oversized text is not parsed at all. The limit is inclusive: 131072
    // bytes pass, 131073 do not.
    if (text->size() > kMaxJsonBytes) return std::unexpected(fmt::format("{} is too large to persist safely", label));
    if (auto parsed = parse_json(*text); !parsed)
        return std::unexpected(fmt::format("{} is not valid JSON: {}", label, parsed.error().message));
    return {};
}

std::expected<GitOperationRecord, std::string> record_git_operation(Database& db, RecordGitOperationInput in) {
    GitOperationRecord r;
    r.project_path = std::string(trim(in.project_path));
    auto repository = normalize_optional(in.repository_path);
    r.operation = std::string(trim(in.operation));
    r.status = std::string(trim(in.status));
    r.message = std::string(trim(in.message));
    if (r.project_path.empty()) return std::unexpected(std::string("A Git operation record requires a project path"));
    if (r.operation.empty()) return std::unexpected(std::string("A Git operation record requires an operation name"));
    // The comparison is exact after trimming: " failed " passes, "Failed" does not.
    if (r.status != "succeeded" && r.status != "failed")
        return std::unexpected(std::string("Git operation status must be 'succeeded' or 'failed'"));
    r.session_id = normalize_optional(in.session_id);
    r.before_head_sha = normalize_optional(in.before_head_sha);
    r.after_head_sha = normalize_optional(in.after_head_sha);
    r.branch = normalize_optional(in.branch);
    r.error_kind = normalize_optional(in.error_kind);
    r.error_message = normalize_optional(in.error_message);
    r.before_proof_json = normalize_optional(in.before_proof_json);
    r.after_proof_json = normalize_optional(in.after_proof_json);
    r.undo_token_json = normalize_optional(in.undo_token_json);
    // The pointers lead to the normalized fields of r, so a blank proof is already absent here and
    // passes.
    for (auto [label, text] : {std::pair{"Before-state proof", &r.before_proof_json},
                               std::pair{"After-state proof", &r.after_proof_json},
                               std::pair{"Recovery token", &r.undo_token_json}})
        if (auto valid = validate_json(label, *text); !valid) return std::unexpected(valid.error());
    bool undoable = false;
    // A token sent with a failed write is stored but not read as a token here, and the entry
    // becomes "unavailable". With a succeeded write, a token that cannot be undone rejects the
    // whole record.
    if (r.status == "succeeded" && r.undo_token_json) {
        auto token = git::parse_undo_token(*r.undo_token_json);
        if (!token || !token->undoable)
            return std::unexpected(std::string("Recovery token is not a supported undoable Git token"));
        undoable = true;
    }
    r.id = uuid_v4();
    // Without a repository path of its own, the entry takes the trimmed project path.
    r.repository_path = repository.value_or(r.project_path);
    r.created_at = unix_millis();
    r.recovery_status = undoable ? "available" : "unavailable";
    if (auto inserted = insert_git_operation_record(db, r); !inserted)
        return std::unexpected(fmt::format("Failed to persist Git operation: {}", inserted.error().message()));
    return r;
}

std::expected<std::vector<GitOperationRecord>, std::string> list_git_operations(Database& db,
                                                                                std::string const& project_path,
                                                                                std::optional<std::uint64_t> limit) {
    std::string const path(trim(project_path));
    if (path.empty()) return std::unexpected(std::string("A project path is required"));
    // A limit of 0 becomes 1, and 900 becomes 500.
    std::uint64_t const effective = limit ? std::clamp<std::uint64_t>(*limit, 1, 500) : 100;
    auto records = list_git_operation_records(db, path, effective);
    if (!records) return std::unexpected(fmt::format("Failed to list Git operations: {}", records.error().message()));
    return std::move(*records);
}

std::expected<git::GitOpResult, GitOpError> recover_git_operation_impl(Database& db, std::string const& project_path,
                                                                       std::string const& record_id) {
    // Both values are used as given; unlike the two functions above, this one does no trimming.
    auto loaded = get_git_operation_record(db, record_id, project_path);
    if (!loaded) return op_error(GitErrorKind::Unknown, "Couldn't load this recovery point.", loaded.error().message());
    if (!*loaded)
        return std::unexpected(recovery_error("This recovery point does not belong to the open project.",
                                              "Git operation record was not found for the supplied project"));
    GitOperationRecord const& entry = **loaded;
    if (entry.recovery_status != "available")
        return std::unexpected(recovery_error("This recovery point is no longer available.",
                                              fmt::format("recovery status is {}", entry.recovery_status)));
    if (!entry.undo_token_json)
        return std::unexpected(
            recovery_error("This operation did not retain a recovery token.", "undo_token_json is NULL"));
    // Parsed before the claim, so an unreadable token is reported without using up the entry.
    auto token = git::parse_undo_token(*entry.undo_token_json);
    if (!token) return std::unexpected(recovery_error("This recovery token could not be read safely.", token.error()));
    // A recorded undo may reset the checkout hard: a supervised integration
    // that owns it refuses, and the entry stays available.
    if (auto allowed = worktree::reject_unsupervised_git_mutation(db, entry.project_path); !allowed)
        return op_error(GitErrorKind::BranchMismatch,
                        "The supervised integration receipt no longer authorizes Git recovery. Nothing was changed.",
                        allowed.error());
    // The status read above may be out of date by now. An empty claim means another attempt got
    // there first, and the undo must not run. After a successful claim, each path below tries to
    // write a final status.
    auto claimed = claim_git_operation_recovery(db, record_id, project_path);
    if (!claimed) return op_error(GitErrorKind::Unknown, "Couldn't reserve this recovery point.", claimed.error().message());
    if (!*claimed)
        return std::unexpected(recovery_error("Another recovery attempt already claimed this operation.",
                                              "atomic recovery claim did not update a row"));
    auto undone = undo_git_op(entry.project_path, *token);
    if (!undone) {
        // StalePreview and UnsafeUndo are stored as "rejected", other errors as "failed". Neither
        // puts the entry back to "available", so a later attempt stops at the status test above. A
        // failure to store the status is ignored, and the caller gets the undo's own error.
        std::string const status = undone.error().kind == GitErrorKind::StalePreview ||
                                           undone.error().kind == GitErrorKind::UnsafeUndo
                                       ? "rejected"
                                       : "failed";
        (void)update_git_operation_recovery(db, record_id, project_path, status, undone.error().message, std::nullopt);
        return undone;
    }
    // The undo has already taken effect here, so a failed status write is returned as an error
    // although the recovery itself succeeded.
    auto updated = update_git_operation_recovery(db, record_id, project_path, "recovered", std::nullopt, unix_millis());
    if (!updated)
        return op_error(GitErrorKind::Unknown,
                        "Recovery completed, but Activity could not record the result. Refresh Git before making "
                        "another change.",
                        updated.error().message());
    return undone;
}

}  // namespace ravel::git_write
