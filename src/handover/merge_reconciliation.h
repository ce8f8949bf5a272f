// Recovery of a guarded handover merge whose answer was lost: the base branch
// is accepted only when it names exactly the merge the guarded merge makes,
// and the base checkout is synchronised only when it provably still holds
// the previous base. Never creates a merge or moves a ref.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "handover/guarded_merge.h"

namespace ravel::handover {

std::expected<MergeHandoverResult, git::GitOpError> reconcile_handover_merge_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& source_tip,
    std::string const& expected_base_branch, std::string const& expected_base_head);

}  // namespace ravel::handover
