/*
 * Sums up a run as one changelog entry and writes it. voz_completion_entry builds the text from
 * the run, its events and the outcome alone; log_voz_completion reads the journal, adds the id and
 * time, and stores the result. The outcome text is passed through unchecked.
 */
#include "run_modes/voz_completion.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "run_modes/voz_journal.h"
#include "run_modes/voz_timeline.h"

namespace ravel::run_modes {

NewChangelogEntry voz_completion_entry(VozRunRow const& run, std::vector<VozEventRow> const& events,
                                       std::string_view outcome) {
    // All eight count keys are present even at zero, which the lookups by name below rely on.
    Json const counts = compute_aggregates(events);
    Json const config = parse_run_config(run.config_json);
    std::string task = "Rev-Izadid run";
    if (config.is_object())
        if (auto it = config.find("task"); it != config.end() && it->is_string()) task = it->get<std::string>();

    NewChangelogEntry entry;
    entry.session_id = run.primary_session_id;
    // Only the task is cut, with no ellipsis: a task of 100 characters keeps its first 72 after
    // the "Voz run: " prefix.
    entry.headline = fmt::format("Voz run: {}", utf8_char_prefix(task, 72));
    entry.description = fmt::format(
        "Outcome: {}. {} turns \u00b7 {} agreements \u00b7 {} disagreements \u00b7 {} repairs \u00b7 {} drift.", outcome,
        counts["turns"].get<std::uint64_t>(), counts["agreements"].get<std::uint64_t>(),
        counts["disagreements"].get<std::uint64_t>(), counts["repairs"].get<std::uint64_t>(),
        counts["driftIncidents"].get<std::uint64_t>());
    entry.category = "rev-izadid";
    entry.files_changed = "[]";
    entry.turn_index = 0;
    entry.technical_details =
        fmt::format("Primary {} \u00b7 Mentor {}", agent_label(config, "primary"), agent_label(config, "voz"));
    return entry;
}

std::expected<void, std::string> log_voz_completion(Database& db, std::string_view run_id, std::string_view outcome) {
    auto journal = read_voz_journal(db, run_id);
    if (!journal) return std::unexpected(journal.error());
    NewChangelogEntry entry = voz_completion_entry(journal->run, journal->events, outcome);
    // Set before the insert because the builder leaves both fields unfilled.
    entry.id = uuid_v4();
    entry.timestamp = rfc3339_utc();
    if (auto written = insert_changelog_entry(db, entry); !written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace ravel::run_modes
