/*
 * Connects the monitoring features to the command registry: the lambdas take decoded arguments,
 * gather what the feature functions need, such as the database, the secret store path, an HTTP
 * client, the time or the receiver port, and hand the result or error back to the caller. Saving a
 * configuration and enabling telemetry first take the repository mutation guard and hold it until
 * the work is done. The Render listings behind the key test and autodiscovery run on a separate
 * thread, so a slow answer cannot hold those commands beyond a fixed wait.
 */
#include "monitoring/commands/monitor_commands.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "monitoring/autodiscover.h"
#include "monitoring/blocking_http_client.h"
#include "monitoring/commands/health_checks.h"
#include "monitoring/commands/monitor_config.h"
#include "monitoring/git_check.h"
#include "monitoring/commands/scan_run.h"
#include "monitoring/commands/triage.h"
#include "monitoring/secret_store.h"
#include "monitoring/stats.h"
#include "monitoring/telemetry_bootstrap.h"

#include <spdlog/spdlog.h>
#include "providers/service_endpoints.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "storage/monitor_store.h"
#include "storage/monitor_telemetry.h"
#include "worktree/integration_guard.h"

namespace ravel {

namespace {

// Only works out the path, so a command can give up before it touches the database when no
// application data directory is known. An error is passed on unchanged.
std::expected<std::filesystem::path, std::string> secret_store_file() {
    auto dir = monitoring::app_data();
    if (!dir) return std::unexpected(dir.error());
    return monitoring::secret_store_path(*dir);
}

// The finding filter: an object, or an array of exactly its four fields.
std::expected<MonitorFindingFilter, std::string> read_filter(Json const& value) {
    // Checked by hand so that a list of, say, three entries is refused with its length; an object
    // or a list of four goes on to the reader. Both messages name the argument and the command,
    // since the command takes the filter as raw Json.
    if (value.is_array() && value.size() != 4)
        return std::unexpected(fmt::format(
            "invalid args `filter` for command `monitor_list_findings`: invalid length {}, expected struct "
            "MonitorFindingFilter with 4 elements",
            value.size()));
    auto filter = json::Reader<MonitorFindingFilter>::read(value);
    if (!filter)
        return std::unexpected(
            fmt::format("invalid args `filter` for command `monitor_list_findings`: {}", filter.error()));
    return std::move(*filter);
}

// The Render API root in force: the "render" entry of "providerEndpoints".
std::string render_base_url() {
    // Settings that cannot be read do not fail the caller: default endpoints are used instead.
    auto settings = get_settings();
    auto endpoints = settings ? providers::ServiceEndpoints::from_settings(*settings) : providers::ServiceEndpoints();
    return endpoints.base(providers::endpoint::kRender);
}

using ServicesResult = std::expected<std::vector<monitoring::RenderService>, std::string>;

// Lists the key's services on a thread of its own, so that the answer comes
// after 15 s at most; a late result is dropped.
ServicesResult render_services_within_15s(std::string const& api_key) {
    // Shared because either side may finish first: after a time-out this function is gone while
    // the detached thread still has to set its value. The thread's own copy keeps the promise
    // alive until then.
    auto promise = std::make_shared<std::promise<ServicesResult>>();
    auto future = promise->get_future();
    // Key and base URL are captured by value, and the base URL is worked out here before the
    // thread starts, so the thread refers to nothing on this stack.
    std::thread([promise, api_key, base = render_base_url()] {
        monitoring::BlockingHttpClient const client;
        auto services = monitoring::list_services(api_key, base, client);
        if (!services)
            promise->set_value(std::unexpected(services.error().display()));
        else
            promise->set_value(std::move(*services));
    }).detach();
    // The wait ends at 15 seconds but the thread does not; it runs on until list_services returns.
    // A promise's future does not wait on destruction, as one from std::async would, which is what
    // makes this early return possible.
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
        return std::unexpected(std::string("Render API timed out after 15s"));
    return future.get();
}

// The value is copied while the temporary lock is held, so callers work on a copy and do not keep
// this lock while they write files. Empty when no port is recorded.
std::optional<std::uint16_t> receiver_port(AppState& s) { return *s.telemetry_receiver_port.lock(); }

}  // namespace

// Command and argument names are part of the interface: renaming one here breaks whoever calls it
// by that name. The entries of args stand in the order of the lambda's parameters, so both must be
// changed together.
void register_monitor_commands(CommandRegistry& r) {
    add_command(r, "monitor_run_scan", CommandMode::Async,
                args(state<AppState>("state"), app("app"), arg<std::string>("projectPath"),
                     arg<std::string>("trigger")),
                [](AppState& s, Shell& shell_ref, std::string const& project_path,
                   std::string const& trigger) -> std::expected<MonitorRun, std::string> {
                    auto store = secret_store_file();
                    if (!store) return std::unexpected(store.error());
                    Shell* shell = &shell_ref;
                    // deps is valid only during this call: it holds pointers to the shell and the
                    // local client and a reference to project_path, so nothing may keep a copy of
                    // it after run_scan_impl has returned.
                    monitoring::ScanDeps deps;
                    deps.make_command = monitoring::command_spawn_options;
                    // The child is not reaped yet, so its group id still names its group.
                    deps.kill_group = [](Child& child) { child.signal_group(SIGKILL); };
                    // A lost progress event does not affect the scan, hence the ignored result of
                    // the emit.
                    deps.progress = [shell, &project_path](std::size_t index, std::size_t total,
                                                           MonitorSource const& source) {
                        Json payload = Json::object();
                        payload["projectPath"] = project_path;
                        payload["sourceId"] = source.id;
                        payload["label"] = source.label;
                        payload["index"] = index;
                        payload["total"] = total;
                        (void)shell->try_emit("monitor-scan-progress", payload);
                    };
                    deps.now_text = monitoring::now_rfc3339;
                    // The step is optional: if no triage function can be built, deps.triage stays
                    // empty. Otherwise the function is moved into the closure, which then owns it
                    // for the length of the scan.
                    if (auto triage = monitoring::build_triage_fn())
                        deps.triage = [fn = std::move(*triage)](Database& db, std::vector<MonitorFinding> const& found,
                                                                std::int64_t now, std::vector<std::string>& warnings) {
                            monitoring::triage_findings(fn, db, found, now, warnings);
                        };
                    monitoring::BlockingHttpClient const client;
                    deps.render_client = &client;
                    deps.render_base_url = render_base_url();
                    deps.started_at = unix_seconds();
                    return monitoring::run_scan_impl(*s.db, *store, project_path, trigger, deps);
                });

    add_command(r, "monitor_get_stats", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<std::optional<std::int64_t>>("since"), arg<std::optional<std::int64_t>>("until")),
                [](AppState& s, std::optional<std::string> const& project_path, std::optional<std::int64_t> since,
                   std::optional<std::int64_t> until) -> Result<monitoring::MonitorStats> {
                    // Findings are loaded for the project without a time range, while the range is
                    // already part of the query for the runs. compute_stats receives the range as
                    // well, together with both lists.
                    MonitorFindingFilter filter;
                    filter.project_path = project_path;
                    auto findings = list_monitor_findings(*s.db, filter);
                    if (!findings) return std::unexpected(findings.error());
                    auto runs = list_monitor_runs(*s.db, project_path, since, until, std::nullopt);
                    if (!runs) return std::unexpected(runs.error());
                    return monitoring::compute_stats(*findings, *runs, since, until);
                });

