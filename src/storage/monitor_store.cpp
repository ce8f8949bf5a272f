#include "storage/monitor_store.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {


constexpr std::string_view kConfigColumns =
    "project_path, enabled, git_repo_url, report_branch, triage_provider, triage_model, investigate_agent_id, "
    "investigate_model, investigate_effort, schedule_time, auto_investigate, created_at, updated_at";
constexpr std::string_view kSourceColumns =
    "id, project_path, environment, source_type, label, config_json, secret_ref, env_url, enabled, error_patterns, "
    "created_at, updated_at";
constexpr std::string_view kFindingColumns =
    "id, project_path, source_id, environment, fingerprint, severity, title, sample, occurrences, first_seen, "
    "last_seen, status, diagnosis, session_id, fix_branch, regressed_count, created_at, updated_at";
constexpr std::string_view kMonitorRunColumns =
    "id, project_path, \"trigger\", status, started_at, finished_at, sources_total, sources_failed, events_scanned, "
    "findings_new, findings_updated, error, report";

sqlite::Result<MonitorConfig> map_monitor_config(sqlite::Statement const& s) {
    MonitorConfig c;
    c.project_path = TRY(storage::read_text(s, 0));
    c.enabled = TRY(storage::read_flag_i32(s, 1));
    c.git_repo_url = TRY(storage::read_text(s, 2));
    c.report_branch = TRY(storage::read_text(s, 3));
    c.triage_provider = TRY(storage::read_text(s, 4));
    c.triage_model = TRY(storage::read_text(s, 5));
    c.investigate_agent_id = TRY(storage::read_text(s, 6));
    c.investigate_model = TRY(storage::read_text(s, 7));
    c.investigate_effort = TRY(storage::read_text(s, 8));
    c.schedule_time = TRY(storage::read_text(s, 9));
    c.auto_investigate = TRY(storage::read_flag_i32(s, 10));
    c.created_at = TRY(storage::read_i64(s, 11));
    c.updated_at = TRY(storage::read_i64(s, 12));
    return c;
}

sqlite::Result<MonitorSource> map_monitor_source(sqlite::Statement const& s) {
    MonitorSource m;
    m.id = TRY(storage::read_text(s, 0));
    m.project_path = TRY(storage::read_text(s, 1));
    m.environment = TRY(storage::read_text(s, 2));
    m.source_type = TRY(storage::read_text(s, 3));
    m.label = TRY(storage::read_text(s, 4));
    m.config_json = TRY(storage::read_text(s, 5));
    m.secret_ref = TRY(storage::read_text(s, 6));
    m.has_secret = !m.secret_ref.empty();
    m.env_url = TRY(storage::read_text(s, 7));
    m.enabled = TRY(storage::read_flag_i32(s, 8));
    m.error_patterns = TRY(storage::read_text(s, 9));
    m.created_at = TRY(storage::read_i64(s, 10));
    m.updated_at = TRY(storage::read_i64(s, 11));
    return m;
}

sqlite::Result<MonitorFinding> map_monitor_finding(sqlite::Statement const& s) {
    MonitorFinding f;
    f.id = TRY(storage::read_text(s, 0));
    f.project_path = TRY(storage::read_text(s, 1));
    f.source_id = TRY(storage::read_text(s, 2));
    f.environment = TRY(storage::read_text(s, 3));
    f.fingerprint = TRY(storage::read_text(s, 4));
    f.severity = TRY(storage::read_text(s, 5));
    f.title = TRY(storage::read_text(s, 6));
    f.sample = TRY(storage::read_text(s, 7));
    f.occurrences = TRY(storage::read_i64(s, 8));
    f.first_seen = TRY(storage::read_i64(s, 9));
    f.last_seen = TRY(storage::read_i64(s, 10));
    f.status = TRY(storage::read_text(s, 11));
    f.diagnosis = TRY(storage::read_text(s, 12));
    f.session_id = TRY(storage::read_text(s, 13));
    f.fix_branch = TRY(storage::read_text(s, 14));
    f.regressed_count = TRY(storage::read_i64(s, 15));
    f.created_at = TRY(storage::read_i64(s, 16));
    f.updated_at = TRY(storage::read_i64(s, 17));
    return f;
}

