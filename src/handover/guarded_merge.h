// The guarded handover merge: the reviewed source tip merged into the base
// branch by a merge built in the object database, a compare-and-swap ref move
// and a synchronised base checkout, proven before and after under the
// checkout's HEAD lock and git's index lock, which the merge keeps from its
// first proof until the base checkout holds the merge.
//
// The proofs run before and under the first HEAD lock; where the checkout is
// on the base, one compare-and-swap moves the ref HEAD names itself, so every
// reflog on the way gets its entry; the checkout is synchronised under a
// second HEAD lock, with an exact rollback, and a read there that git gave no
// answer to moves the ref back too, naming the run. git's index.lock (an
// owner record, git/checkout_index_lock.h) is taken right after the first
// HEAD lock, before the proofs, and kept across the ref move and the second
// HEAD lock: the proofs on the base read the index too (a path whose index
// entry is not the base HEAD's is a changed checkout, as a changed file is),
// so a switch, commit or reset of the user's that wrote the index before the
// lock and waits to move HEAD is refused, and one started meanwhile is
// refused by git's own lock. The checkout follows by git's refusing two-tree
// read on a private copy of the locked index, placed while both locks stand;
// what a failed read wrote goes back before the branch does. From the proof
// under the first lock on the base to the index in place the merge is
// journalled as a branch move ("branchMove", branch_move.h), so a kill in
// between is settled by the next start, or the next merge or move of the
// checkout, as a branch move's is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::handover {

/// The reply of a merge that stands.
struct MergeHandoverResult {
    std::string branch;
    std::string source_tip;
    std::string previous_base_head;
    std::string post_merge_head;
};

std::expected<MergeHandoverResult, git::GitOpError> merge_handover_guarded_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& source_tip,
    std::string const& expected_base_branch, std::string const& expected_base_head);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::MergeHandoverResult> {
    using R = handover::MergeHandoverResult;
    static constexpr std::string_view name = "MergeHandoverResult";
    static constexpr FieldSpec fields[] = {
        required<&R::branch>("branch"),
        required<&R::source_tip>("sourceTip"),
        required<&R::previous_base_head>("previousBaseHead"),
        required<&R::post_merge_head>("postMergeHead"),
    };
};
}  // namespace ravel::json
