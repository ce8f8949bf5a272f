/*
 * Stores the messages of a session, searches them by text and removes those of sessions closed
 * long ago. A save replaces the session's whole list inside one transaction, and a load returns it
 * by sort_order. Search covers only closed sessions of one project and shortens each hit to a
 * snippet. Every database function holds the lock while its statements run; the text helpers need
 * none.
 */
#include "storage/session_messages.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Counted in bytes, not characters, and without the "..." that follows a cut.
constexpr std::size_t kSnippetBytes = 200;

// Reads by position, so the order must match the SELECT in load_session_messages.
sqlite::Result<SessionMessageRow> message_from_row(sqlite::Statement const& s) {
    SessionMessageRow m;
    m.id = TRY(storage::read_text(s, 0));
    m.session_id = TRY(storage::read_text(s, 1));
    m.role = TRY(storage::read_text(s, 2));
    m.content = TRY(storage::read_text(s, 3));
    m.timestamp = TRY(storage::read_text(s, 4));
    m.thinking_content = TRY(storage::read_optional_text(s, 5));
    m.sort_order = TRY(storage::read_i32(s, 6));
    m.multi_agent_delegations = TRY(storage::read_i32(s, 7));
    m.deliverables = TRY(storage::read_optional_text(s, 8));
    return m;
}

// Positions match the SELECT in search_session_messages; the full content is read and cut here,
// not in SQL.
sqlite::Result<SessionMessageSearchResult> search_hit_from_row(sqlite::Statement const& s) {
    SessionMessageSearchResult r;
    r.session_id = TRY(storage::read_text(s, 0));
    r.session_name = TRY(storage::read_text(s, 1));
    r.message_id = TRY(storage::read_text(s, 2));
    r.role = TRY(storage::read_text(s, 3));
    r.content_snippet = message_snippet(TRY(storage::read_text(s, 4)));
    r.timestamp = TRY(storage::read_text(s, 5));
    return r;
}

}  // namespace

