// The read-only repository check of the monitoring setup: whether a project
// is in a Git work tree, and its origin URL, default and current branch.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_read.h"
#include "json/record.h"

namespace ravel::monitoring {

/// What the setup screen learns of a project's repository.
struct GitCheck {
    bool is_repo = false;
    std::optional<std::string> remote_url;
    std::optional<std::string> default_branch;
    std::optional<std::string> current_branch;
};

/// What one git query answered: its trimmed text, nothing where git printed
/// nothing or answered with one of the caller's absences; an error naming
/// the run where git gave no answer (10 s deadline).
using GitQuery = std::expected<std::optional<std::string>, std::string>;
GitQuery git_query(std::filesystem::path const& dir, std::vector<std::string> const& args,
                   std::vector<git::GitExitAnswer> const& absent = {});
/// The check: an error where a run gave no answer (naming it) or git
/// refuses the repository (its reason), never "no repository".
std::expected<GitCheck, std::string> git_check_impl(std::filesystem::path const& dir);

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
