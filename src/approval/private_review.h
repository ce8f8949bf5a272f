// Private-review confinement: the complete rule set for the tool calls of a
// reviewer session that may only read one frozen Git snapshot. Pure policy
// over the tool name, its input, the working directory and the review's
// snapshot root and commit scope; it never asks the user.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "approval/private_review_context.h"

namespace ravel {
using Json = nlohmann::ordered_json;
}

namespace ravel::approval {

/// Allowed (nothing) or the refusal text told to the agent.
using PrivateReviewVerdict = std::optional<std::string>;

/// Decides one tool call of a private review: "Read" of regular files inside
/// the snapshot, or read-only "git" inspection with the snapshot root as
/// working directory. tool_input is the hook's value (for ACP agents the
/// whole tool call); cwd the hook's working directory, if any.
PrivateReviewVerdict evaluate_private_review_tool_with_cwd(std::string_view tool_name, Json const* tool_input,
                                                           std::string const& snapshot_root,
                                                           PrivateReviewGitScope const& scope,
                                                           std::optional<std::string> const& cwd);

/// The path values of the input's path fields, depth first in document
/// order; an error text for a path field holding a boolean or a number.
std::expected<std::vector<std::string>, std::string> collect_private_review_paths(Json const& value);
/// The same for the working-directory fields only.
std::expected<std::vector<std::string>, std::string> collect_private_review_workdirs(Json const& value);

/// Whether a path text names Git metadata (a ".git" segment in any case).
bool private_review_path_mentions_git(std::string_view text);
/// Whether a path stays inside the snapshot: yes, no, or an error text.
std::expected<bool, std::string> private_review_path_is_confined(std::string const& root, std::string const& path);
/// Whether a Git path argument is a harmless relative pattern.
bool private_review_pattern_is_confined(std::string_view text);
/// The command of a shell tool input ("command", else "rawInput.command").
std::optional<std::string> private_review_command(Json const* tool_input);
/// Allowed (nothing) or the refusal of a shell command.
PrivateReviewVerdict private_review_git_is_read_only(std::string_view command, PrivateReviewGitScope const& scope);
/// The commit a revision word names within the scope, or the refusal.
std::expected<std::string, std::string> private_review_scoped_revision(PrivateReviewGitScope const& scope,
                                                                       std::string_view word);

}  // namespace ravel::approval
