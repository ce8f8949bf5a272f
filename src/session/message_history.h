// A session's saved chat transcript as the front end hands it over: the
// message record of the IPC commands, its conversion to and from the stored
// rows, and the save, load, search and expiry of transcripts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "storage/session_messages.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// A file a message delivered, with where it came from.
struct DeliverableRecord {
    std::string path;
    std::string source;

    bool operator==(DeliverableRecord const&) const = default;
};

/// One chat message as the front end sends and receives it (camelCase keys;
/// every key is written, absent values as null).
struct SessionMessagePayload {
    std::string id;  ///< unique across all sessions
    std::string role;
    std::string content;
    std::string timestamp;
    std::optional<std::string> thinking_content;
    std::int32_t sort_order = 0;
    std::int32_t multi_agent_delegations = 0;
    std::optional<std::vector<DeliverableRecord>> deliverables;

    bool operator==(SessionMessagePayload const&) const = default;
};

/// The stored row of a payload: no or an empty deliverables list is NULL,
/// any other list its compact JSON text.
SessionMessageRow message_row_from_payload(SessionMessagePayload const& payload, std::string const& session_id);
/// The payload of a stored row; deliverables text that does not read as a
/// list of deliverables becomes none.
SessionMessagePayload message_payload_from_row(SessionMessageRow row);

/// Replaces everything stored for the session with messages (refused for an
/// orchestration-owned session, and for a message id stored under another
/// session).
std::expected<void, std::string> save_session_messages(AppState& state, std::string const& session_id,
                                                       std::vector<SessionMessagePayload> const& messages);
/// The session's stored transcript by ascending sort order (empty when none).
std::expected<std::vector<SessionMessagePayload>, std::string> load_session_messages(AppState& state,
                                                                                     std::string const& session_id);
/// Messages of the project's closed sessions that contain query literally,
/// newest first: at most 100 read, then those of orchestration-owned
/// sessions dropped.
std::expected<std::vector<SessionMessageSearchResult>, std::string> search_session_messages(
    AppState& state, std::string const& project_path, std::string const& query);
/// Deletes the transcripts of sessions closed more than retention_days ago;
/// the number of messages deleted.
std::expected<std::uint32_t, std::string> cleanup_expired_session_logs(AppState& state, std::uint32_t retention_days);

}  // namespace ravel::session

namespace ravel::json {

template <>
struct RecordSpec<session::DeliverableRecord> {
    using R = session::DeliverableRecord;
    static constexpr std::string_view name = "DeliverableRecord";
    static constexpr FieldSpec fields[] = {required<&R::path>("path"), required<&R::source>("source")};
};

template <>
struct RecordSpec<session::SessionMessagePayload> {
    using R = session::SessionMessagePayload;
    static constexpr std::string_view name = "SessionMessagePayload";
    static constexpr FieldSpec fields[] = {
        required<&R::id>("id"),
        required<&R::role>("role"),
        required<&R::content>("content"),
        required<&R::timestamp>("timestamp"),
        optional<&R::thinking_content>("thinkingContent"),
        required<&R::sort_order>("sortOrder"),
        optional<&R::multi_agent_delegations>("multiAgentDelegations"),
        optional<&R::deliverables>("deliverables"),
    };
};

}  // namespace ravel::json
