// The changelog, API-log and usage family: changelog_entries,
// changelog_captures, api_logs, account_usage_windows and usage_windows.
#include <map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/schema.h"

namespace ravel::storage::schema {

namespace {

// Every api_logs column with its current definition. The first shape of the
// table used the same definitions for its ten columns.
struct ApiLogColumn {
    std::string_view name;
    // Everything that follows the name in a column declaration, so the same text serves both
    // CREATE TABLE and ALTER TABLE ADD COLUMN.
    std::string_view definition;
};

// The order is part of the contract: kApiLogAdditions picks definitions by index, for example 5
// for correlation_kind and 13 for cost_usd_known. A row inserted in the middle shifts the later
// ones and would pair those names with the wrong definitions, so append new columns or renumber
// the indexes.
constexpr ApiLogColumn kApiLogColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"timestamp", "TEXT NOT NULL"},
    {"provider", "TEXT NOT NULL"},
    {"model", "TEXT NOT NULL"},
    {"session_id", "TEXT NOT NULL"},
    {"correlation_kind",
     "TEXT NOT NULL DEFAULT 'unknown' CHECK (correlation_kind IN ('session', 'assistant', 'run', 'project', "
     "'none', 'unknown'))"},
    {"correlation_id", "TEXT NOT NULL DEFAULT ''"},
    {"feature", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"cached_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"reasoning_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"cost_usd", "REAL NOT NULL DEFAULT 0.0"},
    {"cost_usd_known", "INTEGER NOT NULL DEFAULT 0 CHECK (cost_usd_known IN (0, 1))"},
    {"pricing_source", "TEXT"},
    {"outcome",
     "TEXT NOT NULL DEFAULT 'ok' CHECK (outcome IN ('ok', 'error', 'timeout', 'cancelled', 'dropped', 'partial'))"},
    {"billing", "TEXT NOT NULL DEFAULT 'api_key' CHECK (billing IN ('api_key', 'subscription'))"},
    {"latency_ms", "INTEGER"},
    {"http_status", "INTEGER"},
    {"request_id", "TEXT"},
    {"success", "INTEGER NOT NULL DEFAULT 1"},
    {"error_message", "TEXT"},
};

// Linear lookup by exact, case-sensitive name. The returned view points into a string literal and
// stays valid.
std::string_view api_log_definition(std::string_view name) {
    for (auto const& c : kApiLogColumns)
        if (c.name == name) return c.definition;
    // An empty view means the column is unknown. No entry of the table has an empty definition, so
    // api_logs_create_sql can take it as the signal to use its fallback.
    return {};
}

// The columns that the first shape lacked, in the order they are added.
constexpr ColumnAddition kApiLogAdditions[] = {
    {"correlation_kind", kApiLogColumns[5].definition},
    {"correlation_id", kApiLogColumns[6].definition},
    {"feature", kApiLogColumns[7].definition},
    {"cached_input_tokens", kApiLogColumns[10].definition},
    {"reasoning_tokens", kApiLogColumns[11].definition},
    {"cost_usd_known", kApiLogColumns[13].definition},
    {"pricing_source", kApiLogColumns[14].definition},
    {"outcome", kApiLogColumns[15].definition},
    {"billing", kApiLogColumns[16].definition},
    {"latency_ms", kApiLogColumns[17].definition},
    {"http_status", kApiLogColumns[18].definition},
    {"request_id", kApiLogColumns[19].definition},
};

// Builds the CREATE TABLE text for the given columns in the given order. The table argument is
// pasted in as it is, which lets a caller put IF NOT EXISTS in front of the name. The result has
// no closing semicolon; a caller that joins it to further statements must add one.
std::string api_logs_create_sql(std::string_view table, std::vector<std::string> const& names,
                                std::map<std::string, std::string> const& fallback) {
    std::string sql = fmt::format("CREATE TABLE {} (\n", table);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto definition = api_log_definition(names[i]);
        // The current definition wins over the fallback, so a rebuilt table also regains the CHECK
        // rules of known columns. A name found in neither makes at() throw, so callers must supply
        // a fallback for each column outside kApiLogColumns.
        std::string def = definition.empty() ? fallback.at(names[i]) : std::string(definition);
        // SQL allows no comma after the last column: with 22 names, indexes 0 to 20 get one and
        // index 21 does not.
        sql += fmt::format("    {} {}{}\n", names[i], def, i + 1 < names.size() ? "," : "");
    }
    sql += ")";
    return sql;
}

