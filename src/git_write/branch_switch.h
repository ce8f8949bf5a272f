// The switch of a checkout to another branch: a preview with the exact
// source proof, and the guarded switch that re-proves it, deals with
// uncommitted files by the user's strategy, and undoes its own writes when
// anything after the first one fails.
//
// The switch that commits first proves the files by its preview's kind of
// snapshot, a view's (the same tree, or, where git has since refreshed its
// record of a file under the repository's filters, that tree as git stores
// it), and commits what `git add -A` stages, only where that is git's form of
// the reviewed tree (git/filtered_form.h: each differing file stored as `git
// hash-object --path` stores its reviewed bytes). The commit and the files
// after it are compared with the staged tree, which the switch's journal
// record keeps ("stagedTree"; a record without it is read by the same
// relation to "workingTree"). Its record and recovery: switch_recovery.h.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/read_guard.h"
#include "git/write_intent.h"

namespace ravel::git_write {

/// HEAD, the index tree and the working-tree snapshot of a checkout.
struct SwitchSourceProof {
    std::string head_sha;
    std::string index_tree_sha;
    std::string working_tree_sha;
    bool operator==(SwitchSourceProof const&) const = default;
};

/// The proof, or why it could not be taken. The switch's own look
/// (IndexUse::AsWritesCommand) keeps the index's tree git computed for it
/// in the index, as the switch's git would.
std::expected<SwitchSourceProof, git::GitOpError> switch_source_proof(
    std::filesystem::path const& checkout, git::IndexUse index_use = git::IndexUse::Leave);
/// "SwitchSourceProof { head_sha: "…", index_tree_sha: "…", working_tree_sha: "…" }".
std::string debug_form(SwitchSourceProof const& proof);

/// What a switch would do.
struct SwitchPreview {
    bool dirty = false;
    std::vector<std::string> dirty_files;
    std::vector<std::string> will_change_files;
    std::optional<std::string> checked_out_in;
    std::vector<std::string> collision_files;
    std::string target_sha;
    std::string local_branch_name;
    bool creates_tracking_branch = false;
    std::string source_head_sha;
    std::string source_index_tree_sha;
    std::string source_working_tree_sha;
};

/// The preview; takes the repository write mutex and changes nothing.
std::expected<SwitchPreview, git::GitOpError> switch_branch_preview(std::filesystem::path const& checkout,
                                                                    std::string const& name,
                                                                    std::optional<bool> target_is_remote);

/// What to do with uncommitted files.
enum class SwitchStrategy { Carry, Commit, Stash };

/// The switch as the user confirmed it.
struct SwitchRequest {
    std::string name;
    std::optional<bool> target_is_remote;  ///< present for a reviewed request
    std::optional<std::string> expected_target_sha;
    std::optional<std::string> expected_source_head_sha;
    std::optional<std::string> expected_source_index_tree_sha;
    std::optional<std::string> expected_source_working_tree_sha;
    std::optional<SwitchStrategy> strategy;
    std::optional<std::string> commit_message;
};

/// The guarded switch; blocking, takes the repository write mutex. A switch
/// of several git steps is recorded before the first one.
std::expected<git::GitOpResult, git::GitOpError> switch_branch(std::filesystem::path const& checkout,
                                                               SwitchRequest const& request);

}  // namespace ravel::git_write

namespace ravel::json {
template <>
struct EnumSpec<git_write::SwitchStrategy> {
    static constexpr std::string_view name = "SwitchStrategy";
    static constexpr std::string_view names[] = {"carry", "commit", "stash"};
};
template <>
struct RecordSpec<git_write::SwitchPreview> {
    using P = git_write::SwitchPreview;
    static constexpr std::string_view name = "SwitchPreview";
    static constexpr FieldSpec fields[] = {
        required<&P::dirty>("dirty"),
        required<&P::dirty_files>("dirtyFiles"),
        required<&P::will_change_files>("willChangeFiles"),
        optional<&P::checked_out_in>("checkedOutIn"),
        required<&P::collision_files>("collisionFiles"),
        required<&P::target_sha>("targetSha"),
        required<&P::local_branch_name>("localBranchName"),
        required<&P::creates_tracking_branch>("createsTrackingBranch"),
        required<&P::source_head_sha>("sourceHeadSha"),
        required<&P::source_index_tree_sha>("sourceIndexTreeSha"),
        required<&P::source_working_tree_sha>("sourceWorkingTreeSha"),
    };
};
}  // namespace ravel::json
