/*
 * Converts chat transcripts between the front end's payloads and the stored rows, and saves,
 * loads, searches and expires them through the database in `state.db`. Saving and loading ask the
 * orchestration guard first and stop with its error, whereas the search drops owned sessions from
 * its hits and the expiry makes no such check here. Storage errors reach the caller as their
 * message text. Several functions share a name with the storage function they call, so the
 * `ravel::` prefix on those calls tells the two apart.
 */
#include "session/message_history.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "session/orchestration_guard.h"
#include "storage/database.h"

namespace ravel::session {

namespace {

// Applies to the hits read, before owned sessions are filtered out. If 30 of 100 hits belong to
// owned sessions, the caller gets 70, even when further matches exist.
constexpr std::int32_t kSearchHitLimit = 100;

// "Ok(true)" or "Err(DatabaseError(...))", as the save's verification line
// prints the existence check.
std::string verification_debug_form(Result<bool> const& verified) {
    if (verified) return fmt::format("Ok({})", *verified);
    return fmt::format("Err({})", verified.error().debug());
}

}  // namespace

// The payload carries no session id, so the caller's id is stamped on the row.
SessionMessageRow message_row_from_payload(SessionMessagePayload const& payload, std::string const& session_id) {
    SessionMessageRow row;
    row.id = payload.id;
    row.session_id = session_id;
    row.role = payload.role;
    row.content = payload.content;
    row.timestamp = payload.timestamp;
    row.thinking_content = payload.thinking_content;
    row.sort_order = payload.sort_order;
    row.multi_agent_delegations = payload.multi_agent_delegations;
    // An absent and an empty list both leave the column unset, so a payload saved with an empty
    // list loads back with no list and does not compare equal to the original.
    if (payload.deliverables && !payload.deliverables->empty())
        row.deliverables = dump_json(json::write(*payload.deliverables));
    return row;
}

// Takes the row by value so that its strings can be moved into the payload instead of copied.
SessionMessagePayload message_payload_from_row(SessionMessageRow row) {
    SessionMessagePayload payload;
    payload.id = std::move(row.id);
    payload.role = std::move(row.role);
    payload.content = std::move(row.content);
    payload.timestamp = std::move(row.timestamp);
    payload.thinking_content = std::move(row.thinking_content);
    payload.sort_order = row.sort_order;
    payload.multi_agent_delegations = row.multi_agent_delegations;
    if (row.deliverables) {
        // Text that is not JSON and JSON of another shape both end here quietly: the deliverables
        // stay unset and the rest of the message still loads.
        if (auto parsed = parse_json(*row.deliverables)) {
            if (auto list = json::read<std::vector<DeliverableRecord>>(*parsed))
                payload.deliverables = std::move(*list);
        }
    }
    return payload;
}

std::expected<void, std::string> save_session_messages(AppState& state, std::string const& session_id,
                                                       std::vector<SessionMessagePayload> const& messages) {
    // Must come before the storage call, because a save replaces the stored transcript.
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "persisted to history"));
    spdlog::info("[save_session_messages] Received {} messages for session {}", messages.size(), session_id);
    std::vector<SessionMessageRow> rows;
    rows.reserve(messages.size());
    for (auto const& m : messages) rows.push_back(message_row_from_payload(m, session_id));

    Database& db = *state.db;
    if (auto saved = ravel::save_session_messages(db, session_id, rows); !saved) {
        std::string const text = saved.error().message();
        spdlog::error("[save_session_messages] FAILED to save {} messages for session {}: {}", rows.size(), session_id,
                      text);
        return std::unexpected(text);
    }
    // The read-back is only reported; whatever it says, the save stands.
    auto verified = session_has_messages(db, session_id);
    spdlog::info("[save_session_messages] Saved {} messages for session {} — verified in DB: {}", rows.size(),
                 session_id, verification_debug_form(verified));
    return {};
}

std::expected<std::vector<SessionMessagePayload>, std::string> load_session_messages(AppState& state,
                                                                                     std::string const& session_id) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "loaded from history"));
    spdlog::info("[load_session_messages] Loading messages for session {}", session_id);
    auto rows = ravel::load_session_messages(*state.db, session_id);
    if (!rows) {
        std::string const text = rows.error().message();
        spdlog::error("[load_session_messages] FAILED for session {}: {}", session_id, text);
        return std::unexpected(text);
    }
    spdlog::info("[load_session_messages] Found {} messages for session {}", rows->size(), session_id);
    std::vector<SessionMessagePayload> out;
    out.reserve(rows->size());
    // Moves the contents out of each row, so `rows` must not be read after this loop.
    for (auto& row : *rows) out.push_back(message_payload_from_row(std::move(row)));
    return out;
}

std::expected<std::vector<SessionMessageSearchResult>, std::string> search_session_messages(
    AppState& state, std::string const& project_path, std::string const& query) {
    auto hits = ravel::search_session_messages(*state.db, project_path, query, kSearchHitLimit);
    if (!hits) return std::unexpected(hits.error().message());
    std::vector<SessionMessageSearchResult> kept;
    kept.reserve(hits->size());
    for (auto& hit : *hits) {
        // Ownership is looked up for each hit. A failed lookup fails the whole search, since a hit
        // of unknown ownership must not be returned.
        auto owned = is_orchestration_managed_session(state, hit.session_id);
        if (!owned) return std::unexpected(std::move(owned.error()));
        // Appending in reading order keeps the order that storage delivered.
        if (!*owned) kept.push_back(std::move(hit));
    }
    return kept;
}

std::expected<std::uint32_t, std::string> cleanup_expired_session_logs(AppState& state, std::uint32_t retention_days) {
    auto deleted = delete_expired_session_messages(*state.db, retention_days);
    if (!deleted) return std::unexpected(deleted.error().message());
    return *deleted;
}

}  // namespace ravel::session
