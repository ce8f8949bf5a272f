/*
 * Scans a project's enabled sources one after another and records the result as a run.
 * run_scan_impl claims the project, stores a "running" row, calls scan_one_source for each source,
 * passes new findings to triage and then finalizes the row with counts and a JSON report. Each
 * source scan resumes from its stored watermarks, feeds a ScanEngine of its own and stores events
 * and new watermarks in one call. A failing source is counted and reported while the others go on.
 * The start time in ScanDeps stamps the rows and is also how new findings are told from updated
 * ones, so it must stay the same throughout a run.
 */
#include "monitoring/commands/scan_run.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "monitoring/file_source.h"
#include "monitoring/secret_store.h"
#include "storage/monitor_store.h"

namespace ravel::monitoring {

namespace {

// Each field may be left out of the JSON. scan_one_source fills the gaps: no globs, 65536 bytes
// per scan and 40 context lines.
struct FileCfg {
    std::optional<std::vector<std::string>> globs;
    std::optional<std::uint64_t> max_bytes_per_scan;
    std::optional<std::uint64_t> context_lines;
};
// An absent timeout becomes 60 seconds in scan_one_source, and an absent program becomes an empty
// string.
struct CommandCfg {
    std::optional<std::string> program;
    std::optional<std::vector<std::string>> args;
    std::optional<std::uint64_t> timeout_secs;
};

}  // namespace
}  // namespace ravel::monitoring

namespace ravel::json {
// Ties the JSON keys to the members for json::Reader. It must sit in ravel::json and come before
// the first use of Reader<FileCfg>, which is why the namespaces around it are closed and reopened.
template <>
struct RecordSpec<monitoring::FileCfg> {
    static constexpr std::string_view name = "FileCfg";
    static constexpr FieldSpec fields[] = {
        optional<&monitoring::FileCfg::globs>("globs"),
        optional<&monitoring::FileCfg::max_bytes_per_scan>("maxBytesPerScan"),
        optional<&monitoring::FileCfg::context_lines>("contextLines"),
    };
};
template <>
struct RecordSpec<monitoring::CommandCfg> {
    static constexpr std::string_view name = "CommandCfg";
    static constexpr FieldSpec fields[] = {
        optional<&monitoring::CommandCfg::program>("program"),
        optional<&monitoring::CommandCfg::args>("args"),
        optional<&monitoring::CommandCfg::timeout_secs>("timeoutSecs"),
    };
};
}  // namespace ravel::json

