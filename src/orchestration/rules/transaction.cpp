/*
 * Filters the statements rules prepare on a borrowed transaction: the first word of the SQL
 * decides whether it is refused or passed to the connection.
 */
#include "orchestration/rules/transaction.h"

#include <array>

#include "core/text.h"

namespace ravel::orchestration {

// Compares the whole leading run of letters, ignoring case. "  Commit;" gives "commit" and
// matches, "beginning" does not, and an END later in a CASE expression is not looked at.
bool is_transaction_control(std::string_view sql) {
    std::string_view text = trim_start(sql);
    std::size_t end = 0;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z')))
        ++end;
    std::string const word = to_lower_ascii(text.substr(0, end));
    static constexpr std::array<std::string_view, 6> kControl = {"begin", "commit", "end", "rollback", "savepoint",
                                                                 "release"};
    for (std::string_view control : kControl)
        if (word == control) return true;
    return false;
}

sqlite::Result<sqlite::Statement> OrchestrationTx::prepare(std::string_view sql) {
    if (is_transaction_control(sql))
        return std::unexpected(sqlite::Error{SQLITE_MISUSE, SQLITE_MISUSE,
                                            "transaction control belongs to the calling store operation"});
    return conn_->prepare(sql);
}

}  // namespace ravel::orchestration
