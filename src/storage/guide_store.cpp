#include "storage/guide_store.h"

#include <fmt/format.h>

#include "storage/database.h"

namespace ravel {

namespace {

constexpr char const* kInsertGuide =
    "INSERT INTO implementation_guides (id, project_path, data_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))";
constexpr char const* kDeleteProjectGuides = "DELETE FROM implementation_guides WHERE project_path = ?1";

// An id clash is retried with the next millisecond this many times at most.
constexpr int kIdAttempts = 1000;

sqlite::Result<void> run_statement(sqlite::Connection& conn, char const* sql, auto const&... values) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind_all(values...); !b) return b;
    auto r = stmt->run();
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

bool is_primary_key_clash(sqlite::Error const& e) { return e.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY; }

}  // namespace

Result<void> GuideStore::insert_guide(std::string_view id, std::string_view project_path, std::string_view data_json) {
    auto guard = TRY(db_.lock());
    if (auto r = run_statement(guard.conn(), kInsertGuide, id, project_path, data_json); !r)
        return std::unexpected(db_error("Insert guide failed", r.error()));
    return {};
}

Result<void> GuideStore::update_guide(std::string_view id, std::string_view data_json) {
    auto guard = TRY(db_.lock());
    if (auto r = run_statement(guard.conn(),
                               "UPDATE implementation_guides SET data_json = ?1, updated_at = datetime('now') "
                               "WHERE id = ?2",
                               data_json, id);
        !r)
        return std::unexpected(db_error("Update guide failed", r.error()));
    return {};
}

Result<std::optional<StoredGuide>> GuideStore::get_guide_for_project(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    auto fail = [](sqlite::Error const& e) { return std::unexpected(db_error("Get guide failed", e)); };
    auto stmt = guard->prepare(
        "SELECT id, data_json FROM implementation_guides WHERE project_path = ?1 ORDER BY updated_at DESC LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, project_path); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredGuide>();
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT)
        return fail(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, "Invalid column type of a guide row"});
    return std::optional<StoredGuide>(StoredGuide{stmt->column_text(0), stmt->column_text(1)});
}

Result<void> GuideStore::delete_guide(std::string_view id) {
    auto guard = TRY(db_.lock());
    if (auto r = run_statement(guard.conn(), "DELETE FROM implementation_guides WHERE id = ?1", id); !r)
        return std::unexpected(db_error("Delete guide failed", r.error()));
    return {};
}

Result<void> GuideStore::delete_guides_for_project(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    if (auto r = run_statement(guard.conn(), kDeleteProjectGuides, project_path); !r)
        return std::unexpected(db_error("Delete guides for project failed", r.error()));
    return {};
}

std::expected<std::string, GuideSaveError> GuideStore::replace_project_guide(std::string_view project_path,
                                                                            std::string_view data_json,
                                                                            std::int64_t now_ms) {
    using Step = GuideSaveError::Step;
    auto guard = db_.lock();
    if (!guard) return std::unexpected(GuideSaveError{Step::Clear, guard.error()});
    auto& conn = guard->conn();

    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(GuideSaveError{Step::Clear, db_error("Delete guides for project failed", tx.error())});
    if (auto r = run_statement(conn, kDeleteProjectGuides, project_path); !r)
        return std::unexpected(GuideSaveError{Step::Clear, db_error("Delete guides for project failed", r.error())});

    std::string id;
    for (int attempt = 0;; ++attempt) {
        id = fmt::format("guide-{}", now_ms + attempt);
        auto r = run_statement(conn, kInsertGuide, id, project_path, data_json);
        if (r) break;
        if (!is_primary_key_clash(r.error()) || attempt + 1 >= kIdAttempts)
            return std::unexpected(GuideSaveError{Step::Insert, db_error("Insert guide failed", r.error())});
    }
    if (auto c = tx->commit(); !c)
        return std::unexpected(GuideSaveError{Step::Insert, db_error("Insert guide failed", c.error())});
    return id;
}

}  // namespace ravel