sqlite::Result<MonitorRun> map_monitor_run(sqlite::Statement const& s) {
    MonitorRun r;
    r.id = TRY(storage::read_text(s, 0));
    r.project_path = TRY(storage::read_text(s, 1));
    r.trigger = TRY(storage::read_text(s, 2));
    r.status = TRY(storage::read_text(s, 3));
    r.started_at = TRY(storage::read_i64(s, 4));
    r.finished_at = TRY(storage::read_optional_i64(s, 5));
    r.sources_total = TRY(storage::read_i64(s, 6));
    r.sources_failed = TRY(storage::read_i64(s, 7));
    r.events_scanned = TRY(storage::read_i64(s, 8));
    r.findings_new = TRY(storage::read_i64(s, 9));
    r.findings_updated = TRY(storage::read_i64(s, 10));
    r.error = TRY(storage::read_text(s, 11));
    r.report = TRY(storage::read_text(s, 12));
    return r;
}

sqlite::Result<MonitorWatermark> map_monitor_watermark(sqlite::Statement const& s) {
    MonitorWatermark w;
    w.source_id = TRY(storage::read_text(s, 0));
    w.item_key = TRY(storage::read_text(s, 1));
    w.byte_offset = TRY(storage::read_i64(s, 2));
    w.last_ts = TRY(storage::read_text(s, 3));
    w.updated_at = TRY(storage::read_i64(s, 4));
    w.file_device = TRY(storage::read_optional_i64(s, 5));
    w.file_inode = TRY(storage::read_optional_i64(s, 6));
    return w;
}

// Steps a prepared listing to its end: "{query}: {}" when the first step
// fails, "Row iterate: {}" for a later step or a row that does not map.
template <class T, class Map>
Result<std::vector<T>> monitor_rows(sqlite::Statement& stmt, std::string_view query_failure, Map map) {
    std::vector<T> out;
    bool first = true;
    for (;;) {
        auto has_row = stmt.step();
        if (!has_row) return std::unexpected(db_error(first ? query_failure : "Row iterate", has_row.error()));
        first = false;
        if (!*has_row) break;
        auto row = map(std::as_const(stmt));
        if (!row) return std::unexpected(db_error("Row iterate", row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

Result<std::vector<MonitorSource>> monitor_sources_for(sqlite::Connection& conn, std::string_view project_path) {
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM monitor_sources WHERE project_path = ?1 "
                                         "ORDER BY environment, created_at",
                                         kSourceColumns));
    if (!stmt) return std::unexpected(db_error("Prepare monitor sources", stmt.error()));
    if (auto b = stmt->bind(1, project_path); !b) return std::unexpected(db_error("Query monitor sources", b.error()));
    return monitor_rows<MonitorSource>(*stmt, "Query monitor sources", map_monitor_source);
}

// A scan batch runs the same few statements for every observation; each is
// compiled once per connection and handed out again.
template <class... A>
sqlite::Result<int> run_cached(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt.bind_all(args...));
    return stmt.run();
}

template <class... A>
sqlite::Result<std::optional<MonitorFinding>> finding_cached(sqlite::Connection& conn, std::string_view sql,
                                                             A const&... args) {
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt.bind_all(args...));
    if (!TRY(stmt.step())) return std::optional<MonitorFinding>();
    return std::optional<MonitorFinding>(TRY(map_monitor_finding(stmt)));
}

sqlite::Result<std::optional<MonitorFinding>> monitor_finding_by_id(sqlite::Connection& conn, std::string_view id) {
    static std::string const sql = fmt::format("SELECT {} FROM monitor_findings WHERE id = ?1", kFindingColumns);
    return finding_cached(conn, sql, id);
}

Result<MonitorFinding> reload_monitor_finding(sqlite::Connection& conn, std::string const& id) {
    auto found = monitor_finding_by_id(conn, id);
    if (!found) return std::unexpected(db_error("Reload monitor_finding", found.error()));
    if (!*found) return std::unexpected(db_error("Reload monitor_finding", storage::no_rows_error()));
    return std::move(**found);
}

int monitor_severity_rank(std::string_view severity) {
    if (severity == "critical") return 2;
    if (severity == "error") return 1;
    return 0;
}

bool settable_finding_status(std::string_view status) {
    for (std::string_view s : {"new", "triaged", "investigating", "fix_proposed", "resolved", "ignored"})
        if (status == s) return true;
    return false;
}

