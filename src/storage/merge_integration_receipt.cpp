/*
 * Loads one receipt row by its run id under the database lock and hands the columns back as
 * stored. The payload stays unparsed text, so judging it is left to the caller.
 */
#include "storage/merge_integration_receipt.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

// The result has three outcomes: an error, an empty optional for an unknown id, or the row.
// Database errors get the prefix given at the end of the call.
Result<std::optional<MergeIntegrationReceiptRow>> load_merge_integration_receipt(Database& db,
                                                                                 std::string_view run_id) {
    auto guard = TRY(db.lock());
    return storage::worded(
        storage::query_optional<MergeIntegrationReceiptRow>(
            guard.conn(),
            "SELECT run_id, revision, current_session_id, project_path, source_worktree_path, source_branch, status, "
            "payload_json FROM merge_integration_runs WHERE run_id = ?1",
            [](sqlite::Statement const& s) -> sqlite::Result<MergeIntegrationReceiptRow> {
                // The indexes follow the column order of the SELECT above, so the two must change
                // together. The first column that cannot be read ends the decoding with its error.
                auto run_id = TRY(storage::read_text(s, 0));
                auto const revision = TRY(storage::read_i64(s, 1));
                auto current_session_id = TRY(storage::read_text(s, 2));
                auto project_path = TRY(storage::read_text(s, 3));
                auto source_worktree_path = TRY(storage::read_text(s, 4));
                auto source_branch = TRY(storage::read_text(s, 5));
                auto status = TRY(storage::read_text(s, 6));
                auto payload_json = TRY(storage::read_text(s, 7));
                // The values are matched to the struct's members by position. Most are strings, so
                // swapping two of them would still compile.
                return MergeIntegrationReceiptRow{std::move(run_id), revision, std::move(current_session_id),
                                                  std::move(project_path), std::move(source_worktree_path),
                                                  std::move(source_branch), std::move(status), std::move(payload_json)};
            },
            run_id),
        "Load merge integration receipt failed");
}

}  // namespace ravel
