/*
 * Takes one run from its stored journal to a stored and announced report. The run's configuration
 * and events become six texts, these fill the user prompt, and the provider's reply comes back
 * sanitised. run_voz_analysis drives this in a fixed order: refusals, the call, its log row, the
 * snapshot, the announcement. A refusal, a failed call or a failed snapshot write returns before
 * the announcement, so the sink hears only of snapshots that were stored.
 */
#include "run_modes/voz_analyst.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/time_format.h"
#include "providers/provider_client.h"
#include "run_modes/voz_journal.h"
#include "settings/app_settings.h"
#include "storage/api_log_store.h"
#include "usage/api_log/provider_call_log.h"

namespace ravel::run_modes {

namespace {

// The fallback covers a config that is not an object, a missing key and a value that is not a
// string. An empty string counts as a value and is returned as it is.
std::string config_text(Json const& config, char const* key, std::string_view fallback) {
    if (config.is_object())
        if (auto it = config.find(key); it != config.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

}  // namespace

AnalystContext analyst_context(VozRunRow const& run, std::vector<VozEventRow> const& events) {
    // An unreadable configuration gives a null value and no error, so the prompt is still built,
    // with "(task unavailable)", two "unknown" agents and "pause".
    Json const config = parse_run_config(run.config_json);
    AnalystContext c;
    c.task = config_text(config, "task", "(task unavailable)");
    c.primary = agent_label(config, "primary");
    c.mentor = agent_label(config, "voz");
    c.tie_break_policy = config_text(config, "tieBreakPolicy", "pause");
    // The counts cover the whole journal, but the timeline shows at most its last 80 events. With
    // 100 events the totals can exceed what the timeline lists.
    c.aggregates = dump_json(compute_aggregates(events));
    c.timeline = build_timeline(events);
    return c;
}

std::string analyst_user_text(AnalystContext const& c) {
    // Placeholders are filled by position, so the argument order must follow the headings. Braces
    // inside a task or summary are copied as text, since fmt parses only the format string.
    return fmt::format(
        "Analyze this Rev-Izadid run and return the JSON report.\n"
        "\n"
        "TASK THE PAIR IS WORKING ON:\n"
        "{}\n"
        "\n"
        "PRIMARY agent: {}\n"
        "MENTOR agent: {}\n"
        "Tie-break policy: {}\n"
        "\n"
        "DETERMINISTIC AGGREGATES (already correct \u2014 do not recompute, reason about them):\n"
        "{}\n"
        "\n"
        "EVENT TIMELINE (chronological):\n"
        "{}\n"
        "\n"
        "Produce the structured JSON report now.",
        c.task, c.primary, c.mentor, c.tie_break_policy, c.aggregates, c.timeline);
}

std::expected<AnalystResult, std::string> analyze(providers::ProviderClient const& client,
                                                  AnalystContext const& context, std::string_view provider,
                                                  std::string_view api_key, std::string_view model) {
    auto reply = providers::call_provider(client, provider, api_key, model, kVozAnalystSystemText,
                                          analyst_user_text(context), "off");
    if (!reply) return std::unexpected(reply.error());
    // A reply that cannot be read still counts as success: it gives the fallback report with its
    // token counts.
    return AnalystResult{parse_and_sanitize(reply->text), reply->input_tokens, reply->output_tokens};
}

std::expected<VozAnalystReport, std::string> run_voz_analysis(Database& db, AppSettings const& settings,
                                                              providers::ProviderClient const& client,
                                                              std::string_view run_id, SnapshotSink const& announce) {
    auto const& voz = settings.voz;
    if (!voz.analyst_enabled) return std::unexpected(std::string("Voz analyst is disabled"));
    auto journal = read_voz_journal(db, run_id);
    if (!journal) return std::unexpected(journal.error());
    AnalystContext const context = analyst_context(journal->run, journal->events);
    std::vector<SeriesPoint> series = compute_series(journal->events);

    std::string api_key;
    if (auto it = settings.api_keys.find(voz.analyst_provider); it != settings.api_keys.end()) api_key = it->second;
    // A missing entry and an empty key end alike, before the call, so neither leaves an api_logs
    // row.
    if (api_key.empty()) return std::unexpected(fmt::format("No API key configured for {}", voz.analyst_provider));

    auto analysis = analyze(client, context, voz.analyst_provider, api_key, voz.analyst_model);

    // Every call leaves its row, a failed one included; a failed write of the
    // row does not stop the analysis.
    ProviderCallOutcome outcome;
    if (analysis) {
        outcome.input_tokens = analysis->input_tokens;
        outcome.output_tokens = analysis->output_tokens;
    } else {
        outcome.error = analysis.error();
    }
    ApiCallRecord record =
        provider_call_record(settings, run_id, voz.analyst_provider, voz.analyst_model, outcome);
    // A cost of zero is logged as not known.
    record.cost_usd_known = record.cost_usd > 0;
    (void)insert_api_call(db, record);
    // The error returns only after the row is written; returning earlier would leave a failed call
    // unlogged.
    if (!analysis) return std::unexpected(analysis.error());

    VozSnapshotRow snapshot;
    snapshot.id = uuid_v4();
    snapshot.run_id = std::string(run_id);
    snapshot.ts = unix_millis();
    snapshot.narrative = analysis->report.narrative;
    // Holds the whole report, so the narrative is stored here as well as in its own field.
    snapshot.metrics_json = dump_json(json::write(analysis->report));
    snapshot.series_json = dump_json(json::write(series));
    if (auto stored = VozStore(db).insert_voz_snapshot(snapshot); !stored) return std::unexpected(stored.error().message());

    // Calling an empty std::function throws, so this test lets a caller pass no sink.
    if (announce)
        announce(SnapshotPayload{snapshot.run_id, snapshot.ts, analysis->report.narrative, analysis->report, series,
                                 record.cost_usd});
    // The payload needed the report intact, so it is moved out last.
    return std::move(analysis->report);
}

}  // namespace ravel::run_modes