bool finding_change_allowed(std::string_view from, std::string_view to) {
    struct Change {
        std::string_view from;
        std::initializer_list<std::string_view> to;
    };
    static Change const changes[] = {
        {"new", {"triaged", "investigating", "resolved", "ignored"}},
        {"triaged", {"investigating", "resolved", "ignored"}},
        {"investigating", {"triaged", "fix_proposed", "resolved", "ignored"}},
        {"fix_proposed", {"investigating", "resolved", "ignored"}},
        {"resolved", {"investigating"}},
        {"ignored", {"new"}},
        {"regressed", {"triaged", "investigating", "resolved", "ignored"}},
    };
    for (auto const& c : changes)
        if (c.from == from)
            for (auto t : c.to)
                if (t == to) return true;
    return false;
}

Result<void> monitor_exec(sqlite::Connection& conn, std::string_view sql, std::string_view operation,
                         std::string_view value) {
    return storage::worded_done(storage::exec_statement(conn, sql, value), operation);
}

}  // namespace

Result<std::optional<MonitorConfigBundle>> get_monitor_config(Database& db, std::string_view project_path) {
    auto guard = TRY(db.lock());
    auto config = storage::query_optional<MonitorConfig>(
        guard.conn(), fmt::format("SELECT {} FROM monitor_configs WHERE project_path = ?1", kConfigColumns),
        map_monitor_config, project_path);
    if (!config) return std::unexpected(db_error("Query monitor_config", config.error()));
    if (!*config) return std::optional<MonitorConfigBundle>();
    auto sources = TRY(monitor_sources_for(guard.conn(), project_path));
    return std::optional<MonitorConfigBundle>(MonitorConfigBundle{std::move(**config), std::move(sources)});
}

Result<std::vector<MonitorConfigBundle>> list_monitor_configs(Database& db, bool enabled_only) {
    auto guard = TRY(db.lock());
    auto stmt = guard->prepare(fmt::format("SELECT {} FROM monitor_configs{} ORDER BY project_path", kConfigColumns,
                                           enabled_only ? " WHERE enabled = 1" : ""));
    if (!stmt) return std::unexpected(db_error("Prepare monitor configs", stmt.error()));
    auto configs = TRY(monitor_rows<MonitorConfig>(*stmt, "Query monitor configs", map_monitor_config));
    std::vector<MonitorConfigBundle> out;
    out.reserve(configs.size());
    for (auto& config : configs) {
        auto sources = TRY(monitor_sources_for(guard.conn(), config.project_path));
        out.push_back({std::move(config), std::move(sources)});
    }
    return out;
}

Result<void> upsert_monitor_config(Database& db, MonitorConfig const& c) {
    if (trim(c.project_path).empty())
        return std::unexpected(AppError::database("Monitor config project_path must not be empty"));
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(
            guard.conn(),
            "INSERT INTO monitor_configs (project_path, enabled, git_repo_url, report_branch, triage_provider, "
            "triage_model, investigate_agent_id, investigate_model, investigate_effort, schedule_time, "
            "auto_investigate, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
            "ON CONFLICT(project_path) DO UPDATE SET enabled = excluded.enabled, git_repo_url = excluded.git_repo_url, "
            "report_branch = excluded.report_branch, triage_provider = excluded.triage_provider, "
            "triage_model = excluded.triage_model, investigate_agent_id = excluded.investigate_agent_id, "
            "investigate_model = excluded.investigate_model, investigate_effort = excluded.investigate_effort, "
            "schedule_time = excluded.schedule_time, auto_investigate = excluded.auto_investigate, "
            "updated_at = excluded.updated_at",
            c.project_path, c.enabled, c.git_repo_url, c.report_branch, c.triage_provider, c.triage_model,
            c.investigate_agent_id, c.investigate_model, c.investigate_effort, c.schedule_time, c.auto_investigate,
            c.created_at, c.updated_at),
        "Upsert monitor_config");
}