    add_command(r, "monitor_count_open", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& s, std::optional<std::string> const& project_path) -> Result<std::int64_t> {
                    MonitorFindingFilter filter;
                    filter.project_path = project_path;
                    auto findings = list_monitor_findings(*s.db, filter);
                    if (!findings) return std::unexpected(findings.error());
                    std::int64_t open = 0;
                    // Everything except resolved and ignored counts, so a status added later is
                    // open by default. Of new, ignored and resolved, one is counted.
                    for (auto const& f : *findings)
                        if (f.status != "resolved" && f.status != "ignored") ++open;
                    return open;
                });

    add_command(r, "monitor_list_runs", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<std::optional<std::int64_t>>("since"), arg<std::optional<std::int64_t>>("until"),
                     arg<std::optional<std::uint32_t>>("limit")),
                [](AppState& s, std::optional<std::string> const& project_path, std::optional<std::int64_t> since,
                   std::optional<std::int64_t> until, std::optional<std::uint32_t> limit) {
                    return list_monitor_runs(*s.db, project_path, since, until, limit);
                });

    add_command(r, "monitor_list_findings", CommandMode::Async,
                args(state<AppState>("state"), arg<Json>("filter")),
                [](AppState& s, Json const& raw) -> std::expected<std::vector<MonitorFinding>, std::string> {
                    auto filter = read_filter(raw);
                    if (!filter) return std::unexpected(filter.error());
                    auto found = list_monitor_findings(*s.db, *filter);
                    if (!found) return std::unexpected(found.error().message());
                    return std::move(*found);
                });

    add_command(r, "monitor_update_finding_status", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("status"),
                     arg<std::optional<std::string>>("diagnosis"), arg<std::optional<std::string>>("sessionId"),
                     arg<std::optional<std::string>>("fixBranch")),
                [](AppState& s, std::string const& id, std::string const& status,
                   std::optional<std::string> const& diagnosis, std::optional<std::string> const& session_id,
                   std::optional<std::string> const& fix_branch) {
                    return update_monitor_finding_status(*s.db, id, status, diagnosis, session_id, fix_branch,
                                                         unix_seconds());
                });

    add_command(r, "monitor_list_telemetry_spans", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<std::int64_t>("since"), arg<std::int64_t>("until"), arg<std::optional<std::uint32_t>>("limit")),
                [](AppState& s, std::optional<std::string> const& project_path, std::int64_t since, std::int64_t until,
                   std::optional<std::uint32_t> limit) -> std::expected<std::vector<MonitorTelemetrySpan>, std::string> {
                    // Equal bounds are allowed; only a reversed range is refused, before the
                    // database is asked.
                    if (since > until) return std::unexpected(std::string("since must not be after until"));
                    constexpr std::uint32_t kSpanListCap = 20'000;
                    // The cap is both default and ceiling: no limit gives 20000, 50000 is cut to
                    // 20000 and 100 stays 100. A caller that wants more has to split the time
                    // range.
                    auto spans = list_monitor_telemetry_spans(*s.db, project_path, since, until,
                                                              std::min(limit.value_or(kSpanListCap), kSpanListCap));
                    if (!spans) return std::unexpected(spans.error().message());
                    return std::move(*spans);
                });

    add_command(r, "monitor_telemetry_setup", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::optional<std::string>>("environment"), arg<std::optional<bool>>("enable")),
                [](AppState& s, std::string const& project_path, std::optional<std::string> const& environment,
                   std::optional<bool> enable) -> std::expected<monitoring::TelemetrySetup, std::string> {
                    // Declared outside the if so that a guard taken there is held until the setup
                    // call has returned. A call with enable false or absent takes none and
                    // therefore cannot be refused by it.
                    std::optional<worktree::WorktreeLifecycleGuard> guard;
                    if (enable.value_or(false)) {
                        auto taken = worktree::acquire_unsupervised_repository_mutation_guard(s, {project_path});
                        if (!taken) return std::unexpected(taken.error());
                        guard.emplace(std::move(*taken));
                    }
                    return monitoring::monitor_telemetry_setup_impl(project_path, environment, enable.value_or(false),
                                                                    receiver_port(s));
                });

    add_command(r, "monitor_run_health_checks", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project_path) {
                    monitoring::BlockingHttpClient const client;
                    // The time is taken once, before the first probe, and marks all rows of this
                    // run.
                    return monitoring::health_checks_impl(*s.db, project_path, client, unix_seconds());
                });

    add_command(r, "monitor_git_check", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& project_path) -> std::expected<monitoring::GitCheck, std::string> {
                    // With ec the test does not throw; a missing path, a plain file and a failed
                    // lookup all give false and the same message.
                    std::error_code ec;
                    if (!std::filesystem::is_directory(project_path, ec))
                        return std::unexpected(
                            fmt::format("projectPath: {} is not a directory", debug_quote(project_path)));
                    return monitoring::git_check_impl(project_path);
                });

    add_command(r, "monitor_test_render_key", CommandMode::Async, args(arg<std::string>("apiKey")),
                [](std::string const& api_key) -> std::expected<std::vector<monitoring::RenderService>, std::string> {
                    return render_services_within_15s(api_key);
                });

    add_command(r, "monitor_autodiscover", CommandMode::Async,
                args(arg<std::string>("projectPath"), arg<std::optional<std::string>>("renderApiKey")),
                [](std::string const& project_path, std::optional<std::string> const& key)
                    -> std::expected<monitoring::AutodiscoverReport, std::string> {
                    std::error_code ec;
                    if (!std::filesystem::is_directory(project_path, ec))
                        return std::unexpected(
                            fmt::format("projectPath: {} is not a directory", debug_quote(project_path)));
                    monitoring::RenderLookup lookup;
                    // A blank key counts as no key and leaves lookup empty, which
                    // autodiscover_impl passes over without a warning. A failed or late listing is
                    // carried inside lookup and becomes a warning in the report, so the other
                    // discoveries still reach the caller. This wait of up to 15 seconds comes
                    // before the ten-second budget of the discovery starts.
                    if (key && !trim(*key).empty()) lookup = render_services_within_15s(std::string(trim(*key)));
                    return monitoring::autodiscover_impl(project_path, lookup);
                });

    add_command(r, "monitor_list_configs", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return list_monitor_configs(*s.db, false); });

    add_command(r, "monitor_save_config", CommandMode::Async, args(state<AppState>("state"), arg<Json>("req")),
                [](AppState& s, Json const& raw) -> std::expected<MonitorConfigBundle, std::string> {
                    // Decoded first, because the guard below needs the project path from the
                    // request.
                    auto request = monitoring::read_save_request(raw);
                    if (!request)
                        return std::unexpected(fmt::format(
                            "invalid args `req` for command `monitor_save_config`: {}", request.error()));
                    // Held to the end of the lambda, so it covers both the save and the bootstrap
                    // write that follows.
                    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(
                        s, {request->config.project_path});
                    if (!guard) return std::unexpected(guard.error());
                    auto store = secret_store_file();
                    if (!store) return std::unexpected(store.error());
                    auto bundle = monitoring::save_config_impl(*s.db, *store, *request, unix_seconds());
                    // A failed save returns here, so no bootstrap is written for a configuration
                    // that was not stored.
                    if (!bundle) return bundle;
                    // The development bootstrap is written where it is missing; a
                    // failure does not undo the save.
                    auto setup = monitoring::setup_for(request->config.project_path, "dev", receiver_port(s));
                    if (auto written = monitoring::write_bootstrap(setup, false); !written)
                        spdlog::warn("[monitor] telemetry bootstrap skipped for {}: {}", request->config.project_path,
                                     written.error());
                    return bundle;
                });

    add_command(r, "monitor_delete_config", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project_path) -> std::expected<Json, std::string> {
                    // Worked out before anything is deleted, since delete_config_impl is given
                    // both the database and the secret store; without a path neither is touched.
                    auto store = secret_store_file();
                    if (!store) return std::unexpected(store.error());
                    auto done = monitoring::delete_config_impl(*s.db, *store, project_path);
                    if (!done) return std::unexpected(done.error());
                    return Json();
                });
}

}  // namespace ravel
