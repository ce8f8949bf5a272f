// Small fixtures of the recall tests: an in-memory database with the recall
// tables, notes built in one line, and a vault with notes written and indexed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recall/index/index_store.h"
#include "recall/vault/vault.h"
#include "storage/database.h"
#include "storage/migrator.h"
#include "storage/schema.h"

namespace ravel::recall::test {

/// A database in memory holding the recall tables (foreign keys on).
inline std::shared_ptr<Database> recall_database() {
    auto conn = sqlite::Connection::open_memory();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->execute_batch("PRAGMA foreign_keys=ON;"));
    storage::Migrator m(*conn);
    auto created = storage::schema::create_recall_tables(m);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return std::make_shared<Database>(std::move(*conn));
}

/// A note of the given type, trusted "high", verified on date.
inline Note make_note(std::string id, NoteType type, std::string title, std::vector<std::string> paths = {},
                      std::string body = "Body.\n", Date date = std::chrono::year(2025) / 1 / 1) {
    Note n;
    n.id = std::move(id);
    n.note_type = type;
    n.trust = Trust::High;
    n.discovered = n.last_verified = date;
    n.title = std::move(title);
    n.body = std::move(body);
    n.source_paths = std::move(paths);
    return n;
}

/// One value per row of a query on the database, as text.
inline std::vector<std::string> column(Database& db, std::string const& sql) {
    std::vector<std::string> out;
    auto guard = db.lock();
    auto stmt = guard->conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    while (*stmt->step()) out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
    return out;
}

/// A vault with its row: writes notes into it and indexes them.
struct IndexedVault {
    std::shared_ptr<Database> db = recall_database();
    Vault vault;
    std::int64_t vault_id = 0;
    std::string project;

    explicit IndexedVault(std::filesystem::path const& project_dir)
        : vault(*Vault::open_or_create(project_dir / ".recall")), project(project_dir.string()) {
        vault_id = *index::ensure_vault_row(*db, project, vault.root(), false);
    }

    /// Writes and indexes a note; its row id.
    std::int64_t add(Note const& note) {
        auto path = vault.write_note(note);
        EXPECT_TRUE(path) << (path ? "" : path.error().message());
        auto ingested = index::ingest_note(*db, vault_id, note, path->lexically_relative(vault.root()));
        EXPECT_TRUE(ingested) << (ingested ? "" : ingested.error().message());
        return ingested ? ingested->row_id : 0;
    }
};

}  // namespace ravel::recall::test