// Used both for the first creation and for the rebuild in migrate_account_usage_windows, so the
// two cannot drift apart. It ends with a semicolon because both uses append more SQL directly. The
// key columns are NOT NULL because SQLite would otherwise accept NULL in this key and treat such
// rows as distinct, letting duplicates in.
constexpr std::string_view kAccountUsageWindowsSql = R"sql(
CREATE TABLE IF NOT EXISTS account_usage_windows (
    agent_id TEXT NOT NULL,
    scope_id TEXT NOT NULL DEFAULT '',
    window_type TEXT NOT NULL,
    window_duration_mins INTEGER NOT NULL DEFAULT -1,
    window_label TEXT,
    used_percent REAL,
    remaining_percent REAL,
    resets_at REAL,
    credits_balance TEXT,
    credits_unlimited INTEGER,
    plan_type TEXT,
    warning INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (agent_id, scope_id, window_type, window_duration_mins)
);
)sql";

}  // namespace

// Holds the base columns; add_changelog_columns supplies the rest. IF NOT EXISTS leaves an
// existing table as it is, so a column added here alone would not reach existing databases.
std::string_view changelog_entries_base_sql() {
    return R"sql(
CREATE TABLE IF NOT EXISTS changelog_entries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    headline TEXT NOT NULL,
    description TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'feature',
    files_changed TEXT NOT NULL DEFAULT '[]',
    turn_index INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so on a database that already has a column its
// statement fails as a duplicate, which is why these are separate best-effort steps. A NOT NULL
// column can only be added with a non-null default, and existing rows then read that default, such
// as 1 for repeat_count.
Result<void> add_changelog_columns(Migrator& m) {
    return m.best_effort_each({
        "ALTER TABLE changelog_entries ADD COLUMN technical_details TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN tools_summary TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN lines_added INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE changelog_entries ADD COLUMN lines_removed INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE changelog_entries ADD COLUMN tests_added INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE changelog_entries ADD COLUMN commit_hash TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN branch TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN snapshot_tree TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN file_stats TEXT NOT NULL DEFAULT '[]'",
        "ALTER TABLE changelog_entries ADD COLUMN base_tree TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE changelog_entries ADD COLUMN repeat_count INTEGER NOT NULL DEFAULT 1",
    });
}

// The UNIQUE entry_id allows at most one capture per changelog entry. Both parent tables must
// exist before rows are written with foreign keys enforced. The index leads with session and
// state, so captures of one session in one state can be read in creation order.
Result<void> create_changelog_captures(Migrator& m) {
    return m.required(R"sql(
CREATE TABLE IF NOT EXISTS changelog_captures (
    id TEXT PRIMARY KEY,
    nonce TEXT NOT NULL,
    entry_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL,
    implementation_evidence TEXT NOT NULL,
    user_prompt TEXT NOT NULL,
    assistant_summary TEXT NOT NULL,
    tools_used TEXT NOT NULL DEFAULT '[]',
    session_mode TEXT NOT NULL,
    has_verified_changes INTEGER NOT NULL DEFAULT 0,
    attributable_commit_subject TEXT,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'summarizing', 'complete')),
    version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (entry_id) REFERENCES changelog_entries(id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_changelog_captures_session_state
    ON changelog_captures(session_id, state, created_at);
)sql",
                      "Failed to migrate changelog captures: {}");
}

