// The Activity list: the durable journal of the git writes the front end
// reports, newest first, with the recovery of a recorded write through its
// undo token, at most once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "storage/git_operation_records.h"

namespace ravel {
class Database;
}

namespace ravel::git_write {

/// What the front end reports of one git write.
struct RecordGitOperationInput {
    std::string project_path;
    std::optional<std::string> repository_path;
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
};

/// Trimmed; absent when nothing is left.
std::optional<std::string> normalize_optional(std::optional<std::string> const& value);
/// Nothing for an absent text or one JSON value of at most 131072 bytes.
std::expected<void, std::string> validate_json(std::string_view label, std::optional<std::string> const& text);

/// Validates and stores one entry; the error is a plain text.
std::expected<GitOperationRecord, std::string> record_git_operation(Database& db, RecordGitOperationInput input);
/// The entries of one repository path, newest first (limit 1..500, 100 by default).
std::expected<std::vector<GitOperationRecord>, std::string> list_git_operations(Database& db,
                                                                                std::string const& project_path,
                                                                                std::optional<std::uint64_t> limit);
/// Undoes a recorded write once; blocking, under the lifecycle lock. A
/// supervised integration that owns the checkout refuses it.
std::expected<git::GitOpResult, git::GitOpError> recover_git_operation_impl(Database& db,
                                                                            std::string const& project_path,
                                                                            std::string const& record_id);

}  // namespace ravel::git_write

namespace ravel::json {
template <>
struct RecordSpec<git_write::RecordGitOperationInput> {
    using I = git_write::RecordGitOperationInput;
    static constexpr std::string_view name = "RecordGitOperationInput";
    static constexpr FieldSpec fields[] = {
        required<&I::project_path>("projectPath"),
        optional<&I::repository_path>("repositoryPath"),
        optional<&I::session_id>("sessionId"),
        required<&I::operation>("operation"),
        required<&I::status>("status"),
        required<&I::message>("message"),
        optional<&I::before_head_sha>("beforeHeadSha"),
        optional<&I::after_head_sha>("afterHeadSha"),
        optional<&I::branch>("branch"),
        optional<&I::before_proof_json>("beforeProofJson"),
        optional<&I::after_proof_json>("afterProofJson"),
        optional<&I::undo_token_json>("undoTokenJson"),
        optional<&I::error_kind>("errorKind"),
        optional<&I::error_message>("errorMessage"),
    };
};
}  // namespace ravel::json
