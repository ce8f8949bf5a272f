// The remote-access tables (private links, audit events, idempotency) and the
// local loop-metric events.
#include "storage/schema.h"

namespace ravel::storage::schema {

// Audit events and idempotency rows have no foreign key to private_links, so they remain when a
// link is deleted. The idempotency key is the pair of link and command: command c1 sent twice on
// one link meets the stored outcome_json, while c1 on another link is a separate command. The
// index on created_at alone lets rows be found by age across links, which the primary key cannot
// do.
Result<void> create_remote_tables(Migrator& m) {
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS private_links (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL DEFAULT '',
    device_id TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    device_platform TEXT NOT NULL DEFAULT '',
    device_fingerprint TEXT NOT NULL DEFAULT '',
    privilege_tier TEXT NOT NULL DEFAULT 'safe',
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    suspended_at INTEGER,
    revoked_at INTEGER,
    last_connected_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_private_links_status ON private_links(status, created_at DESC);
CREATE TABLE IF NOT EXISTS remote_audit_events (
    id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    project_id TEXT,
    session_id TEXT,
    capability TEXT NOT NULL,
    result TEXT NOT NULL,
    risk TEXT NOT NULL DEFAULT 'safe',
    detail TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_remote_audit_device_time ON remote_audit_events(device_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_remote_audit_time ON remote_audit_events(created_at DESC);
CREATE TABLE IF NOT EXISTS remote_idempotency (
    link_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    outcome_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (link_id, command_id)
);
CREATE INDEX IF NOT EXISTS idx_remote_idempotency_time ON remote_idempotency(created_at);
)sql",
                      "Failed to migrate remote: {}");
}

// recorded_at is text, so the indexes sort it as a string and time order holds only while writers
// use one sortable format. The second index serves a query that fixes project_id_hash and event
// and then takes a range of recorded_at; it is of little use for a search by event alone.
Result<void> create_loop_events(Migrator& m) {
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS loop_events (
    id TEXT PRIMARY KEY,
    event TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    project_id_hash TEXT,
    shell TEXT,
    duration_s INTEGER,
    week TEXT,
    kind TEXT
);
CREATE INDEX IF NOT EXISTS idx_loop_events_recorded ON loop_events(recorded_at);
CREATE INDEX IF NOT EXISTS idx_loop_events_hash_event ON loop_events(project_id_hash, event, recorded_at);
)sql",
                      "Failed to migrate loop_events: {}");
}

}  // namespace ravel::storage::schema
