/*
 * Supplies the lock, transaction and clock for store operations, which lock the connection, begin
 * on it and commit last; leaving earlier makes the destructor roll back.
 */
#include "orchestration/store/frame.h"

#include <utility>

namespace ravel::orchestration {

OrchestrationClock const& system_orchestration_clock() {
    static OrchestrationClock const clock = [] { return now_millis(); };
    return clock;
}

Result<Database::Guard> lock_orchestration(Database& db, std::string_view context) {
    auto guard = db.lock();
    if (!guard) return std::unexpected(database_error(context, "poisoned mutex"));
    return std::move(*guard);
}

Result<StoreTransaction> StoreTransaction::begin(sqlite::Connection& conn, std::string_view context) {
    auto begun = conn.execute_batch("BEGIN IMMEDIATE");
    if (!begun) return std::unexpected(database_error(context, begun.error()));
    return StoreTransaction(conn);
}

// Clearing the source's pointer leaves the rollback to the new owner. conn_ has to be declared
// before tx_, which is built from it.
StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), tx_(*conn_) {}

StoreTransaction::~StoreTransaction() {
    // SQLite reports autocommit 0 while a transaction is open, so a committed one is left alone.
    if (conn_ && conn_->raw() && sqlite3_get_autocommit(conn_->raw()) == 0) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> StoreTransaction::commit(std::string_view context) {
    auto committed = conn_->execute_batch("COMMIT");
    if (!committed) return std::unexpected(database_error(context, committed.error()));
    return {};
}

}  // namespace ravel::orchestration