Result<void> upsert_monitor_source(Database& db, MonitorSource const& s) {
    if (trim(s.id).empty() || trim(s.project_path).empty())
        return std::unexpected(AppError::database("Monitor source requires id and project_path"));
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(
            guard.conn(),
            "INSERT INTO monitor_sources (id, project_path, environment, source_type, label, config_json, secret_ref, "
            "env_url, enabled, error_patterns, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET project_path = excluded.project_path, "
            "environment = excluded.environment, source_type = excluded.source_type, label = excluded.label, "
            "config_json = excluded.config_json, secret_ref = excluded.secret_ref, env_url = excluded.env_url, "
            "enabled = excluded.enabled, error_patterns = excluded.error_patterns, updated_at = excluded.updated_at",
            s.id, s.project_path, s.environment, s.source_type, s.label, s.config_json, s.secret_ref, s.env_url,
            s.enabled, s.error_patterns, s.created_at, s.updated_at),
        "Upsert monitor_source");
}

// A delete stops half-way only by rolling back, so a source never loses its
// read positions while it stays (its next scan would read everything again).
Result<void> delete_monitor_source(Database& db, std::string_view source_id) {
    auto guard = TRY(db.lock());
    auto tx = sqlite::Transaction::begin(guard.conn());
    if (!tx) return std::unexpected(db_error("Delete monitor watermarks", tx.error()));
    TRY(monitor_exec(guard.conn(), "DELETE FROM monitor_watermarks WHERE source_id = ?1", "Delete monitor watermarks",
                    source_id));
    TRY(monitor_exec(guard.conn(), "DELETE FROM monitor_sources WHERE id = ?1", "Delete monitor_source", source_id));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error("Delete monitor_source", done.error()));
    return {};
}

Result<void> delete_monitor_config(Database& db, std::string_view project_path) {
    auto guard = TRY(db.lock());
    auto tx = sqlite::Transaction::begin(guard.conn());
    if (!tx) return std::unexpected(db_error("Delete monitor watermarks", tx.error()));
    TRY(monitor_exec(guard.conn(),
                    "DELETE FROM monitor_watermarks WHERE source_id IN "
                    "(SELECT id FROM monitor_sources WHERE project_path = ?1)",
                    "Delete monitor watermarks", project_path));
    TRY(monitor_exec(guard.conn(), "DELETE FROM monitor_sources WHERE project_path = ?1", "Delete monitor sources",
                    project_path));
    TRY(monitor_exec(guard.conn(), "DELETE FROM monitor_configs WHERE project_path = ?1", "Delete monitor_config",
                    project_path));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error("Delete monitor_config", done.error()));
    return {};
}

Result<std::vector<MonitorWatermark>> get_monitor_watermarks(Database& db, std::string_view source_id) {
    auto guard = TRY(db.lock());
    auto stmt = guard->prepare(
        "SELECT source_id, item_key, byte_offset, last_ts, updated_at, file_device, file_inode FROM monitor_watermarks "
        "WHERE source_id = ?1 ORDER BY item_key");
    if (!stmt) return std::unexpected(db_error("Prepare watermarks", stmt.error()));
    if (auto b = stmt->bind(1, source_id); !b) return std::unexpected(db_error("Query watermarks", b.error()));
    return monitor_rows<MonitorWatermark>(*stmt, "Query watermarks", map_monitor_watermark);
}

Result<MonitorFinding> upsert_monitor_finding_on(sqlite::Connection& conn, NewMonitorEvent const& e) {
    if (trim(e.project_path).empty() || trim(e.fingerprint).empty())
        return std::unexpected(AppError::database("Monitor event requires project_path and fingerprint"));
    static std::string const find_sql =
        fmt::format("SELECT {} FROM monitor_findings WHERE project_path = ?1 AND fingerprint = ?2", kFindingColumns);
    static std::string const insert_sql =
        fmt::format("INSERT INTO monitor_findings ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'new', '', '', "
                    "'', 0, ?12, ?13)",
                    kFindingColumns);
    auto existing = finding_cached(conn, find_sql, e.project_path, e.fingerprint);
    if (!existing) return std::unexpected(db_error("Query monitor_finding", existing.error()));
    std::string id;
    if (!*existing) {
        id = uuid_v4();
        TRY(storage::worded_done(
            run_cached(
                conn, insert_sql, id, e.project_path, e.source_id, e.environment, e.fingerprint, e.severity, e.title, e.sample, e.count,
                e.seen_at, e.seen_at, e.seen_at, e.seen_at),
            "Insert monitor_finding"));
    } else if ((*existing)->status == "ignored") {
        id = (*existing)->id;
        TRY(storage::worded_done(
            run_cached(conn,
                                    "UPDATE monitor_findings SET occurrences = occurrences + ?1, last_seen = ?2, "
                                    "updated_at = ?2 WHERE id = ?3",
                                    e.count, e.seen_at, id),
            "Update monitor_finding"));
    } else {
        MonitorFinding const& stored = **existing;
        id = stored.id;
        std::string const& severity =
            monitor_severity_rank(e.severity) > monitor_severity_rank(stored.severity) ? e.severity : stored.severity;
        bool const regressed = stored.status == "resolved";
        TRY(storage::worded_done(
            run_cached(
                conn,
                "UPDATE monitor_findings SET occurrences = occurrences + ?1, last_seen = ?2, updated_at = ?2, "
                "sample = ?3, severity = ?4, status = CASE WHEN ?5 THEN 'regressed' ELSE status END, "
                "regressed_count = regressed_count + (CASE WHEN ?5 THEN 1 ELSE 0 END) WHERE id = ?6",
                e.count, e.seen_at, e.sample, severity, regressed, id),
            "Update monitor_finding"));
    }
    return reload_monitor_finding(conn, id);
}

