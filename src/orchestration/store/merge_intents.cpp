/*
 * Each function validates its arguments, takes the orchestration lock and runs one SELECT on
 * orchestration_merge_operations, so nothing here writes. Rows become records through
 * map_merge_intent, which reads by position and therefore depends on the kMergeIntentColumns list
 * in the SQL. Refused arguments and an unknown key come back as invalid input, while SQLite and
 * decoding failures carry a context text naming the operation.
 */
#include "orchestration/store/merge_intents.h"

#include <fmt/format.h>

#include "orchestration/rows.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/store/frame.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

// Looks the row up by key alone, without a status filter. A missing row is an error here, so a
// caller that treats absence as normal has to handle the invalid input.
Result<OrchestrationMergeIntent> get_orchestration_merge_intent(Database& db, std::string_view operation_key) {
    TRY_VOID(non_empty(operation_key, "operationKey"));
    auto guard = TRY(lock_orchestration(db, "Lock orchestration merge intent failed"));
    constexpr std::string_view context = "Read orchestration merge intent failed";
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format(
                                   "SELECT {} FROM orchestration_merge_operations WHERE operation_key = ?1",
                                   kMergeIntentColumns)),
                               context));
    TRY_VOID(in_context(stmt.bind_all(operation_key), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(fmt::format("merge intent {} does not exist", operation_key)));
    return in_context(map_merge_intent(stmt), context);
}

// Sorts by operation_key after created_at, so intents created at the same time still come back in
// a stable order. A run without pending intents, or an unknown run, gives an empty vector and no
// error.
Result<std::vector<OrchestrationMergeIntent>> list_pending_orchestration_merge_intents(Database& db,
                                                                                      std::string_view run_id) {
    TRY_VOID(non_empty(run_id, "runId"));
    auto guard = TRY(lock_orchestration(db, "Lock pending orchestration merge intents failed"));
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format(
                                   "SELECT {} FROM orchestration_merge_operations WHERE run_id = ?1 AND status = "
                                   "'intent' ORDER BY created_at, operation_key",
                                   kMergeIntentColumns)),
                               "Read pending orchestration merge intents failed"));
    TRY_VOID(in_context(stmt.bind_all(run_id), "Query pending orchestration merge intents failed"));
    std::vector<OrchestrationMergeIntent> intents;
    // The flag only picks the error text: a failing first step is reported as the query failing,
    // and a failure on, say, the third step as a decode failure after two good rows. Either way
    // the rows collected so far are dropped.
    for (bool first = true;; first = false) {
        auto row = stmt.step();
        if (!row)
            return std::unexpected(database_error(first ? "Query pending orchestration merge intents failed"
                                                        : "Decode pending orchestration merge intents failed",
                                                  row.error()));
        if (!*row) break;
        intents.push_back(TRY(in_context(map_merge_intent(stmt), "Decode pending orchestration merge intents failed")));
    }
    return intents;
}

// Counts a row of whatever status as existing.
Result<bool> orchestration_merge_operation_exists(Database& db, std::string_view run_id, std::string_view step_id,
                                                  std::int64_t attempt) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    if (attempt <= 0) return std::unexpected(invalid_input("attempt must be positive"));
    auto guard = TRY(lock_orchestration(db, "Lock orchestration merge operation lookup failed"));
    constexpr std::string_view context = "Read orchestration merge operation failed";
    auto stmt = TRY(in_context(guard.conn().prepare("SELECT EXISTS (SELECT 1 FROM orchestration_merge_operations "
                                                    "WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3)"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt), context));
    // SELECT EXISTS yields one row holding 0 or 1 even when nothing matches, so no row at all is a
    // database error and not a "no".
    if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "no row"));
    return stmt.column_int64(0) == 1;
}

}  // namespace ravel::orchestration
