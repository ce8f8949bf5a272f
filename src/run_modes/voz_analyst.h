// The Rev-Izadid analyst: the prompt made of a run's configuration and
// journal, the provider call, and the whole analysis that logs the call,
// stores the report as the run's newest snapshot and announces it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "run_modes/voz_report.h"
#include "run_modes/voz_timeline.h"
#include "storage/voz_store.h"

namespace ravel {
class Database;
struct AppSettings;
namespace providers {
struct ProviderClient;
}
}  // namespace ravel

namespace ravel::run_modes {

/// The analyst's standing instructions (the system text of every call).
extern std::string_view const kVozAnalystSystemText;

/// The six texts the user prompt is made of.
struct AnalystContext {
    std::string task;
    std::string primary;
    std::string mentor;
    std::string tie_break_policy;
    std::string aggregates;
    std::string timeline;
};

/// A sanitised report with the token counts the provider reported.
struct AnalystResult {
    VozAnalystReport report;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// The payload of "voz:snapshot".
struct SnapshotPayload {
    std::string run_id;
    std::int64_t ts = 0;
    std::string narrative;
    VozAnalystReport report;
    std::vector<SeriesPoint> series;
    double analyst_cost_usd = 0.0;
};

AnalystContext analyst_context(VozRunRow const& run, std::vector<VozEventRow> const& events);
std::string analyst_user_text(AnalystContext const& context);
/// One provider call, its reply sanitised; the provider's error text otherwise.
std::expected<AnalystResult, std::string> analyze(providers::ProviderClient const& client,
                                                  AnalystContext const& context, std::string_view provider,
                                                  std::string_view api_key, std::string_view model);

/// Where the analysis announces its snapshot.
using SnapshotSink = std::function<void(SnapshotPayload const&)>;

/// The whole analysis of one run with the settings given: refusals, the call,
/// its api_logs row (failed calls included), the stored snapshot and the
/// announcement. Returns the report or the error text of the command. A
/// failed write of the api_logs row does not stop the analysis.
std::expected<VozAnalystReport, std::string> run_voz_analysis(Database& db, AppSettings const& settings,
                                                              providers::ProviderClient const& client,
                                                              std::string_view run_id, SnapshotSink const& announce);

}  // namespace ravel::run_modes

namespace ravel::json {
template <>
struct RecordSpec<run_modes::SnapshotPayload> {
    static constexpr std::string_view name = "SnapshotPayload";
    static constexpr FieldSpec fields[] = {
        required<&run_modes::SnapshotPayload::run_id>("runId"),
        required<&run_modes::SnapshotPayload::ts>("ts"),
        required<&run_modes::SnapshotPayload::narrative>("narrative"),
        required<&run_modes::SnapshotPayload::report>("report"),
        required<&run_modes::SnapshotPayload::series>("series"),
        required<&run_modes::SnapshotPayload::analyst_cost_usd>("analystCostUsd"),
    };
};
}  // namespace ravel::json
