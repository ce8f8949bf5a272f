// The capability with which a step of a supervised integration acts on the
// source session or its checkout, and the check that the live receipt still
// owns exactly what the capability names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ravel {
class Database;
struct MergeIntegrationLedgerRecord;
}  // namespace ravel

namespace ravel::worktree {

/// The identity a supervised integration step claims (IPC argument
/// "integrationCapability").
struct MergeIntegrationMutationCapability {
    std::string run_id;
    std::string session_id;
    std::string project_path;
    std::int64_t expected_revision = 0;
    std::string worktree_path;
    std::string source_branch;
};

/// The live receipt of a supervised integration, as far as session steps
/// read it.
struct MergeIntegrationRun {
    std::string id;
    std::string session_id;
    std::string project_path;
    std::string worktree_path;
    std::string source_branch;
    std::string base_branch;
    std::string phase;  ///< "preflight", "checkpoint", "resolving", ..., "attention"
    std::string status;
    bool integration_verified = false;
    std::optional<std::string> integrated_source_tip;
    std::optional<std::string> session_base_tree_sha;
};

/// The live receipt when the receipt at exactly the capability's revision
/// still owns its session, project path, worktree path and source branch and
/// is neither completed nor cancelled. Errors: "The supervised integration
/// revision must be at least 1.", "Couldn't load supervised integration
/// ownership: {}", "The supervised integration receipt {} no longer
/// exists.", "The supervised integration capability is stale or does not own
/// the supplied Git/session identity (expected revision {}, live revision
/// {}).", "Couldn't inspect supervised worktree identity: {}", "Supervised
/// integration ownership check failed: {}", "The supervised integration
/// revision changed during ownership validation.".
std::expected<MergeIntegrationRun, std::string> assert_merge_integration_mutation_owner(
    Database& db, MergeIntegrationMutationCapability const& capability);
/// The same check on the strictly decoded receipt, the checkout's ownership
/// proven by the ledger's canonical owner query; the whole live receipt with
/// its stored revision, as the integration commands' boundary checks read it.
std::expected<MergeIntegrationLedgerRecord, std::string> assert_merge_integration_mutation_owner_record(
    Database& db, MergeIntegrationMutationCapability const& capability);

}  // namespace ravel::worktree
