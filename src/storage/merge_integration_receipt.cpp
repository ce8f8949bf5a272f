#include "storage/merge_integration_receipt.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

Result<std::optional<MergeIntegrationReceiptRow>> load_merge_integration_receipt(Database& db,
                                                                                 std::string_view run_id) {
    auto guard = TRY(db.lock());
    return storage::worded(
        storage::query_optional<MergeIntegrationReceiptRow>(
            guard.conn(),
            "SELECT run_id, revision, current_session_id, project_path, source_worktree_path, source_branch, status, "
            "payload_json FROM merge_integration_runs WHERE run_id = ?1",
            [](sqlite::Statement const& s) -> sqlite::Result<MergeIntegrationReceiptRow> {
                return MergeIntegrationReceiptRow{TRY(storage::read_text(s, 0)), TRY(storage::read_i64(s, 1)),
                                                  TRY(storage::read_text(s, 2)), TRY(storage::read_text(s, 3)),
                                                  TRY(storage::read_text(s, 4)), TRY(storage::read_text(s, 5)),
                                                  TRY(storage::read_text(s, 6)), TRY(storage::read_text(s, 7))};
            },
            run_id),
        "Load merge integration receipt failed");
}

}  // namespace ravel
