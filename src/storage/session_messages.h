// Session transcripts: replace, load, search and expire the stored messages
// of a session in `session_messages`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time_format.h"
#include "json/record.h"
#include "storage/database.h"

namespace ravel {

/// One stored message of a transcript.
struct SessionMessageRow {
    std::string id;  ///< unique across all sessions
    std::string session_id;
    std::string role;
    std::string content;
    std::string timestamp;
    std::optional<std::string> thinking_content;
    std::int32_t sort_order = 0;
    std::int32_t multi_agent_delegations = 0;
    std::optional<std::string> deliverables;  ///< JSON text kept for the interface, never read here

    bool operator==(SessionMessageRow const&) const = default;
};

/// One hit of a transcript search; written to JSON with camelCase keys.
struct SessionMessageSearchResult {
    std::string session_id;
    std::string session_name;
    std::string message_id;
    std::string role;
    std::string content_snippet;
    std::string timestamp;

    bool operator==(SessionMessageSearchResult const&) const = default;
};

/// Replaces the session's transcript with messages, in one transaction (each
/// row is stored under session_id, whatever its own field says). A message id
/// already stored under another session refuses the whole save.
Result<void> save_session_messages(Database& db, std::string_view session_id,
                                   std::span<SessionMessageRow const> messages);
/// The session's transcript by sort_order.
Result<std::vector<SessionMessageRow>> load_session_messages(Database& db, std::string_view session_id);
/// Messages of the project's closed sessions whose content contains query
/// literally (ASCII letters case-insensitively), newest first, at most limit.
Result<std::vector<SessionMessageSearchResult>> search_session_messages(Database& db, std::string_view project_path,
                                                                        std::string_view query, std::int32_t limit);
/// Deletes the messages of sessions closed before now minus retention_days;
/// returns how many were deleted.
Result<std::uint32_t> delete_expired_session_messages(Database& db, std::uint32_t retention_days,
                                                      SystemTime now = std::chrono::system_clock::now());
Result<bool> session_has_messages(Database& db, std::string_view session_id);

/// The query escaped for LIKE … ESCAPE '\': backslashes doubled, then "%" and
/// "_" preceded by a backslash.
std::string escape_like_query(std::string_view query);
/// The content whole when at most 200 bytes, else its first 200 bytes (cut back
/// to a character boundary) followed by "...".
std::string message_snippet(std::string_view content);

template <>
struct json::RecordSpec<SessionMessageSearchResult> {
    using R = SessionMessageSearchResult;
    static constexpr std::string_view name = "SessionMessageSearchResult";
    static constexpr FieldSpec fields[] = {
        required<&R::session_id>("sessionId"),     required<&R::session_name>("sessionName"),
        required<&R::message_id>("messageId"),     required<&R::role>("role"),
        required<&R::content_snippet>("contentSnippet"), required<&R::timestamp>("timestamp"),
    };
};

}  // namespace ravel
