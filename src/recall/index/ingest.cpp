// Indexing one note, and re-indexing a whole vault.
#include <fmt/format.h>

#include "core/fs.h"
#include "core/time_format.h"
#include "recall/index/db_access.h"
#include "recall/index/index_store.h"
#include "recall/vault/vault.h"
#include "recall/vault/wikilinks.h"
#include "storage/statements.h"

namespace ravel::recall::index {

namespace {

// What ingest_locked needs to choose between its cases: the row to reuse, and the hash that tells
// whether the body changed.
struct StoredNote {
    std::int64_t id = 0;
    std::string body_hash;
};

// The index mirrors the vault's files, and a re-index rebuilds it from them:
// its writes need not be synced to the disk one by one. While held, the
// connection commits without syncing the write-ahead log at each commit (the
// database stays consistent; only the last commits may be lost with the
// machine); the connection's own setting comes back afterwards.
class IndexWriteSync {
public:
    // The setting is lowered only when it is above 1, which is NORMAL: 2 becomes 1 and returns to
    // 2 at the end, while 0 and 1 are left as they are. If it cannot be read, previous_ stays
    // empty and neither end changes anything. SQLite does not change this setting inside a
    // transaction, so the object must be made before the transaction begins and outlive it.
    explicit IndexWriteSync(sqlite::Connection& conn) : conn_(conn) {
        if (auto stmt = conn_.prepare("PRAGMA synchronous"); stmt && stmt->step().value_or(false))
            previous_ = stmt->column_int64(0);
        if (previous_ && *previous_ > 1) (void)conn_.execute("PRAGMA synchronous=NORMAL");
    }
    ~IndexWriteSync() {
        if (previous_ && *previous_ > 1) (void)conn_.execute(fmt::format("PRAGMA synchronous={}", *previous_));
    }
    IndexWriteSync(IndexWriteSync const&) = delete;
    IndexWriteSync& operator=(IndexWriteSync const&) = delete;

private:
    sqlite::Connection& conn_;
    std::optional<std::int64_t> previous_;
};

// Runs one fixed statement, kept prepared on the connection.
template <class... A>
RecallResult<void> run_cached(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    // The statement is kept under its text, so values that vary belong in args and not in sql; one
    // prepared statement then serves a whole re-index.
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_failure(bound.error()));
    if (auto ran = stmt->run(); !ran) return std::unexpected(db_failure(ran.error()));
    return {};
}

// The row id of a note of the vault; none when there is no row or the
// look-up fails.
std::optional<StoredNote> stored_note(sqlite::Connection& conn, std::int64_t vault_id, std::string_view note_id) {
    auto stmt = conn.prepare_cached("SELECT id, body_hash FROM recall_notes WHERE vault_id = ?1 AND note_id = ?2");
    if (!stmt || !stmt->bind_all(vault_id, note_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return StoredNote{stmt->column_int64(0), stmt->column_text(1)};
}

// Expects the note's row to exist, its old path, commit, tag and link rows to be gone, and the
// caller to hold the lock and a transaction. A failure part way returns at once and relies on that
// transaction to undo the rows already written.
RecallResult<void> write_children(sqlite::Connection& conn, std::int64_t vault_id, std::int64_t row_id,
                                  Note const& note) {
    // Taken once, so all origin commits of the note carry the same time; occurrences carry their
    // own date instead.
    std::string const now = rfc3339_utc();
    for (auto const& path : note.source_paths)
        TRY(run_cached(conn, "INSERT OR IGNORE INTO recall_note_paths (note_id, source_path) VALUES (?1, ?2)", row_id,
                       path));
    constexpr std::string_view kCommit =
        "INSERT OR IGNORE INTO recall_note_commits (note_id, commit_hash, role, occurred_at) VALUES (?1, ?2, ?3, ?4)";
    // Origins are written before occurrences. With OR IGNORE, the row already there stays when two
    // of them clash.
    for (auto const& commit : note.source_commits) TRY(run_cached(conn, kCommit, row_id, commit, "origin", now));
    for (auto const& o : note.prior_occurrences)
        TRY(run_cached(conn, kCommit, row_id, o.commit, "occurrence", format_date(o.date)));
    for (auto const& tag : note.tags)
        TRY(run_cached(conn, "INSERT OR IGNORE INTO recall_note_tags (note_id, tag) VALUES (?1, ?2)", row_id, tag));
    for (auto const& link : wikilinks::extract(note.body)) {
        // Stays null for a meta link, which is not looked up in this vault, and for a target that
        // has no row at this moment. The link's text is stored in each case, so the link itself is
        // not lost.
        std::optional<std::int64_t> target;
        if (!link.is_meta) {
            if (auto found = stored_note(conn, vault_id, link.target)) target = found->id;
        }
        TRY(run_cached(conn,
                       "INSERT OR REPLACE INTO recall_note_links (src_note_id, dst_note_id, dst_text, is_meta) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       row_id, target, link.text, std::int64_t{link.is_meta ? 1 : 0}));
    }
    // The full-text row shares the note's row id. It is cleared here, not with the other child
    // rows in ingest_locked, so that an update does not meet its own earlier entry; for a new note
    // there is normally nothing to delete.
    TRY(run_cached(conn, "DELETE FROM recall_notes_fts WHERE rowid = ?1", row_id));
    return run_cached(conn, "INSERT INTO recall_notes_fts(rowid, title, body) VALUES (?1, ?2, ?3)", row_id, note.title,
                      note.body);
}

// The step shared by ingest_note and reindex_vault. It neither locks nor commits: the caller holds
// the guard and the transaction, and so decides whether one note or a whole vault succeeds or
// fails together.
RecallResult<IngestOutcome> ingest_locked(sqlite::Connection& conn, std::int64_t vault_id, Note const& note,
                                          std::string const& hash, std::string const& file_path) {
    auto const existing = stored_note(conn, vault_id, note.id);
    if (existing && existing->body_hash == hash) {
        // The file may have moved while its body stayed the same. The child rows and the full-text
        // row are kept, which spares rewriting them.
        TRY(run_cached(conn, "UPDATE recall_notes SET file_path = ?1 WHERE id = ?2", file_path, existing->id));
        return IngestOutcome{IngestOutcome::Kind::Unchanged, existing->id};
    }
    std::string const type(note_type_name(note.note_type));
    std::string const status(status_name(note.status));
    std::string const trust = note.trust_text();
    std::string const discovered = format_date(note.discovered);
    std::string const verified = format_date(note.last_verified);
    std::int64_t row_id = 0;
    if (existing) {
        // The row is updated in place and keeps its id, because links from other notes refer to it
        // by that id. For the same reason the link delete below matches src_note_id: it drops the
        // note's outgoing links and leaves incoming ones.
        row_id = existing->id;
        TRY(run_cached(conn,
                       "UPDATE recall_notes SET type = ?1, title = ?2, status = ?3, trust = ?4, severity = ?5, "
                       "discovered_at = ?6, last_verified_at = ?7, file_path = ?8, body_hash = ?9 WHERE id = ?10",
                       type, note.title, status, trust, note.severity, discovered, verified, file_path, hash, row_id));
        TRY(run_cached(conn, "DELETE FROM recall_note_paths WHERE note_id = ?1", row_id));
        TRY(run_cached(conn, "DELETE FROM recall_note_commits WHERE note_id = ?1", row_id));
        TRY(run_cached(conn, "DELETE FROM recall_note_links WHERE src_note_id = ?1", row_id));
        TRY(run_cached(conn, "DELETE FROM recall_note_tags WHERE note_id = ?1", row_id));
    } else {
        TRY(run_cached(conn,
                       "INSERT INTO recall_notes (vault_id, note_id, type, title, status, trust, severity, "
                       "discovered_at, last_verified_at, file_path, body_hash) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       vault_id, note.id, type, note.title, status, trust, note.severity, discovered, verified,
                       file_path, hash));
        // Must be read before write_children, whose inserts change the connection's last row id.
        row_id = conn.last_insert_rowid();
    }
    TRY(write_children(conn, vault_id, row_id, note));
    return IngestOutcome{existing ? IngestOutcome::Kind::Updated : IngestOutcome::Kind::Inserted, row_id};
}

}  // namespace

RecallResult<IngestOutcome> ingest_note(Database& db, std::int64_t vault_id, Note const& note,
                                        std::filesystem::path const& file_path) {
    // The hash and path are worked out before the lock is taken, so other users of the connection
    // do not wait for them.
    std::string const hash = note.body_hash();
    std::string const path = path_text(file_path);
    auto guard = TRY(lock_database(db));
    // The order of these locals matters, as they are destroyed in reverse: the transaction ends
    // first, then the sync setting is restored, then the lock is released.
    IndexWriteSync sync(guard.conn());
    // One transaction per note: a failure leaves none of its rows half written.
    auto tx = sqlite::Transaction::begin(guard.conn(), sqlite::Transaction::Kind::Immediate);
    // An immediate transaction asks for the write lock at its start, so a database busy with
    // another writer fails here, before the look-up, and not between two writes.
    if (!tx) return std::unexpected(db_failure(tx.error()));
    auto const outcome = TRY(ingest_locked(guard.conn(), vault_id, note, hash, path));
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return outcome;
}

// Works in two phases: it reads and parses the files without the lock, then replaces the vault's
// rows under it. If the third of five notes cannot be read, it returns before the database is
// touched.
RecallResult<ReindexReport> reindex_vault(Database& db, std::int64_t vault_id, Vault const& vault) {
    // Every note is read before the index is touched, and the index is emptied
    // and refilled in one transaction: a crash or a failure at any point
    // leaves the previous index whole, never an empty or a half one.
    std::vector<std::pair<std::string, ParseOutcome>> notes;
    for (auto const& relative : TRY(vault.list_notes())) notes.emplace_back(path_text(relative), TRY(vault.read_note(relative)));

    auto guard = TRY(lock_database(db));
    IndexWriteSync sync(guard.conn());
    auto tx = sqlite::Transaction::begin(guard.conn(), sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(db_failure(tx.error()));
    // The ids are collected first because the full-text rows are found by them alone, and they are
    // gone once recall_notes is emptied.
    std::vector<std::int64_t> ids;
    {
        // The inner block ends the SELECT before the deletes on the same table begin.
        auto stmt = guard->prepare("SELECT id FROM recall_notes WHERE vault_id = ?1");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto bound = stmt->bind(1, vault_id); !bound) return std::unexpected(db_failure(bound.error()));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (!*row) break;
            if (stmt->column_type(0) == SQLITE_INTEGER) ids.push_back(stmt->column_int64(0));
        }
    }
    for (auto id : ids) TRY(run_cached(guard.conn(), "DELETE FROM recall_notes_fts WHERE rowid = ?1", id));
    TRY(run_cached(guard.conn(), "DELETE FROM recall_notes WHERE vault_id = ?1", vault_id));
    ReindexReport report{vault_id, 0, 0};
    for (auto const& [path, outcome] : notes) {
        // The old rows are gone, so a note is normally inserted. When two files carry the same
        // note id, the second finds the first's row and refreshes or updates it; ten files with
        // one such pair give notes_indexed 10 but nine rows.
        TRY(ingest_locked(guard.conn(), vault_id, outcome.note, outcome.note.body_hash(), path));
        ++report.notes_indexed;
        if (outcome.partial) ++report.partial_parses;
    }
    // Stamped in the same transaction as the rows, so a re-index that fails also leaves the
    // earlier time in place.
    TRY(run_cached(guard.conn(), "UPDATE recall_vaults SET last_indexed_at = ?1 WHERE id = ?2", rfc3339_utc(), vault_id));
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return report;
}

}  // namespace ravel::recall::index
