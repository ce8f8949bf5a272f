// The read-only repository check of the monitoring setup: whether a project
// is in a Git work tree, and its origin URL, default and current branch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel::monitoring {

/// What the setup screen learns of a project's repository.
struct GitCheck {
    bool is_repo = false;
    std::optional<std::string> remote_url;
    std::optional<std::string> default_branch;
    std::optional<std::string> current_branch;
};

/// Trimmed standard output of one git query in dir, or nothing when it fails,
/// times out (10 s) or prints nothing.
std::optional<std::string> git_query(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// The check; never fails.
GitCheck git_check_impl(std::filesystem::path const& dir);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::GitCheck> {
    static constexpr std::string_view name = "GitCheck";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::GitCheck::is_repo>("isRepo"),
        optional<&monitoring::GitCheck::remote_url>("remoteUrl"),
        optional<&monitoring::GitCheck::default_branch>("defaultBranch"),
        optional<&monitoring::GitCheck::current_branch>("currentBranch"),
    };
};
}  // namespace ravel::json
