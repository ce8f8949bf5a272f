// The open transaction every orchestration rule runs in. A store operation
// locks the connection, begins the immediate transaction and hands the rules
// this view of it; the view prepares statements but cannot begin, commit or
// roll back, so a rule can never end the transaction it was given.
#pragma once

#include <string_view>

#include "core/result.h"
#include "orchestration/values.h"
#include "storage/sqlite.h"

namespace ravel::orchestration {

class StoreTransaction;

/// A borrowed, already open immediate transaction.
class OrchestrationTx {
public:
    OrchestrationTx(OrchestrationTx const&) = delete;
    OrchestrationTx& operator=(OrchestrationTx const&) = delete;

    /// Prepares one statement; transaction control (BEGIN, COMMIT, END,
    /// ROLLBACK, SAVEPOINT, RELEASE) is refused with SQLITE_MISUSE.
    sqlite::Result<sqlite::Statement> prepare(std::string_view sql);
    /// The view of a transaction the caller already holds open on this
    /// connection (the merge fence's own immediate transaction).
    static OrchestrationTx within_open_transaction(sqlite::Connection& conn) { return OrchestrationTx(conn); }
    /// Rows changed by the last finished statement.
    int changes() const { return conn_->changes(); }

private:
    friend class StoreTransaction;
    explicit OrchestrationTx(sqlite::Connection& conn) : conn_(&conn) {}
    sqlite::Connection* conn_;
};

/// Whether a statement text starts with a transaction-control keyword.
bool is_transaction_control(std::string_view sql);

/// An SQLite result turned into the store's storage error "{context}: {cause}".
template <class T>
Result<T> in_context(sqlite::Result<T> result, std::string_view context) {
    if (!result) return std::unexpected(database_error(context, result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace ravel::orchestration
