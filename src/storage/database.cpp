/*
 * Hands out the mutex as a Guard and refuses once a Guard was destroyed by an exception thrown
 * during its life.
 */
#include "storage/database.h"

#include <fmt/format.h>

namespace ravel {

Database::Guard::~Guard() {
    // lock_ is released only after this body, so the flag is written under the mutex; a moved-from
    // Guard owns no lock and skips it.
    if (db_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) db_->poisoned_ = true;
}

Result<Database::Guard> Database::lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(AppError::database("Lock poisoned: " + poison_text()));
    return Guard(*this, std::move(lock));
}

std::string Database::poison_text() { return "poisoned lock: another task failed inside"; }

AppError db_error(std::string_view operation, sqlite::Error const& error) {
    return AppError::database(fmt::format("{}: {}", operation, error.message));
}

}  // namespace ravel
