/*
 * Reads, revokes and counts rows of the tables behind remote access, and gives a link row its JSON
 * form. Each public function takes the database lock, prepares one statement under it and turns a
 * failure into an error that names the step. Listing passes each row through read_link, whose
 * strict column readers depend on the order of the SELECT list.
 */
#include "remote/private_links.h"

#include <fmt/format.h>

#include "json/record.h"
#include "storage/database.h"

namespace ravel::json {

template <>
struct RecordSpec<PrivateLinkRow> {
    static constexpr std::string_view name = "PrivateLinkRow";
    // These are JSON names only: rows are filled from SQL by position, so renaming one here leaves
    // the query alone. The entries marked optional are the std::optional members of the row.
    static constexpr FieldSpec fields[] = {
        required<&PrivateLinkRow::id>("id"),
        required<&PrivateLinkRow::account_id>("accountId"),
        required<&PrivateLinkRow::device_id>("deviceId"),
        required<&PrivateLinkRow::device_name>("deviceName"),
        required<&PrivateLinkRow::device_platform>("devicePlatform"),
        required<&PrivateLinkRow::device_fingerprint>("deviceFingerprint"),
        required<&PrivateLinkRow::privilege_tier>("privilegeTier"),
        required<&PrivateLinkRow::status>("status"),
        required<&PrivateLinkRow::created_at>("createdAt"),
        optional<&PrivateLinkRow::suspended_at>("suspendedAt"),
        optional<&PrivateLinkRow::revoked_at>("revokedAt"),
        optional<&PrivateLinkRow::last_connected_at>("lastConnectedAt"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::PrivateLinkRow)

namespace ravel {

namespace {

// Words for the error texts; default stands for SQLITE_BLOB, the one storage class left.
char const* type_name(int type) {
    switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
    }
}

// Strict column reads: a value of another storage class is a row error.
std::expected<std::string, std::string> text_column(sqlite::Statement& stmt, int col) {
    // SQLite would convert a number to text on request, so the class is checked before the value
    // is read. A NULL device_name gives "Invalid column type Null at index: 3, name: device_name".
    int type = stmt.column_type(col);
    if (type != SQLITE_TEXT)
        return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col,
                                           stmt.column_name(col)));
    return stmt.column_text(col);
}

// An empty optional comes back only for NULL in a nullable column; with nullable false, a success
// always holds a value.
std::expected<std::optional<std::int64_t>, std::string> int_column(sqlite::Statement& stmt, int col, bool nullable) {
    int type = stmt.column_type(col);
    if (type == SQLITE_NULL && nullable) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER)
        return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col,
                                           stmt.column_name(col)));
    return std::optional<std::int64_t>(stmt.column_int64(col));
}

std::expected<PrivateLinkRow, std::string> read_link(sqlite::Statement& stmt) {
    PrivateLinkRow row;
    // The pointers follow columns 0 to 7 of the SELECT in list_private_links; a column added or
    // moved there has to move here too.
    std::string* texts[] = {&row.id, &row.account_id, &row.device_id, &row.device_name,
                            &row.device_platform, &row.device_fingerprint, &row.privilege_tier, &row.status};
    for (int i = 0; i < 8; ++i) {
        auto t = text_column(stmt, i);
        if (!t) return std::unexpected(std::move(t.error()));
        *texts[i] = std::move(*t);
    }
    auto created = int_column(stmt, 8, false);
    if (!created) return std::unexpected(std::move(created.error()));
    // The first dereference opens the expected, the second the optional, which is filled because
    // NULL was refused.
    row.created_at = **created;
    std::optional<std::int64_t>* times[] = {&row.suspended_at, &row.revoked_at, &row.last_connected_at};
    for (int i = 0; i < 3; ++i) {
        // Columns 9, 10 and 11 are suspended_at, revoked_at and last_connected_at.
        auto t = int_column(stmt, 9 + i, true);
        if (!t) return std::unexpected(std::move(t.error()));
        *times[i] = *t;
    }
    return row;
}

}  // namespace

Result<std::vector<PrivateLinkRow>> list_private_links(Database& db) {
    // Held to the end of the function, and declared before the statement so that the statement is
    // destroyed first, still under the lock.
    auto g = TRY(db.lock());
    auto stmt = g->prepare(
        "SELECT id, account_id, device_id, device_name, device_platform, device_fingerprint, privilege_tier, "
        "status, created_at, suspended_at, revoked_at, last_connected_at FROM private_links "
        "ORDER BY created_at DESC");
    if (!stmt) return std::unexpected(db_error("Prepare list links", stmt.error()));
    std::vector<PrivateLinkRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error("Query links", more.error()));
        if (!*more) break;
        // One row that cannot be read fails the whole list.
        auto row = read_link(*stmt);
        if (!row) return std::unexpected(AppError::database("Row links: " + row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<void> revoke_private_link(Database& db, std::string const& link_id, std::int64_t now) {
    auto g = TRY(db.lock());
    auto stmt = g->prepare("UPDATE private_links SET status = 'revoked', revoked_at = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(db_error("Revoke link", stmt.error()));
    // Values bind by number, not by place in the text: link_id is ?1 and now is ?2, though ?2
    // comes first in the SQL.
    if (auto b = stmt->bind_all(link_id, now); !b) return std::unexpected(db_error("Revoke link", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Revoke link", r.error()));
    return {};
}

Result<std::int64_t> count_remote_audit_events(Database& db, std::string const& device_id) {
    auto g = TRY(db.lock());
    auto stmt = g->prepare("SELECT COUNT(*) FROM remote_audit_events WHERE device_id = ?1");
    if (!stmt) return std::unexpected(db_error("Count remote audit", stmt.error()));
    if (auto b = stmt->bind_all(device_id); !b) return std::unexpected(db_error("Count remote audit", b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error("Count remote audit", row.error()));
    // COUNT gives one row even for an unknown device, with 0 in it.
    return *row ? stmt->column_int64(0) : 0;
}

}  // namespace ravel