Result<void> create_api_logs(Migrator& m) {
    std::vector<std::string> names;
    for (auto const& c : kApiLogColumns) names.emplace_back(c.name);
    // The fallback map is empty because these names come straight from kApiLogColumns. An api_logs
    // table that already exists keeps its old shape here; add_missing_api_log_columns brings in
    // what it lacks.
    auto create = api_logs_create_sql("IF NOT EXISTS api_logs", names, {});
    TRY_VOID(m.best_effort(create));
    TRY_VOID(
        m.best_effort("CREATE INDEX IF NOT EXISTS idx_api_logs_feature_time ON api_logs(feature, timestamp DESC)"));
    // A partial index: it holds just the rows without a known cost, and SQLite uses it only for
    // queries whose condition implies cost_usd_known = 0.
    TRY_VOID(
        m.best_effort("CREATE INDEX IF NOT EXISTS idx_api_logs_unpriced ON api_logs(model) WHERE cost_usd_known = 0"));
    return {};
}

// Must run before backfill_api_log_correlation, which reads and writes these columns. Existing
// rows get the defaults, so correlation_kind becomes 'unknown', the very mark by which the
// backfill finds them.
Result<void> add_missing_api_log_columns(Migrator& m) {
    return m.add_missing_columns("api_logs", kApiLogAdditions, "Failed to inspect api_logs column {}: {}",
                                 "Failed to add api_logs column {}: {}");
}

// Derives the correlation from session_id: 'api-asst-7' gives kind 'assistant' and feature
// 'assistant_chat', while an ordinary id gives 'session' and 'changelog_turn'. The first update
// sets a kind other than 'unknown', so a repeated run skips rows already handled. The second turns
// the default outcome 'ok' of failed calls into 'error' and leaves more exact outcomes such as
// 'timeout' alone.
Result<void> backfill_api_log_correlation(Migrator& m) {
    return m.required(R"sql(
UPDATE api_logs
SET correlation_id = session_id,
    correlation_kind = CASE
        WHEN session_id = '__vezar-oze__' OR session_id LIKE 'api-asst-%' THEN 'assistant'
        ELSE 'session' END,
    feature = CASE
        WHEN session_id = '__vezar-oze__' THEN 'super_bro'
        WHEN session_id LIKE 'api-asst-%' THEN 'assistant_chat'
        ELSE 'changelog_turn' END
WHERE correlation_kind = 'unknown';
UPDATE api_logs SET outcome = 'error' WHERE success = 0 AND outcome = 'ok';
)sql",
                      "Failed to backfill api_logs correlation: {}");
}

