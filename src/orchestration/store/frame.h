// The frame every orchestration store operation runs in: the connection lock
// with its own context, the immediate transaction that rolls back on every
// way out but the commit, and the clock read once per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "orchestration/rules/transaction.h"
#include "storage/database.h"

namespace ravel::orchestration {

/// Milliseconds since the Unix epoch; tests pass a clock they set.
using OrchestrationClock = std::function<std::int64_t()>;

/// The wall clock (now_millis).
OrchestrationClock const& system_orchestration_clock();

inline constexpr std::string_view kLockOrchestrationDatabase = "Lock orchestration database failed";

/// Locks the connection; a poisoned lock reads "{context}: poisoned mutex".
Result<Database::Guard> lock_orchestration(Database& db, std::string_view context = kLockOrchestrationDatabase);

/// "BEGIN IMMEDIATE" on a locked connection. Unless commit() succeeded, the
/// destructor asks SQLite whether a transaction is still open and, if so,
/// rolls it back, ignoring a failed rollback.
class StoreTransaction {
public:
    static Result<StoreTransaction> begin(sqlite::Connection& conn, std::string_view context);
    /// Takes over a transaction the operation already began itself (a read
    /// transaction opened with "BEGIN DEFERRED").
    static StoreTransaction adopt(sqlite::Connection& conn) { return StoreTransaction(conn); }
    StoreTransaction(StoreTransaction&& other) noexcept;
    StoreTransaction& operator=(StoreTransaction&&) = delete;
    ~StoreTransaction();

    /// The view the rules run on.
    OrchestrationTx& tx() { return tx_; }
    /// "COMMIT"; a failure reads "{context}: {cause}" and the open
    /// transaction is still rolled back by the destructor.
    Result<void> commit(std::string_view context);

private:
    explicit StoreTransaction(sqlite::Connection& conn) : conn_(&conn), tx_(conn) {}
    sqlite::Connection* conn_;
    OrchestrationTx tx_;
};

}  // namespace ravel::orchestration