Result<void> set_monitor_watermark_on(sqlite::Connection& conn, MonitorWatermark const& w) {
    if (trim(w.source_id).empty()) return std::unexpected(AppError::database("Monitor watermark requires source_id"));
    return storage::worded_done(
        run_cached(conn,
                                "INSERT INTO monitor_watermarks (source_id, item_key, byte_offset, last_ts, "
                                "updated_at, file_device, file_inode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                "ON CONFLICT(source_id, item_key) DO UPDATE "
                                "SET byte_offset = excluded.byte_offset, last_ts = excluded.last_ts, "
                                "updated_at = excluded.updated_at, file_device = excluded.file_device, "
                                "file_inode = excluded.file_inode",
                                w.source_id, w.item_key, w.byte_offset, w.last_ts, w.updated_at, w.file_device,
                                w.file_inode),
        "Upsert monitor_watermark");
}

Result<std::vector<MonitorFinding>> upsert_scan_batch(Database& db, std::vector<NewMonitorEvent> const& events,
                                                      std::vector<MonitorWatermark> const& watermarks) {
    auto guard = TRY(db.lock());
    auto tx = sqlite::Transaction::begin(guard.conn());
    if (!tx) return std::unexpected(db_error("Begin scan batch", tx.error()));
    std::vector<MonitorFinding> out;
    out.reserve(events.size());
    for (auto const& event : events) out.push_back(TRY(upsert_monitor_finding_on(guard.conn(), event)));
    for (auto const& watermark : watermarks) TRY(set_monitor_watermark_on(guard.conn(), watermark));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error("Commit scan batch", done.error()));
    return out;
}

Result<std::vector<MonitorFinding>> list_monitor_findings(Database& db, MonitorFindingFilter const& filter) {
    auto guard = TRY(db.lock());
    std::string sql = fmt::format("SELECT {} FROM monitor_findings WHERE 1=1", kFindingColumns);
    if (filter.project_path) sql += " AND project_path = ?";
    if (filter.status) sql += " AND status = ?";
    if (filter.since) sql += " AND last_seen >= ?";
    if (filter.until) sql += " AND last_seen <= ?";
    sql += " ORDER BY last_seen DESC";
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare list findings", stmt.error()));
    int index = 0;
    auto bind = [&](auto const& value) -> Result<void> {
        if (auto b = stmt->bind(++index, value); !b) return std::unexpected(db_error("Query findings", b.error()));
        return {};
    };
    if (filter.project_path) TRY(bind(*filter.project_path));
    if (filter.status) TRY(bind(*filter.status));
    if (filter.since) TRY(bind(*filter.since));
    if (filter.until) TRY(bind(*filter.until));
    return monitor_rows<MonitorFinding>(*stmt, "Query findings", map_monitor_finding);
}

