// Probes of the deployed environment URL of each source of a project, each
// recorded as a source-health row of the run "healthcheck".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/record.h"
#include "monitoring/render_source.h"

namespace ravel {
class Database;
}

namespace ravel::monitoring {

/// The outcome of one probe.
struct EnvHealth {
    std::string source_id;
    std::string env_url;
    bool ok = false;
    std::uint16_t http_status = 0;
    std::int64_t latency_ms = 0;
};

/// Probes every source with an environment URL, in stored order.
std::expected<std::vector<EnvHealth>, std::string> health_checks_impl(Database& db, std::string const& project_path,
                                                                      HttpClient const& client,
                                                                      std::int64_t checked_at);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::EnvHealth> {
    static constexpr std::string_view name = "EnvHealth";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::EnvHealth::source_id>("sourceId"),
        required<&monitoring::EnvHealth::env_url>("envUrl"),
        required<&monitoring::EnvHealth::ok>("ok"),
        required<&monitoring::EnvHealth::http_status>("httpStatus"),
        required<&monitoring::EnvHealth::latency_ms>("latencyMs"),
    };
};
}  // namespace ravel::json