std::string escape_like_query(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (char c : query) {
        // The backslash is escaped as well, since it is the escape character itself: 50%_a becomes
        // 50\%\_a. Without this, a query of % would match every message.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// Content of exactly 200 bytes comes back whole; 201 bytes of ASCII become 200 plus the dots, 203
// in all.
std::string message_snippet(std::string_view content) {
    if (content.size() <= kSnippetBytes) return std::string(content);
    // Cutting at a plain byte offset could split a multi-byte character and leave invalid UTF-8.
    std::string out(utf8_prefix(content, kSnippetBytes));
    out += "...";
    return out;
}

// A message id is unique across all sessions. The upsert keeps a repeated id
// within one save (the later message wins) but changes nothing when the id is
// stored under another session; that save is refused as a whole rather than
// moving the message away from its session.
Result<void> save_session_messages(Database& db, std::string_view session_id,
                                   std::span<SessionMessageRow const> messages) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin transaction failed", tx.error()));
    // The old rows go first, so messages absent from the new list disappear, and an empty list
    // clears the session. The later inserts can then only conflict with an id repeated in this
    // list or one held by another session.
    if (auto deleted = storage::exec_statement(conn, "DELETE FROM session_messages WHERE session_id = ?1", session_id);
        !deleted)
        return std::unexpected(db_error("Delete old messages failed", deleted.error()));
    auto insert = conn.prepare(
        "INSERT INTO session_messages (id, session_id, role, content, timestamp, thinking_content, sort_order, "
        "multi_agent_delegations, deliverables) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(id) DO UPDATE SET role = excluded.role, content = excluded.content, "
        "timestamp = excluded.timestamp, thinking_content = excluded.thinking_content, "
        "sort_order = excluded.sort_order, multi_agent_delegations = excluded.multi_agent_delegations, "
        "deliverables = excluded.deliverables WHERE session_messages.session_id = excluded.session_id");
    if (!insert) return std::unexpected(db_error("Prepare insert failed", insert.error()));
    for (auto const& m : messages) {
        (void)insert->reset();
        // Binds the session_id argument; the session_id inside each message is ignored.
        auto bound = insert->bind_all(m.id, session_id, m.role, m.content, m.timestamp, m.thinking_content,
                                      m.sort_order, m.multi_agent_delegations, m.deliverables);
        if (!bound) return std::unexpected(db_error("Insert message failed", bound.error()));
        auto changed = insert->run();
        if (!changed) return std::unexpected(db_error("Insert message failed", changed.error()));
        // No changed row means the WHERE of the upsert held it back. Returning before the commit
        // keeps the delete above from taking effect.
        if (*changed == 0)
            return std::unexpected(AppError::database(
                fmt::format("Insert message failed: message {} belongs to another session", m.id)));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit failed", committed.error()));
    return {};
}

Result<std::vector<SessionMessageRow>> load_session_messages(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    return storage::list_rows<SessionMessageRow>(
        guard.conn(),
        "SELECT id, session_id, role, content, timestamp, thinking_content, sort_order, multi_agent_delegations, "
        "deliverables FROM session_messages WHERE session_id = ?1 ORDER BY sort_order ASC",
        message_from_row, session_id);
}

Result<std::vector<SessionMessageSearchResult>> search_session_messages(Database& db, std::string_view project_path,
                                                                        std::string_view query, std::int32_t limit) {
    // An empty query becomes %%, which matches any content.
    std::string pattern = "%" + escape_like_query(query) + "%";
    auto guard = TRY(db.lock());
    // The ESCAPE clause must name the same character escape_like_query adds. The limit goes to
    // SQLite as it is, where a negative value means no limit.
    return storage::list_rows<SessionMessageSearchResult>(
        guard.conn(),
        "SELECT sm.session_id, s.name, sm.id, sm.role, sm.content, sm.timestamp FROM session_messages sm JOIN "
        "sessions s ON sm.session_id = s.id WHERE s.project_path = ?1 AND s.status = 'closed' AND sm.content LIKE ?2 "
        "ESCAPE '\\' ORDER BY sm.timestamp DESC LIMIT ?3",
        search_hit_from_row, project_path, pattern, limit);
}

// Removes only messages; the session rows stay. With 0 days, the cut-off is now.
Result<std::uint32_t> delete_expired_session_messages(Database& db, std::uint32_t retention_days, SystemTime now) {
    using namespace std::chrono;
    // A cut-off before the earliest time the clock can hold is older than any
    // close time: nothing is old enough.
    auto const now_s = floor<seconds>(now.time_since_epoch());
    // Rounded up, so that a cut-off of min_s or later still converts to SystemTime without
    // overflow.
    auto const min_s = ceil<seconds>(SystemTime::min().time_since_epoch()).count();
    // Counted in whole seconds and 64 bits: 30 days are 2,592,000 seconds, and even the largest
    // day count fits, where clock ticks might overflow.
    auto const cutoff_s = now_s.count() - static_cast<std::int64_t>(retention_days) * 86'400;
    if (cutoff_s < min_s) return 0u;
    // Puts back the fraction of a second that floor took off: for a time of 10.250 s, now_s is 10
    // and 0.250 is added again.
    SystemTime const cutoff_time = SystemTime(seconds(cutoff_s)) + (now.time_since_epoch() - now_s);
    std::string cutoff = rfc3339_millis_utc(cutoff_time);
    auto guard = TRY(db.lock());
    // Compares times as text, which gives time order only if closed_at has the same format as the
    // cut-off. A session closed exactly at the cut-off keeps its messages.
    auto deleted = storage::exec_statement(
        guard.conn(),
        "DELETE FROM session_messages WHERE session_id IN (SELECT id FROM sessions WHERE closed_at IS NOT NULL AND "
        "closed_at < ?1)",
        cutoff);
    if (!deleted) return std::unexpected(db_error("Delete expired messages failed", deleted.error()));
    return static_cast<std::uint32_t>(*deleted);
}

Result<bool> session_has_messages(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    // EXISTS yields one row holding 0 or 1, and SQLite stops at the first message it finds.
    auto exists = storage::query_optional<bool>(
        guard.conn(), "SELECT EXISTS(SELECT 1 FROM session_messages WHERE session_id = ?1)",
        [](sqlite::Statement const& s) { return storage::read_flag_i64(s, 0); }, session_id);
    if (!exists) return std::unexpected(db_error("Query failed", exists.error()));
    return exists->value_or(false);
}

}  // namespace ravel
