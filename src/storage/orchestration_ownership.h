// Whether an orchestration run owns a session: the question an agent launch
// asks before it decides how locked down the session's CLI must run.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace ravel {

/// True when the session id, exactly as given, is recorded as an
/// orchestration-managed session, as the session of a step attempt or as the
/// session of a review execution; an id that is blank after trimming is never
/// managed (no query is made). Errors begin with "Lock managed
/// session lookup failed: " (poisoned lock) or "Read managed session lookup
/// failed: " (the query failed), followed by the cause.
std::expected<bool, std::string> is_orchestration_managed_session_id(Database& db, std::string_view session_id);

}  // namespace ravel
