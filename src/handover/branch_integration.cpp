#include "handover/branch_integration.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_runner.h"
#include "git_write/branch_references.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;

// The id, normalised, after git has confirmed that it names an object of kind.
std::expected<std::string, git::GitOpError> require_existing_git_object(std::filesystem::path const& project,
                                                                        std::string_view label, std::string_view value,
                                                                        std::string_view kind) {
    auto id = git_write::require_full_commit_id(label, value);
    if (!id) return id;
    auto run = git::run_git_full(project, {"rev-parse", "--verify", fmt::format("{}^{{{}}}", *id, kind)});
    if (!run.success || to_lower_ascii(run.stdout_text) != *id)
        return git::op_error(GitErrorKind::BranchMismatch, fmt::format("Git could not verify the exact {}.", label),
                             run.stderr_text.empty() ? run.stdout_text : run.stderr_text);
    return id;
}

std::expected<std::optional<std::string>, git::GitOpError> strict_local_branch_tip_optional(
    std::filesystem::path const& project, std::string const& branch) {
    auto run = git::run_git_full(project, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
    if (run.exited_normally && run.exit_code == 1) return std::optional<std::string>();
    if (!run.success)
        return git::op_error(GitErrorKind::Unknown, "Git could not verify whether the source branch still exists.",
                             run.stderr_text);
    auto tip = strict_local_branch_tip(project, branch);
    if (!tip) return std::unexpected(tip.error());
    return std::optional<std::string>(std::move(*tip));
}

}  // namespace

std::expected<BranchIntegrationProof, git::GitOpError> verify_branch_integration_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& expected_source_tip,
    std::string const& base_branch) {
    auto inside = git::run_git(project, {"rev-parse", "--is-inside-work-tree"});
    if (!inside || *inside != "true")
        return git::op_error(GitErrorKind::NotARepo, "This folder is not a Git repository.");
    std::string const source(trim(source_branch));
    std::string const base(trim(base_branch));
    if (source.empty() || base.empty())
        return git::op_error(GitErrorKind::InvalidName, "Both the source and base branch names are required.");
    auto tip = require_existing_git_object(project, "expected source tip", expected_source_tip, "commit");
    if (!tip) return std::unexpected(tip.error());

    auto first_source = strict_local_branch_tip_optional(project, source);
    if (!first_source) return std::unexpected(first_source.error());
    if (*first_source && **first_source != *tip)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The source branch changed after its integration was reviewed.",
                             fmt::format("expected {}, found {}", *tip, **first_source));
    auto base_head = strict_local_branch_tip(project, base);
    if (!base_head) return std::unexpected(base_head.error());
    auto integrated = git_write::strict_is_ancestor(project, *tip, *base_head);
    if (!integrated) return std::unexpected(integrated.error());
    auto second_base = strict_local_branch_tip(project, base);
    if (!second_base) return std::unexpected(second_base.error());
    if (*second_base != *base_head)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The base branch moved while integration was being verified.",
                             fmt::format("{} no longer points at {}", base, *base_head));
    auto second_source = strict_local_branch_tip_optional(project, source);
    if (!second_source) return std::unexpected(second_source.error());
    if (*second_source != *first_source)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The source branch appeared, disappeared, or moved while integration was being verified.",
                             fmt::format("{} changed from {} to {}", source, optional_debug_form(*first_source),
                                         optional_debug_form(*second_source)));
    return BranchIntegrationProof{source, *tip, second_source->has_value(), base, *base_head, *integrated};
}

}  // namespace ravel::handover
