/*
 * Requests the configured environment URLs one after another, and stores and returns a verdict for
 * each. An unreachable address is a result, not an error: only a configuration that cannot be read
 * or does not exist fails the call.
 */
#include "monitoring/commands/health_checks.h"

#include <chrono>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "storage/monitor_store.h"

namespace ravel::monitoring {

std::expected<std::vector<EnvHealth>, std::string> health_checks_impl(Database& db, std::string const& project_path,
                                                                      HttpClient const& client,
                                                                      std::int64_t checked_at) {
    auto bundle = get_monitor_config(db, project_path);
    if (!bundle) return std::unexpected(bundle.error().message());
    if (!*bundle) return std::unexpected(fmt::format("project {} is not monitored", debug_quote(project_path)));
    std::vector<EnvHealth> out;
    for (auto const& source : (*bundle)->sources) {
        if (source.env_url.empty()) continue;
        auto const started = std::chrono::steady_clock::now();
        // The empty bearer makes BlockingHttpClient send no authorization header. Probes run in
        // turn, so their waits add up.
        auto response = client.get(source.env_url, "", std::chrono::seconds(10));
        std::int64_t const latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
        // No response gives status 0, which fails the range below and is recorded as "HTTP 0"; 204
        // and 302 pass, 404 does not.
        std::uint16_t const status = response ? response->status : 0;
        bool const ok = status >= 200 && status <= 399;
        // A missing health row does not stop the check.
        (void)insert_monitor_source_health(
            db, MonitorSourceHealth{uuid_v4(), "healthcheck", source.id, checked_at, ok,
                                    ok ? std::string() : fmt::format("HTTP {}", status), 0, latency});
        out.push_back({source.id, source.env_url, ok, status, latency});
    }
    return out;
}

}  // namespace ravel::monitoring
