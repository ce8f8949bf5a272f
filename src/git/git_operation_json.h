// Strict readers of the stored forms of an undo token and a git write result:
// a repeated key is refused, the array forms are accepted, unknown keys are
// dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "git/git_operation.h"

namespace ravel::git {

/// Reads an UndoToken from JSON text; the error is the JSON reader's text.
std::expected<UndoToken, std::string> parse_undo_token(std::string_view text);
/// Reads a GitOpResult from JSON text.
std::expected<GitOpResult, std::string> parse_git_op_result(std::string_view text);
/// The compact JSON text of a result, as it is stored.
std::string git_op_result_json(GitOpResult const& result);

}  // namespace ravel::git
