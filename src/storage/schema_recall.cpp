// The recall index: vaults, notes with their paths, commits, links and tags,
// the full-text index, and the enrichment, harvest and miss logs.
#include "storage/schema.h"

namespace ravel::storage::schema {

// A project can have two vaults at most per path, one for each is_meta value of 0 and 1, as long
// as writers keep to those two. Deleting a vault removes its notes, and through them their paths,
// commits, tags and outgoing links, when foreign keys are enforced. The harvest log survives with
// note_id set to NULL, and enrichments and misses refer to no note by key at all.
Result<void> create_recall_tables(Migrator& m) {
    // Two different values are called note_id: in recall_notes it is text, unique within a vault,
    // while in the path, commit, tag and harvest tables it is the integer recall_notes.id. A link
    // keeps its dst_text and may have no dst_note_id. That column has no foreign key, so it can
    // outlive its target, but AUTOINCREMENT never hands the old id to another note. The full-text
    // table holds its own title and body and no trigger feeds it, so code that changes or deletes
    // a note must update it too. Its tokenizer lets cafe match café.
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS recall_vaults (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_path TEXT NOT NULL,
    vault_path TEXT NOT NULL,
    is_meta INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    last_indexed_at TEXT,
    UNIQUE (project_path, is_meta)
);
CREATE TABLE IF NOT EXISTS recall_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vault_id INTEGER NOT NULL REFERENCES recall_vaults(id) ON DELETE CASCADE,
    note_id TEXT NOT NULL,
    type TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    trust TEXT NOT NULL DEFAULT 'medium',
    severity TEXT,
    discovered_at TEXT NOT NULL,
    last_verified_at TEXT NOT NULL,
    file_path TEXT NOT NULL,
    body_hash TEXT NOT NULL,
    UNIQUE (vault_id, note_id)
);
CREATE INDEX IF NOT EXISTS idx_recall_notes_vault ON recall_notes(vault_id);
CREATE INDEX IF NOT EXISTS idx_recall_notes_type ON recall_notes(type);
CREATE TABLE IF NOT EXISTS recall_note_paths (
    note_id INTEGER NOT NULL REFERENCES recall_notes(id) ON DELETE CASCADE,
    source_path TEXT NOT NULL,
    PRIMARY KEY (note_id, source_path)
);
CREATE INDEX IF NOT EXISTS idx_recall_note_paths_path ON recall_note_paths(source_path);
CREATE TABLE IF NOT EXISTS recall_note_commits (
    note_id INTEGER NOT NULL REFERENCES recall_notes(id) ON DELETE CASCADE,
    commit_hash TEXT NOT NULL,
    role TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    PRIMARY KEY (note_id, commit_hash, role)
);
CREATE TABLE IF NOT EXISTS recall_note_links (
    src_note_id INTEGER NOT NULL REFERENCES recall_notes(id) ON DELETE CASCADE,
    dst_note_id INTEGER,
    dst_text TEXT NOT NULL,
    is_meta INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (src_note_id, dst_text)
);
CREATE INDEX IF NOT EXISTS idx_recall_note_links_dst ON recall_note_links(dst_note_id);
CREATE TABLE IF NOT EXISTS recall_note_tags (
    note_id INTEGER NOT NULL REFERENCES recall_notes(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (note_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_recall_note_tags_tag ON recall_note_tags(tag);
CREATE VIRTUAL TABLE IF NOT EXISTS recall_notes_fts USING fts5(
    title, body, tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS recall_enrichments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_path TEXT NOT NULL,
    session_id TEXT,
    occurred_at TEXT NOT NULL,
    user_prompt_summary TEXT,
    notes_injected TEXT NOT NULL,
    brief_tokens INTEGER,
    model_used TEXT,
    cost_usd REAL
);
CREATE INDEX IF NOT EXISTS idx_recall_enrichments_project ON recall_enrichments(project_path);
CREATE TABLE IF NOT EXISTS recall_harvests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_path TEXT NOT NULL,
    session_id TEXT,
    commit_hash TEXT,
    occurred_at TEXT NOT NULL,
    note_id INTEGER REFERENCES recall_notes(id) ON DELETE SET NULL,
    fidelity_status TEXT,
    flagged_tokens TEXT,
    model_used TEXT,
    cost_usd REAL
);
CREATE INDEX IF NOT EXISTS idx_recall_harvests_project ON recall_harvests(project_path);
CREATE INDEX IF NOT EXISTS idx_recall_harvests_commit ON recall_harvests(commit_hash);
CREATE TABLE IF NOT EXISTS recall_misses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_path TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    source_path TEXT NOT NULL,
    has_note INTEGER NOT NULL,
    processed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_recall_misses_project ON recall_misses(project_path);
)sql",
                      "Failed to migrate recall: {}");
}

}  // namespace ravel::storage::schema