Result<MonitorFinding> update_monitor_finding_status(Database& db, std::string_view id, std::string_view status,
                                                     std::optional<std::string> const& diagnosis,
                                                     std::optional<std::string> const& session_id,
                                                     std::optional<std::string> const& fix_branch, std::int64_t now) {
    if (status == "regressed")
        return std::unexpected(
            AppError::database("Finding status 'regressed' is system-only (set by the upsert regression rule)"));
    if (!settable_finding_status(status))
        return std::unexpected(AppError::database(fmt::format("Unknown finding status '{}'", status)));
    auto guard = TRY(db.lock());
    auto stored = monitor_finding_by_id(guard.conn(), id);
    if (!stored) return std::unexpected(db_error("Query monitor_finding", stored.error()));
    if (!*stored) return std::unexpected(AppError::database(fmt::format("Monitor finding '{}' not found", id)));
    std::string const& from = (*stored)->status;
    if (from != status && !finding_change_allowed(from, status))
        return std::unexpected(
            AppError::database(fmt::format("Illegal finding transition '{}' -> '{}'", from, status)));
    TRY(storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "UPDATE monitor_findings SET status = ?1, diagnosis = COALESCE(?2, diagnosis), "
                                "session_id = COALESCE(?3, session_id), fix_branch = COALESCE(?4, fix_branch), "
                                "updated_at = ?5 WHERE id = ?6",
                                status, diagnosis, session_id, fix_branch, now, id),
        "Update monitor_finding"));
    return reload_monitor_finding(guard.conn(), std::string(id));
}

Result<void> insert_monitor_run(Database& db, MonitorRun const& r) {
    if (trim(r.id).empty() || trim(r.project_path).empty())
        return std::unexpected(AppError::database("Monitor run requires id and project_path"));
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                fmt::format("INSERT INTO monitor_runs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                            "?10, ?11, ?12, ?13)",
                                            kMonitorRunColumns),
                                r.id, r.project_path, r.trigger, r.status, r.started_at, r.finished_at,
                                r.sources_total, r.sources_failed, r.events_scanned, r.findings_new,
                                r.findings_updated, r.error, r.report),
        "Insert monitor_run");
}

Result<void> finalize_monitor_run(Database& db, std::string_view id, std::string_view status,
                                  std::int64_t sources_total, std::int64_t sources_failed,
                                  std::int64_t events_scanned, std::int64_t findings_new,
                                  std::int64_t findings_updated, std::string_view error, std::string_view report,
                                  std::int64_t finished_at) {
    auto guard = TRY(db.lock());
    auto changed = storage::worded(
        storage::exec_statement(guard.conn(),
                                "UPDATE monitor_runs SET status = ?1, sources_total = ?2, sources_failed = ?3, "
                                "events_scanned = ?4, findings_new = ?5, findings_updated = ?6, error = ?7, "
                                "report = ?8, finished_at = ?9 WHERE id = ?10",
                                status, sources_total, sources_failed, events_scanned, findings_new,
                                findings_updated, error, report, finished_at, id),
        "Finalize monitor_run");
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(AppError::database(fmt::format("Monitor run '{}' not found", id)));
    return {};
}

Result<std::vector<MonitorRun>> list_monitor_runs(Database& db, std::optional<std::string> const& project_path,
                                                  std::optional<std::int64_t> since,
                                                  std::optional<std::int64_t> until,
                                                  std::optional<std::uint32_t> limit) {
    auto guard = TRY(db.lock());
    std::string sql = fmt::format("SELECT {} FROM monitor_runs WHERE 1=1", kMonitorRunColumns);
    if (project_path) sql += " AND project_path = ?";
    if (since) sql += " AND started_at >= ?";
    if (until) sql += " AND started_at <= ?";
    sql += " ORDER BY started_at DESC";
    if (limit) sql += fmt::format(" LIMIT {}", *limit);
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare list runs", stmt.error()));
    int index = 0;
    auto bind = [&](auto const& value) -> Result<void> {
        if (auto b = stmt->bind(++index, value); !b) return std::unexpected(db_error("Query monitor runs", b.error()));
        return {};
    };
    if (project_path) TRY(bind(*project_path));
    if (since) TRY(bind(*since));
    if (until) TRY(bind(*until));
    return monitor_rows<MonitorRun>(*stmt, "Query monitor runs", map_monitor_run);
}

Result<void> insert_monitor_source_health(Database& db, MonitorSourceHealth const& h) {
    if (trim(h.id).empty() || trim(h.source_id).empty())
        return std::unexpected(AppError::database("Monitor source health requires id and source_id"));
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT INTO monitor_source_health (id, run_id, source_id, checked_at, ok, message, "
                                "events, latency_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                h.id, h.run_id, h.source_id, h.checked_at, h.ok, h.message, h.events, h.latency_ms),
        "Insert monitor_source_health");
}

}  // namespace ravel
