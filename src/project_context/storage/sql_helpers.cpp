/*
 * Reports a failed store read at debug level, so spdlog's default level hides it.
 */
#include "project_context/storage/sql_helpers.h"

#include <spdlog/spdlog.h>

namespace ravel::project_context::storage {

void log_read_degraded(sqlite::Error const& error) {
    spdlog::debug("project context read degraded: {}", error.message);
}

}  // namespace ravel::project_context::storage
