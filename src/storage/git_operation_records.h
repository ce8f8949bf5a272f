// The git operation journal: one durable record per git write the front end
// reports, found by its effective repository path, with a recovery that can
// be claimed once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace ravel {

class Database;

/// One journal entry (table git_operation_records).
struct GitOperationRecord {
    std::string id;
    std::string project_path;
    std::string repository_path;  ///< the effective path when read
    std::optional<std::string> session_id;
    std::string operation;
    std::string status;
    std::string message;
    std::optional<std::string> before_head_sha;
    std::optional<std::string> after_head_sha;
    std::optional<std::string> branch;
    std::optional<std::string> before_proof_json;
    std::optional<std::string> after_proof_json;
    std::optional<std::string> undo_token_json;
    std::optional<std::string> error_kind;
    std::optional<std::string> error_message;
    std::int64_t created_at = 0;
    std::string recovery_status = "unavailable";
    std::optional<std::string> recovery_error;
    std::optional<std::int64_t> recovered_at;
};

Result<void> insert_git_operation_record(Database& db, GitOperationRecord const& record);
/// The record with that id whose effective repository path is repository_path.
Result<std::optional<GitOperationRecord>> get_git_operation_record(Database& db, std::string const& id,
                                                                   std::string const& repository_path);
/// The records of a repository path, newest first (created_at, then id).
Result<std::vector<GitOperationRecord>> list_git_operation_records(Database& db, std::string const& repository_path,
                                                                   std::uint64_t limit);
/// Moves an "available" record to "recovering"; true when this call did.
Result<bool> claim_git_operation_recovery(Database& db, std::string const& id, std::string const& repository_path);
/// Stores the outcome of the recovery that claimed the record: only a
/// "recovering" record changes, so a settled outcome is never rewritten;
/// true when a row changed.
Result<bool> update_git_operation_recovery(Database& db, std::string const& id, std::string const& repository_path,
                                           std::string const& status, std::optional<std::string> const& error,
                                           std::optional<std::int64_t> recovered_at);

}  // namespace ravel

namespace ravel::json {
template <>
struct RecordSpec<GitOperationRecord> {
    static constexpr std::string_view name = "GitOperationRecord";
    static constexpr FieldSpec fields[] = {
        required<&GitOperationRecord::id>("id"),
        required<&GitOperationRecord::project_path>("projectPath"),
        required<&GitOperationRecord::repository_path>("repositoryPath"),
        optional<&GitOperationRecord::session_id>("sessionId"),
        required<&GitOperationRecord::operation>("operation"),
        required<&GitOperationRecord::status>("status"),
        required<&GitOperationRecord::message>("message"),
        optional<&GitOperationRecord::before_head_sha>("beforeHeadSha"),
        optional<&GitOperationRecord::after_head_sha>("afterHeadSha"),
        optional<&GitOperationRecord::branch>("branch"),
        optional<&GitOperationRecord::before_proof_json>("beforeProofJson"),
        optional<&GitOperationRecord::after_proof_json>("afterProofJson"),
        optional<&GitOperationRecord::undo_token_json>("undoTokenJson"),
        optional<&GitOperationRecord::error_kind>("errorKind"),
        optional<&GitOperationRecord::error_message>("errorMessage"),
        required<&GitOperationRecord::created_at>("createdAt"),
        required<&GitOperationRecord::recovery_status>("recoveryStatus"),
        optional<&GitOperationRecord::recovery_error>("recoveryError"),
        optional<&GitOperationRecord::recovered_at>("recoveredAt"),
    };
};
}  // namespace ravel::json