namespace ravel::monitoring {

namespace {

// Project paths with a scan running in this process.
struct ScansInFlight {
    // Held only while a path is added or removed, not for the length of a scan, so different
    // projects can be scanned at the same time.
    std::mutex mutex;
    std::set<std::string> paths;
};

// A local static is created once, even when threads race to the first call, and is then shared by
// the whole process.
ScansInFlight& scans_in_flight() {
    static ScansInFlight set;
    return set;
}

// Keeps a project claimed until the scan returns, on every way out.
class ScanSlot {
public:
    // Does not claim the path itself: the caller must have inserted it already. The destructor
    // erases it unconditionally, so a slot made for a path that another scan claimed would release
    // that scan's claim.
    explicit ScanSlot(std::string path) : path_(std::move(path)) {}
    // A copy would release the project as soon as the first of the two was destroyed.
    ScanSlot(ScanSlot const&) = delete;
    ScanSlot& operator=(ScanSlot const&) = delete;
    ~ScanSlot() {
        auto& set = scans_in_flight();
        std::lock_guard lock(set.mutex);
        set.paths.erase(path_);
    }

private:
    std::string path_;
};

struct OneSourceResult {
    SourceScanOutcome outcome;
    std::vector<MonitorFinding> new_findings;
    std::uint64_t updated = 0;
};

// Parses the text and then reads it as T. Both kinds of failure get the same "configJson: "
// prefix, since the message ends up in the run's report.
template <class T>
std::expected<T, std::string> read_source_config(std::string const& text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(fmt::format("configJson: {}", parsed.error().message));
    auto value = json::Reader<T>::read(*parsed);
    if (!value) return std::unexpected(fmt::format("configJson: {}", value.error()));
    return std::move(*value);
}

// Command and render sources keep a single position, in the mark with an empty item key. Without
// such a mark, as on a first scan, the cursor is empty.
std::string cursor_of(std::vector<MonitorWatermark> const& marks) {
    for (auto const& m : marks)
        if (m.item_key.empty()) return m.last_ts;
    return {};
}

// Each error return before upsert_scan_batch leaves findings and watermarks untouched, so the next
// scan starts from the same position and sees the same input again.
std::expected<OneSourceResult, std::string> scan_one_source(Database& db, MonitorConfigBundle const& bundle,
                                                            MonitorSource const& source,
                                                            std::filesystem::path const& secret_store,
                                                            ScanDeps const& deps) {
    ScanEngine engine(source.environment);
    auto stored = get_monitor_watermarks(db, source.id);
    if (!stored) return std::unexpected(stored.error().message());
    SourceScanOutcome outcome;
    std::vector<MonitorWatermark> marks;
    // The counterpart of cursor_of: the empty item key is what lets the next scan find this mark.
    auto cursor_mark = [&](std::string cursor) {
        marks.push_back({source.id, "", 0, std::move(cursor), deps.started_at});
    };
    if (source.source_type == "file") {
        auto cfg = read_source_config<FileCfg>(source.config_json);
        if (!cfg) return std::unexpected(cfg.error());
        FileSourceConfig config{bundle.config.project_path, cfg->globs.value_or(std::vector<std::string>{}),
                                error_patterns_of(source.error_patterns), cfg->max_bytes_per_scan.value_or(65536),
                                cfg->context_lines.value_or(40)};
        std::vector<FileWatermark> positions;
        for (auto const& m : *stored) {
            std::optional<FileIdentity> identity;
            // A file identity needs both numbers; with only one stored, the file is treated as
            // having none.
            if (m.file_device && m.file_inode)
                identity = FileIdentity{static_cast<std::uint64_t>(*m.file_device),
                                        static_cast<std::uint64_t>(*m.file_inode)};
            // A negative offset is raised to 0, since a cast of -1 to unsigned would give a
            // position far past the end of any file.
            positions.push_back(
                {m.item_key, static_cast<std::uint64_t>(std::max<std::int64_t>(m.byte_offset, 0)), identity});
        }
        // Unlike the other two scanners, this one returns no error, only an outcome and the
        // positions for the next scan.
        auto [out, next] = scan_files(config, positions, engine);
        outcome = std::move(out);
        for (auto const& p : next) {
            MonitorWatermark mark{source.id, p.path, static_cast<std::int64_t>(p.offset), "", deps.started_at};
            if (p.identity) {
                // The database fields are signed. A value above the signed range is stored as a
                // negative number, and the cast back on the next scan restores it.
                mark.file_device = static_cast<std::int64_t>(p.identity->device);
                mark.file_inode = static_cast<std::int64_t>(p.identity->inode);
            }
            marks.push_back(std::move(mark));
        }
    } else if (source.source_type == "command") {
        auto cfg = read_source_config<CommandCfg>(source.config_json);
        if (!cfg) return std::unexpected(cfg.error());
        CommandSourceConfig config{cfg->program.value_or(""), cfg->args.value_or(std::vector<std::string>{}),
                                   error_patterns_of(source.error_patterns),
                                   std::chrono::seconds(static_cast<std::int64_t>(cfg->timeout_secs.value_or(60))),
                                   40};
        // The caller may supply the clock text; otherwise the current time is used.
        std::string const now = deps.now_text ? deps.now_text() : now_rfc3339();
        auto scanned = scan_command(config, cursor_of(*stored), now, deps.make_command, deps.kill_group, engine);
        if (!scanned) return std::unexpected(scanned.error().display());
        outcome = std::move(scanned->first);
        cursor_mark(std::move(scanned->second));
    } else if (source.source_type == "render") {
        auto cfg = read_source_config<RenderCfg>(source.config_json);
        if (!cfg) return std::unexpected(cfg.error());
        // The key and the client are both checked before the scan starts, so a source without a
        // key fails without a request being made.
        auto key = read_secret(secret_store, source);
        if (!key) return std::unexpected(std::string("auth: no API key stored for this source"));
        if (!deps.render_client) return std::unexpected(std::string("network: no HTTP client"));
        std::string const now = deps.now_text ? deps.now_text() : now_rfc3339();
        auto scanned = scan_render(render_config_of(*cfg, deps.render_base_url), *key, cursor_of(*stored), now,
                                   *deps.render_client, engine);
        if (!scanned) return std::unexpected(scanned.error().display());
        outcome = std::move(scanned->first);
        cursor_mark(std::move(scanned->second));
    } else {
        return std::unexpected(fmt::format("sourceType: unknown {}", debug_quote(source.source_type)));
    }
    DraftList drafts;
    // Consumes the engine, so it must come after the scanner has fed it, and nothing may use the
    // engine afterwards.
    std::move(engine).flush_into(drafts);
    std::vector<NewMonitorEvent> events;
    events.reserve(drafts.drafts.size());
    for (auto& d : drafts.drafts)
        events.push_back({bundle.config.project_path, source.id, source.environment, std::move(d.fingerprint),
                          std::string(severity_text(d.severity)), std::move(d.title), std::move(d.sample),
                          static_cast<std::int64_t>(d.occurrences), deps.started_at});
    // Events and watermarks are handed over together, so the position does not move ahead of
    // findings that were never submitted.
    auto stored_findings = upsert_scan_batch(db, events, marks);
    if (!stored_findings) return std::unexpected(stored_findings.error().message());
    OneSourceResult result{std::move(outcome), {}, 0};
    for (auto& f : *stored_findings) {
        // New means created by this very scan and still in status "new". With a start time of
        // 1000, a finding created at 900 counts as updated, even if its status is "new".
        if (f.created_at == deps.started_at && f.status == "new")
            result.new_findings.push_back(std::move(f));
        else
            ++result.updated;
    }
    return result;
}

// Builds one entry of the report's "sources" array. A failed source appears with its message, zero
// events and no warnings.
Json source_report(MonitorSource const& source, bool ok, std::uint64_t events, std::string const& message,
                   std::vector<std::string> const& warnings) {
    Json r = Json::object();
    r["sourceId"] = source.id;
    r["label"] = source.label;
    r["ok"] = ok;
    r["events"] = events;
    r["message"] = message;
    r["warnings"] = warnings;
    return r;
}


}  // namespace

std::string now_rfc3339() { return rfc3339_seconds_z(); }

// All or nothing: ["a", 1] gives an empty list, not just "a", and so does text that is not a JSON
// array.
std::vector<std::string> error_patterns_of(std::string const& text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (auto const& v : *parsed) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Each argument stays its own argv element, so "a b" reaches the program as one argument without
// quoting.
SpawnOptions command_spawn_options(std::string const& program, std::vector<std::string> const& args) {
    SpawnOptions o;
    o.argv.reserve(args.size() + 1);
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // With a group of its own, the command and the children it leaves in that group can be
    // signalled together, without hitting this process.
    o.new_process_group = true;
    return o;
}

std::expected<MonitorRun, std::string> run_scan_impl(Database& db, std::filesystem::path const& secret_store,
                                                     std::string const& project_path, std::string const& trigger,
                                                     ScanDeps const& deps) {
    {
        auto& set = scans_in_flight();
        std::lock_guard lock(set.mutex);
        // The insert is both test and claim, under one lock, so of two simultaneous calls only one
        // goes on. The refusal returns before a ScanSlot exists and so leaves the running scan's
        // claim alone.
        if (!set.paths.insert(project_path).second) return std::unexpected(std::string("scan already running"));
    }
    // Declared outside the block above so that it lives until the function returns.
    ScanSlot slot(project_path);

    // Looked up before the run row is written, so a project that is not monitored leaves no run
    // behind.
    auto bundle = get_monitor_config(db, project_path);
    if (!bundle) return std::unexpected(bundle.error().message());
    if (!*bundle) return std::unexpected(fmt::format("project {} is not monitored", debug_quote(project_path)));

    MonitorRun run;
    run.id = uuid_v4();
    run.project_path = project_path;
    run.trigger = trigger;
    run.status = "running";
    run.started_at = deps.started_at;
    // Stored before the first source is scanned, because the health rows written in the loop refer
    // to this run's id.
    if (auto inserted = insert_monitor_run(db, run); !inserted) return std::unexpected(inserted.error().message());

    std::vector<MonitorSource const*> selected;
    // The pointers refer into the bundle, which must stay alive and unchanged until the loop is
    // done.
    for (auto const& s : (*bundle)->sources)
        if (s.enabled) selected.push_back(&s);
    std::size_t const total = selected.size();
    std::int64_t failed = 0, events = 0, found_new = 0, updated = 0;
    Json reports = Json::array();
    std::vector<MonitorFinding> new_findings;
    std::vector<std::string> warnings;
    std::set<std::string> seen_ids;

    for (std::size_t index = 0; index < total; ++index) {
        MonitorSource const& source = *selected[index];
        if (deps.progress) deps.progress(index, total, source);
        // A steady clock keeps the latency right when the system time is changed during a scan.
        auto const started = std::chrono::steady_clock::now();
        auto result = scan_one_source(db, **bundle, source, secret_store, deps);
        auto const elapsed = std::chrono::steady_clock::now() - started;
        std::int64_t const latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        bool ok = true;
        std::uint64_t source_events = 0;
        std::string message;
        std::vector<std::string> source_warnings;
        if (!result) {
            ++failed;
            ok = false;
            message = result.error();
        } else {
            std::int64_t appended = 0;
            for (auto& f : result->new_findings) {
                // A finding handed back by several sources is new only once. If a source returns x
                // and y and x was seen before, found_new grows by 1 and updated by 1.
                if (!seen_ids.insert(f.id).second) {
                    ++updated;
                    continue;
                }
                new_findings.push_back(std::move(f));
                ++appended;
            }
            source_events = result->outcome.events;
            events += static_cast<std::int64_t>(source_events);
            found_new += appended;
            updated += static_cast<std::int64_t>(result->updated);
            source_warnings = std::move(result->outcome.warnings);
        }
        // A missing health row does not fail the scan.
        (void)insert_monitor_source_health(db, MonitorSourceHealth{uuid_v4(), run.id, source.id, deps.started_at, ok,
                                                                   message, static_cast<std::int64_t>(source_events),
                                                                   latency_ms});
        reports.push_back(source_report(source, ok, source_events, message, source_warnings));
    }

    // Runs once, after all sources, on the list without repeats. It comes before the report is
    // built because it is handed the warnings that the report includes.
    if (deps.triage && !new_findings.empty()) (*deps.triage)(db, new_findings, deps.started_at, warnings);

    std::string status = "ok";
    // Of three sources, one failure gives "partial" and three give "error". With no enabled
    // source, 0 would equal 0, so the test on total keeps such a run "ok".
    if (total > 0 && failed == static_cast<std::int64_t>(total))
        status = "error";
    else if (failed > 0)
        status = "partial";
    Json report = Json::object();
    report["sources"] = std::move(reports);
    report["warnings"] = warnings;
    std::string const error = failed > 0 ? fmt::format("{}/{} source(s) failed", failed, total) : std::string();
    if (auto done = finalize_monitor_run(db, run.id, status, static_cast<std::int64_t>(total), failed, events,
                                         found_new, updated, error, dump_json(report), unix_seconds());
        !done)
        return std::unexpected(done.error().message());
    // The project is still claimed here, so no other scan in this process can add a run for it
    // between the finalizing and this read.
    auto back = list_monitor_runs(db, project_path, std::nullopt, std::nullopt, 1);
    if (!back) return std::unexpected(back.error().message());
    if (back->empty()) return std::unexpected(std::string("run vanished after finalize"));
    return std::move(back->front());
}

}  // namespace ravel::monitoring
