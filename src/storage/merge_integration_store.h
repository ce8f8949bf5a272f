// The integration ledger's rows and their transactions: the receipt codec
// between a receipt and its row, and the writes that move a receipt one
// revision at a time under compare-and-swap, with the force-release audit
// and the quarantine of rows taken out of the ledger. A write runs in one
// BEGIN IMMEDIATE transaction, compares the stored revision and reads the row
// back. The canonical keys of a receipt's directories are resolved before the
// database lock is taken (a stored row's paths read under a short lock first),
// as the recovery transfer resolves its worktree paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/merge_integration_rules.h"
#include "storage/sqlite.h"

namespace ravel {
class Database;
}

namespace ravel::storage::merge_integration {

/// One raw row of merge_integration_runs, before any decoding.
struct StoredMergeIntegrationRow {
    std::string run_id;
    std::int64_t schema_version = 0;
    std::int64_t revision = 0;
    std::string source_session_id;
    std::string current_session_id;
    std::string project_path;
    std::string project_path_key;
    std::string source_worktree_path;
    std::string source_worktree_key;
    std::string source_branch;
    std::string base_branch;
    std::optional<std::string> session_base_tree_sha;
    std::string intent;
    std::string status;
    std::string payload_json;
    std::string created_at;
    std::string updated_at;
};

/// The columns of merge_integration_runs that row_from_sql reads, in its order.
std::string_view stored_row_columns();
/// Reads one row selected with stored_row_columns(); a column of the wrong
/// type is an error.
sqlite::Result<StoredMergeIntegrationRow> row_from_sql(sqlite::Statement const& s);

/// The validated receipt as its compact payload text.
Result<std::string> serialize_run(MergeIntegrationRun const& run);
/// Decodes a row; the canonical keys are compared with the resolved ones (a
/// path missing from keys, or that did not resolve, is not compared).
Result<MergeIntegrationLedgerRecord> decode_row(StoredMergeIntegrationRow const& row, ResolvedKeys const& keys);
/// The archive form of a raw row.
Result<std::string> stored_row_snapshot_json(StoredMergeIntegrationRow const& row);

}  // namespace ravel::storage::merge_integration

namespace ravel {

using storage::merge_integration::MergeIntegrationTransitionProof;

/// The record of run_id, or none.
Result<std::optional<MergeIntegrationLedgerRecord>> load_merge_integration_run(Database& db, std::string_view run_id);
/// Stores a new receipt at revision 1 (or returns the identical stored one).
Result<MergeIntegrationLedgerRecord> reserve_merge_integration_run_with_proof(
    Database& db, MergeIntegrationRun const& run, MergeIntegrationTransitionProof const& proof);
/// Stores the next revision of a receipt (or returns the identical stored one).
Result<MergeIntegrationLedgerRecord> persist_merge_integration_run_with_proof(
    Database& db, MergeIntegrationRun const& run, std::int64_t expected_revision,
    MergeIntegrationTransitionProof const& proof);
/// Removes a terminal receipt of the expected revision.
Result<void> dismiss_merge_integration_run(Database& db, std::string_view run_id, std::int64_t expected_revision);
/// Ends an active receipt, completed when its accepted integration was
/// re-proven live, else cancelled; the prior row is archived first.
Result<MergeIntegrationLedgerRecord> force_release_merge_integration_run(Database& db, std::string_view run_id,
                                                                         std::int64_t expected_revision,
                                                                         bool live_integration_reproven);
/// Moves a row, decodable or not, into the quarantine table.
Result<void> quarantine_merge_integration_run(Database& db, std::string_view run_id, std::string_view reason);
/// Quarantines every receipt in creation order; the ids moved.
Result<std::vector<std::string>> purge_merge_integration_receipts(Database& db, std::string_view reason);
/// The record of an active run that owns exactly this session, checkout and branch.
Result<MergeIntegrationLedgerRecord> assert_active_merge_integration_owner(Database& db, std::string_view run_id,
                                                                           std::string_view session_id,
                                                                           std::string_view project_path,
                                                                           std::string_view worktree_path,
                                                                           std::string_view source_branch);

}  // namespace ravel
