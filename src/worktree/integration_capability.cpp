#include "worktree/integration_capability.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/merge_integration_ledger.h"
#include "storage/merge_integration_store.h"

namespace ravel::worktree {

namespace {

bool receipt_owns(MergeIntegrationLedgerRecord const& record, MergeIntegrationMutationCapability const& c) {
    auto const& run = record.run;
    return run.status != "completed" && run.status != "cancelled" && record.revision == c.expected_revision &&
           run.session_id == c.session_id && run.project_path == c.project_path &&
           run.worktree_path == c.worktree_path && run.source_branch == c.source_branch;
}

}  // namespace

std::expected<MergeIntegrationLedgerRecord, std::string> assert_merge_integration_mutation_owner_record(
    Database& db, MergeIntegrationMutationCapability const& capability) {
    if (capability.expected_revision < 1)
        return std::unexpected(std::string("The supervised integration revision must be at least 1."));
    auto loaded = load_merge_integration_run(db, capability.run_id);
    if (!loaded)
        return std::unexpected(fmt::format("Couldn't load supervised integration ownership: {}", loaded.error().message()));
    if (!*loaded)
        return std::unexpected(fmt::format("The supervised integration receipt {} no longer exists.", capability.run_id));
    auto record = std::move(**loaded);
    if (!receipt_owns(record, capability))
        return std::unexpected(fmt::format(
            "The supervised integration capability is stale or does not own the supplied Git/session identity "
            "(expected revision {}, live revision {}).",
            capability.expected_revision, record.revision));

    // A source worktree that is gone needs no directory identity; one that
    // exists is proven to be the one the ledger owns, by canonical keys.
    struct stat st {};
    if (::stat(capability.worktree_path.c_str(), &st) != 0) {
        int const err = errno;
        if (err == ENOENT || err == ENOTDIR) return record;
        return std::unexpected(fmt::format("Couldn't inspect supervised worktree identity: {}", os_error_text(err)));
    }
    auto owner = assert_active_merge_integration_owner(db, capability.run_id, capability.session_id,
                                                       capability.project_path, capability.worktree_path,
                                                       capability.source_branch);
    if (!owner)
        return std::unexpected(fmt::format("Supervised integration ownership check failed: {}", owner.error().message()));
    if (owner->revision != capability.expected_revision)
        return std::unexpected(std::string("The supervised integration revision changed during ownership validation."));
    return record;
}

std::expected<MergeIntegrationRun, std::string> assert_merge_integration_mutation_owner(
    Database& db, MergeIntegrationMutationCapability const& capability) {
    auto record = assert_merge_integration_mutation_owner_record(db, capability);
    if (!record) return std::unexpected(record.error());
    auto const& r = record->run;
    return MergeIntegrationRun{r.id,        r.session_id, r.project_path,         r.worktree_path,
                               r.source_branch, r.base_branch, r.phase,        r.status,
                               r.integration_verified, r.integrated_source_tip, r.session_base_tree_sha};
}

}  // namespace ravel::worktree
