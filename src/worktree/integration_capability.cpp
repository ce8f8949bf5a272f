/*
 * Checks that the stored receipt of a supervised integration still matches the capability a caller
 * presents. Both entry points refuse a revision below 1, load by run id, compare revision and
 * identity, then stat the worktree path. Where that path is gone, the first reading is the answer;
 * where it exists, the store is asked a second time, and a receipt that moved on in between is
 * refused. One entry point decodes a few payload fields from the raw receipt row, the other works
 * on the ledger's record and its owner query.
 */
#include "worktree/integration_capability.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "json/members.h"
#include "storage/merge_integration_ledger.h"
#include "storage/merge_integration_receipt.h"
#include "storage/merge_integration_store.h"

namespace ravel::worktree {

namespace {

// The receipt fields session steps read, from the stored payload.
std::expected<MergeIntegrationRun, std::string> decode_receipt(MergeIntegrationReceiptRow const& row) {
    auto parsed = parse_json(row.payload_json);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object()) return std::unexpected(std::string("the receipt payload is not a JSON object"));
    Json const& p = *parsed;
    // The phase is the one payload field without a fallback: a receipt lacking it is an error,
    // while the other fields below become a default or stay empty.
    auto phase = json::text_member(p, "phase");
    if (!phase) return std::unexpected(std::string("missing field `phase`"));
    MergeIntegrationRun run;
    // The identity comes from the row's columns, not the payload, so the caller gets back the same
    // values that receipt_owns compared.
    run.id = row.run_id;
    run.session_id = row.current_session_id;
    run.project_path = row.project_path;
    run.worktree_path = row.source_worktree_path;
    run.source_branch = row.source_branch;
    run.base_branch = json::text_member(p, "baseBranch").value_or("");
    run.phase = std::move(*phase);
    run.status = json::text_member(p, "status").value_or(row.status);
    auto verified = p.find("integrationVerified");
    // A flag that is missing or not a boolean counts as not verified.
    run.integration_verified = verified != p.end() && verified->is_boolean() && verified->get<bool>();
    run.integrated_source_tip = json::text_member(p, "integratedSourceTip");
    run.session_base_tree_sha = json::text_member(p, "sessionBaseTreeSha");
    return run;
}

// The revision must be equal, not merely as new: a capability for revision 4 fails once the row
// stands at 5. Paths are compared as text, so another spelling of the same folder does not match.
bool receipt_owns(MergeIntegrationReceiptRow const& row, MergeIntegrationMutationCapability const& c) {
    return row.status != "completed" && row.status != "cancelled" && row.revision == c.expected_revision &&
           row.current_session_id == c.session_id && row.project_path == c.project_path &&
           row.source_worktree_path == c.worktree_path && row.source_branch == c.source_branch;
}

// The same rule for the ledger's record, which keeps the identity in its run and the revision
// beside it.
bool record_owns(MergeIntegrationLedgerRecord const& record, MergeIntegrationMutationCapability const& c) {
    auto const& run = record.run;
    return run.status != "completed" && run.status != "cancelled" && record.revision == c.expected_revision &&
           run.session_id == c.session_id && run.project_path == c.project_path &&
           run.worktree_path == c.worktree_path && run.source_branch == c.source_branch;
}

}  // namespace

std::expected<MergeIntegrationLedgerRecord, std::string> assert_merge_integration_mutation_owner_record(
    Database& db, MergeIntegrationMutationCapability const& capability) {
    // A default-constructed capability carries revision 0, so one that was never filled in stops
    // here, before the database is read.
    if (capability.expected_revision < 1)
        return std::unexpected(std::string("The supervised integration revision must be at least 1."));
    auto loaded = load_merge_integration_run(db, capability.run_id);
    if (!loaded)
        return std::unexpected(fmt::format("Couldn't load supervised integration ownership: {}", loaded.error().message()));
    // The load has two layers: an error means the read failed, an empty value means no receipt has
    // this id.
    if (!*loaded)
        return std::unexpected(fmt::format("The supervised integration receipt {} no longer exists.", capability.run_id));
    auto record = std::move(**loaded);
    if (!record_owns(record, capability))
        return std::unexpected(fmt::format(
            "The supervised integration capability is stale or does not own the supplied Git/session identity "
            "(expected revision {}, live revision {}).",
            capability.expected_revision, record.revision));

    // A source worktree that is gone needs no directory identity; one that
    // exists is proven to be the one the ledger owns, by canonical keys.
    struct stat st {};
    if (::stat(capability.worktree_path.c_str(), &st) != 0) {
        // errno is copied at once, because a later call may overwrite it.
        int const err = errno;
        // ENOTDIR means a parent of the path is no folder, so the worktree is absent as well.
        // Other errors, such as a denied permission, leave its existence open and are refused.
        if (err == ENOENT || err == ENOTDIR) return record;
        return std::unexpected(fmt::format("Couldn't inspect supervised worktree identity: {}", os_error_text(err)));
    }
    auto owner = assert_active_merge_integration_owner(db, capability.run_id, capability.session_id,
                                                       capability.project_path, capability.worktree_path,
                                                       capability.source_branch);
    if (!owner)
        return std::unexpected(fmt::format("Supervised integration ownership check failed: {}", owner.error().message()));
    // The owner query is a later read than the load above. If the load saw revision 7 and this one
    // sees 8, the step is refused.
    if (owner->revision != capability.expected_revision)
        return std::unexpected(std::string("The supervised integration revision changed during ownership validation."));
    return record;
}

std::expected<MergeIntegrationRun, std::string> assert_merge_integration_mutation_owner(
    Database& db, MergeIntegrationMutationCapability const& capability) {
    if (capability.expected_revision < 1)
        return std::unexpected(std::string("The supervised integration revision must be at least 1."));
    auto loaded = load_merge_integration_receipt(db, capability.run_id);
    if (!loaded)
        return std::unexpected(fmt::format("Couldn't load supervised integration ownership: {}", loaded.error().message()));
    if (!*loaded)
        return std::unexpected(
            fmt::format("The supervised integration receipt {} no longer exists.", capability.run_id));
    auto const& row = **loaded;
    // Ownership is judged before the payload is decoded, so a stale capability is reported as
    // stale even when the payload is unreadable.
    if (!receipt_owns(row, capability))
        return std::unexpected(fmt::format(
            "The supervised integration capability is stale or does not own the supplied Git/session identity "
            "(expected revision {}, live revision {}).",
            capability.expected_revision, row.revision));
    auto run = decode_receipt(row);
    if (!run) return std::unexpected(fmt::format("Couldn't load supervised integration ownership: {}", run.error()));

    // A checkout that exists is confirmed a second time against the ledger,
    // so that a receipt moved on meanwhile is not taken for the one checked.
    struct stat st {};
    if (::stat(capability.worktree_path.c_str(), &st) != 0) {
        int const err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::move(*run);
        return std::unexpected(fmt::format("Couldn't inspect supervised worktree identity: {}", os_error_text(err)));
    }
    auto again = load_merge_integration_receipt(db, capability.run_id);
    if (!again)
        return std::unexpected(fmt::format("Supervised integration ownership check failed: {}", again.error().message()));
    // A receipt that has vanished, ended or changed in a compared field since the first load gets
    // the same refusal.
    if (!*again || !receipt_owns(**again, capability))
        return std::unexpected(std::string("The supervised integration revision changed during ownership validation."));
    return std::move(*run);
}

}  // namespace ravel::worktree
