// A session's goal (two columns of its `sessions` row) and its running
// digest (one `session_digests` row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel {

/// The stored digest of one session.
struct SessionDigestRow {
    std::string session_id;
    std::string digest;
    std::string updated_at;
    std::int32_t last_turn_index = -1;  ///< the last turn the digest covers

    bool operator==(SessionDigestRow const&) const = default;
};

/// The goal text; absent when the session has none or no row.
Result<std::optional<std::string>> get_session_goal(Database& db, std::string_view session_id);
/// Sets (or clears) the goal and its pinned flag; a missing row is no error.
Result<void> update_session_goal(Database& db, std::string_view session_id, std::optional<std::string> const& summary,
                                 bool pinned);
/// Replaces the goal only while it is not pinned; true when it was replaced.
Result<bool> refine_session_goal_if_unpinned(Database& db, std::string_view session_id,
                                             std::optional<std::string> const& summary);
Result<std::optional<SessionDigestRow>> get_session_digest(Database& db, std::string_view session_id);
/// Stores the digest; the last write wins, whatever its time or turn index.
Result<void> upsert_session_digest(Database& db, std::string_view session_id, std::string_view digest,
                                   std::string_view updated_at, std::int32_t last_turn_index);

}  // namespace ravel
