/*
 * Stores guides as JSON text per project, through single-statement methods and one replacing save.
 * The single-statement methods lock, run and word their error. The save runs a delete and an
 * insert in one transaction, and picks an id from the caller's clock value, moving on when that id
 * is taken. The table is the only state carried between calls.
 */
#include "storage/guide_store.h"

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// Both times come from one statement, in which SQLite keeps 'now' fixed, so a fresh row has equal
// created_at and updated_at.
constexpr char const* kInsertGuide =
    "INSERT INTO implementation_guides (id, project_path, data_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))";
constexpr char const* kDeleteProjectGuides = "DELETE FROM implementation_guides WHERE project_path = ?1";

// An id clash is retried with the next millisecond this many times at most.
constexpr int kIdAttempts = 1000;

using storage::exec_statement;
using storage::worded_done;

// The extended code separates a taken id from other constraint failures, which a different id
// would not cure.
bool is_primary_key_clash(sqlite::Error const& e) { return e.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY; }

}  // namespace

Result<void> GuideStore::insert_guide(std::string_view id, std::string_view project_path, std::string_view data_json) {
    auto guard = TRY(db_.lock());
    return worded_done(exec_statement(guard.conn(), kInsertGuide, id, project_path, data_json), "Insert guide failed");
}

Result<void> GuideStore::update_guide(std::string_view id, std::string_view data_json) {
    auto guard = TRY(db_.lock());
    // The document binds to ?1 and the id to ?2, the reverse of the method's parameters.
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE implementation_guides SET data_json = ?1, updated_at = datetime('now') "
                                      "WHERE id = ?2",
                                      data_json, id),
                       "Update guide failed");
}

Result<std::optional<StoredGuide>> GuideStore::get_guide_for_project(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return storage::worded(
        storage::query_optional<StoredGuide>(
            guard.conn(),
            "SELECT id, data_json FROM implementation_guides WHERE project_path = ?1 ORDER BY updated_at DESC LIMIT 1",
            [](sqlite::Statement const& s) -> sqlite::Result<StoredGuide> {
                auto id = TRY(storage::read_text(s, 0));
                auto data_json = TRY(storage::read_text(s, 1));
                return StoredGuide{std::move(id), std::move(data_json)};
            },
            project_path),
        "Get guide failed");
}

Result<void> GuideStore::delete_guide(std::string_view id) {
    auto guard = TRY(db_.lock());
    return worded_done(exec_statement(guard.conn(), "DELETE FROM implementation_guides WHERE id = ?1", id), "Delete guide failed");
}

Result<void> GuideStore::delete_guides_for_project(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return worded_done(exec_statement(guard.conn(), kDeleteProjectGuides, project_path), "Delete guides for project failed");
}

std::expected<std::string, GuideSaveError> GuideStore::replace_project_guide(std::string_view project_path,
                                                                            std::string_view data_json,
                                                                            std::int64_t now_ms) {
    using Step = GuideSaveError::Step;
    auto guard = db_.lock();
    if (!guard) return std::unexpected(GuideSaveError{Step::Clear, guard.error()});
    auto& conn = guard->conn();

    // Immediate takes SQLite's write lock at the start, so no other connection can write between
    // the delete and the insert.
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(GuideSaveError{Step::Clear, db_error("Delete guides for project failed", tx.error())});
    if (auto r = exec_statement(conn, kDeleteProjectGuides, project_path); !r)
        return std::unexpected(GuideSaveError{Step::Clear, db_error("Delete guides for project failed", r.error())});

    std::string id;
    // The project's own guides are already deleted, so a clash comes from another project's guide.
    // With now_ms 1000 and guide-1000 taken, attempt 1 tries guide-1001; the last try is
    // guide-1999. A failed insert undoes only its own statement, so the delete stays pending in
    // the transaction and the loop can go on.
    for (int attempt = 0;; ++attempt) {
        id = fmt::format("guide-{}", now_ms + attempt);
        auto r = exec_statement(conn, kInsertGuide, id, project_path, data_json);
        if (r) break;
        if (!is_primary_key_clash(r.error()) || attempt + 1 >= kIdAttempts)
            return std::unexpected(GuideSaveError{Step::Insert, db_error("Insert guide failed", r.error())});
    }
    // The delete takes effect only here, together with the insert.
    if (auto c = tx->commit(); !c)
        return std::unexpected(GuideSaveError{Step::Insert, db_error("Insert guide failed", c.error())});
    return id;
}

}  // namespace ravel