// SQLite cannot drop a foreign key with ALTER TABLE, so the table is rebuilt under a temporary
// name, filled, and renamed.
Result<void> remove_api_log_foreign_key(Migrator& m) {
    auto sql = m.table_sql("api_logs");
    // The check reads the stored CREATE TABLE text. The rebuilt table has no such clause, so later
    // runs stop here.
    if (!sql || sql->find("FOREIGN KEY") == std::string::npos) return {};
    spdlog::info("[database] Migrating api_logs to remove FOREIGN KEY constraint");

    // The new table keeps the columns in the order the old one has them.
    std::vector<std::string> names;
    std::map<std::string, std::string> fallback;
    // The name notnull is quoted because NOTNULL is an SQL keyword in SQLite.
    auto stmt = m.conn().prepare(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('api_logs') ORDER BY cid");
    // A failure to read the columns ends the step as a success with the old table untouched, so a
    // later run can try again.
    if (!stmt) return {};
    for (;;) {
        auto row = stmt->step();
        if (!row) return {};
        if (!*row) break;
        std::string name = stmt->column_text(0);
        // A column this program never defined keeps its declared type,
        // NOT NULL and default.
        std::string def = stmt->column_text(1);
        if (stmt->column_int64(4) > 0) def += " PRIMARY KEY";
        if (stmt->column_int64(2) != 0) def += " NOT NULL";
        // SQLite reports the default as SQL text with its quotes, so it can be pasted back
        // unchanged. INTEGER with NOT NULL and default 0 becomes "INTEGER NOT NULL DEFAULT 0".
        if (!stmt->column_is_null(3)) def += " DEFAULT " + stmt->column_text(3);
        // The name is copied here and moved on the next line; swapping the two would store an
        // empty or unspecified key.
        fallback.emplace(name, def);
        names.push_back(std::move(name));
    }
    if (names.empty()) return {};

    // The same explicit list names the target and the source columns of the copy, so each value
    // lands in the column of its own name.
    std::string columns;
    for (auto const& n : names) columns += (columns.empty() ? "" : ", ") + n;
    // One transaction: a failure or a crash half-way keeps the old table and
    // every row in it.
    TRY_VOID(m.best_effort_atomic(fmt::format(
        "{};\nINSERT INTO api_logs_new ({}) SELECT {} FROM api_logs;\nDROP TABLE api_logs;\n"
        "ALTER TABLE api_logs_new RENAME TO api_logs;",
        api_logs_create_sql("api_logs_new", names, fallback), columns, columns)));
    return {};
}

// Creates the table, rebuilds one that lacks scope_id, then removes invalid rows. The rebuild
// opens its own transaction, and SQLite refuses a nested BEGIN, so the caller must not have one
// open.
Result<void> migrate_account_usage_windows(Migrator& m) {
    TRY_VOID(m.required(fmt::format("{}CREATE INDEX IF NOT EXISTS idx_account_usage_windows_agent "
                                    "ON account_usage_windows(agent_id);",
                                    kAccountUsageWindowsSql),
                        "Failed to create account usage windows: {}"));
    auto count = m.column_count("account_usage_windows", "scope_id");
    if (!count) return std::unexpected(step_error("Failed to inspect account usage window schema: {}", count.error()));
    // Zero means the old shape, which the CREATE above left alone. As scope_id belongs to the
    // primary key, ADD COLUMN would not do: the old table is renamed, a new one filled from it,
    // and the old one dropped. Rows of 'codex' get the scope 'codex', all others the empty scope.
    if (*count == 0) {
        TRY_VOID(m.required(
            fmt::format(
                "BEGIN IMMEDIATE;\n"
                "DROP INDEX IF EXISTS idx_account_usage_windows_agent;\n"
                "ALTER TABLE account_usage_windows RENAME TO account_usage_windows_legacy_scope;\n"
                "{}"
                "INSERT INTO account_usage_windows (agent_id, scope_id, window_type, window_duration_mins, "
                "window_label, used_percent, remaining_percent, resets_at, credits_balance, credits_unlimited, "
                "plan_type, warning, updated_at)\n"
                "SELECT agent_id, CASE WHEN agent_id = 'codex' THEN 'codex' ELSE '' END, window_type, "
                "window_duration_mins, window_label, used_percent, remaining_percent, resets_at, credits_balance, "
                "credits_unlimited, plan_type, warning, updated_at FROM account_usage_windows_legacy_scope;\n"
                "DROP TABLE account_usage_windows_legacy_scope;\n"
                "CREATE INDEX IF NOT EXISTS idx_account_usage_windows_agent ON account_usage_windows(agent_id);\n"
                "COMMIT;",
                kAccountUsageWindowsSql),
            "Failed to migrate scoped account usage windows: {}"));
    }
    // Runs on each call, after any rebuild, so copied rows are covered too. Removing underscores
    // and hyphens and lowering the case makes 'usage_limit_exceeded' and 'usageLimitExceeded' both
    // match 'usagelimitexceeded'.
    return m.required(
        "DELETE FROM account_usage_windows WHERE agent_id = 'codex' AND "
        "lower(replace(replace(window_type, '_', ''), '-', '')) IN ('contextwindowexceeded', 'usagelimitexceeded')",
        "Failed to clean invalid account usage windows: {}");
}

// The key allows one row per agent and window type, so a newer reset time has to replace the
// stored one. All columns are NOT NULL, matching the plain, non-optional fields of UsageWindow.
std::string_view usage_windows_sql() {
    return R"sql(
CREATE TABLE IF NOT EXISTS usage_windows (
    agent_id TEXT NOT NULL,
    window_type TEXT NOT NULL,
    resets_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (agent_id, window_type)
);
)sql";
}

}  // namespace ravel::storage::schema
