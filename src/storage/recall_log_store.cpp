/*
 * Reads a project's recall figures and logs from the main database, without writing. Two helpers
 * carry the work: one answers a single count, the other turns the rows of a query into a list
 * through a mapper passed in. A public function supplies the SQL, its own name as the error label,
 * the project path and, for lists, the mapper. The helpers differ on failure: a count that cannot
 * be read is an error, while a list reports a failed prepare or bind and otherwise returns what it
 * could read.
 */
#include "storage/recall_log_store.h"

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// The SQL must take the project path as ?1 and give an integer in its first column.
Result<std::int64_t> count_of(Database& db, std::string_view sql, std::string_view operation,
                              std::string_view project_path) {
    auto guard = TRY(db.lock());
    auto count = storage::query_optional<std::int64_t>(
        guard.conn(), sql, [](sqlite::Statement const& s) { return storage::read_i64(s, 0); }, project_path);
    if (!count) return std::unexpected(db_error(operation, count.error()));
    // COUNT(*) without GROUP BY gives one row even for an unknown project, holding 0; the fallback
    // covers a query that gives none.
    return count->value_or(0);
}

// Every row the mapper can read (others are skipped); stepping stops at the
// first failure with what was read.
template <class T, class Map, class... A>
Result<std::vector<T>> readable_rows(Database& db, std::string_view sql, std::string_view operation, Map map,
                                     A const&... args) {
    auto guard = TRY(db.lock());
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_error(std::string(operation) + " prepare", stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound)
        return std::unexpected(db_error(std::string(operation) + " query", bound.error()));
    std::vector<T> out;
    for (;;) {
        auto row = stmt->step();
        // The end of the rows and a failed step leave the loop alike, so a caller cannot tell a
        // list cut short from a full one.
        if (!row || !*row) break;
        // A skipped row has already used up a place in the SQL's LIMIT: with limit 10 and one
        // unreadable row among the ten, nine come back.
        if (auto value = map(std::as_const(*stmt))) out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace

Result<std::int64_t> count_recall_notes(Database& db, std::string_view project_path) {
    return count_of(db,
                    "SELECT COUNT(*) FROM recall_notes n JOIN recall_vaults v ON v.id = n.vault_id "
                    "WHERE v.project_path = ?1 AND v.is_meta = 0",
                    "count_recall_notes", project_path);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> recall_notes_by_type(Database& db,
                                                                                std::string_view project_path) {
    using Row = std::pair<std::string, std::int64_t>;
    // A type without notes has no entry rather than a zero, and without ORDER BY the order of
    // types is open. The join and filter match count_recall_notes, so the counts add up to its
    // result if the rows are readable and nothing changes between the two calls.
    return readable_rows<Row>(
        db,
        "SELECT n.type, COUNT(*) FROM recall_notes n JOIN recall_vaults v ON v.id = n.vault_id "
        "WHERE v.project_path = ?1 AND v.is_meta = 0 GROUP BY n.type",
        "recall_notes_by_type",
        [](sqlite::Statement const& s) -> sqlite::Result<Row> {
            auto type = TRY(storage::read_text(s, 0));
            auto const count = TRY(storage::read_i64(s, 1));
            return Row{std::move(type), count};
        },
        project_path);
}

Result<std::int64_t> count_recall_harvests(Database& db, std::string_view project_path) {
    return count_of(db, "SELECT COUNT(*) FROM recall_harvests WHERE project_path = ?1", "count_recall_harvests",
                    project_path);
}

Result<std::vector<RecallHarvestLogRow>> list_recall_harvests(Database& db, std::string_view project_path,
                                                              std::int64_t limit) {
    // LEFT JOIN keeps a harvest whose note is absent, with an empty note_slug. h.note_id refers to
    // the row key n.id, while n.note_id is what the caller gets. occurred_at is sorted as stored,
    // so newest first rests on a text form that sorts by time. In SQLite a limit of 0 gives no
    // rows and a negative one sets no bound.
    return readable_rows<RecallHarvestLogRow>(
        db,
        "SELECT h.occurred_at, h.commit_hash, h.fidelity_status, n.note_id, h.model_used, h.cost_usd "
        "FROM recall_harvests h LEFT JOIN recall_notes n ON n.id = h.note_id "
        "WHERE h.project_path = ?1 ORDER BY h.occurred_at DESC LIMIT ?2",
        "list_recall_harvests",
        [](sqlite::Statement const& s) -> sqlite::Result<RecallHarvestLogRow> {
            auto occurred_at = TRY(storage::read_text(s, 0));
            auto commit_hash = TRY(storage::read_optional_text(s, 1));
            auto fidelity_status = TRY(storage::read_optional_text(s, 2));
            auto note_slug = TRY(storage::read_optional_text(s, 3));
            auto model_used = TRY(storage::read_optional_text(s, 4));
            auto const cost_usd = TRY(storage::read_optional_f64(s, 5));
            return RecallHarvestLogRow{std::move(occurred_at), std::move(commit_hash), std::move(fidelity_status),
                                       std::move(note_slug), std::move(model_used), cost_usd};
        },
        project_path, limit);
}

Result<std::vector<RecallEnrichmentLogRow>> list_recall_enrichments(Database& db, std::string_view project_path,
                                                                    std::int64_t limit) {
    // One table and no join; the sorting and limit work as for harvests, and rows sharing an
    // occurred_at have no set order.
    return readable_rows<RecallEnrichmentLogRow>(
        db,
        "SELECT occurred_at, user_prompt_summary, notes_injected, brief_tokens, model_used, cost_usd "
        "FROM recall_enrichments WHERE project_path = ?1 ORDER BY occurred_at DESC LIMIT ?2",
        "list_recall_enrichments",
        [](sqlite::Statement const& s) -> sqlite::Result<RecallEnrichmentLogRow> {
            auto occurred_at = TRY(storage::read_text(s, 0));
            auto user_prompt_summary = TRY(storage::read_optional_text(s, 1));
            auto notes_injected = TRY(storage::read_text(s, 2));
            auto const brief_tokens = TRY(storage::read_optional_i64(s, 3));
            auto model_used = TRY(storage::read_optional_text(s, 4));
            auto const cost_usd = TRY(storage::read_optional_f64(s, 5));
            return RecallEnrichmentLogRow{std::move(occurred_at), std::move(user_prompt_summary),
                                          std::move(notes_injected), brief_tokens, std::move(model_used), cost_usd};
        },
        project_path, limit);
}

}  // namespace ravel
