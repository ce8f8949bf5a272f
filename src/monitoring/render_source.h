// The Render log source: the application logs of Render services fetched
// page by page through the service's API (with back-off on rate limits) and
// fed into the scan engine; also the listing of an account's services.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.h"
#include "monitoring/scan_engine.h"
#include "monitoring/scan_types.h"

namespace ravel::monitoring {

/// One answer of the Render API.
struct RenderHttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

/// How the source talks HTTP: one GET with a bearer token and a whole-request
/// time-out; an error text only when no answer could be read.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<RenderHttpResponse, std::string> get(std::string const& url, std::string const& bearer,
                                                              std::chrono::milliseconds time_limit) const = 0;
};

/// What one Render scan reads.
struct RenderSourceConfig {
    std::string owner_id;
    std::vector<std::string> resource_ids;
    std::vector<std::string> log_types{"app"};
    std::vector<std::string> levels{"error", "critical", "alert", "emergency"};
    std::string base_url;
    std::uint64_t rate_limit_backoff_ms = 1000;
};

/// One service of a Render account.
struct RenderService {
    std::string id;
    std::string name;
    std::optional<std::string> repo;
    std::optional<std::string> branch;
    std::optional<std::string> service_type;
    std::optional<std::string> url;
};

/// The source's stored configuration (its configJson).
struct RenderCfg {
    std::string owner_id;
    std::vector<std::string> service_ids;
    std::vector<std::string> log_types;
    std::vector<std::string> levels;
};

/// The source configuration of a stored one; empty lists keep the defaults.
RenderSourceConfig render_config_of(RenderCfg const& cfg, std::string base_url);
/// RFC 3986 percent-encoding (unreserved characters stay).
std::string encode(std::string_view text);
/// The services of one answer array.
std::vector<RenderService> parse_services(Json const& value);
/// The first page (100) of the account's services.
std::expected<std::vector<RenderService>, SourceError> list_services(std::string const& api_key,
                                                                     std::string const& base_url,
                                                                     HttpClient const& client);
/// Reads the logs of (since, now] into engine; the outcome and the new cursor.
std::expected<std::pair<SourceScanOutcome, std::string>, SourceError> scan_render(
    RenderSourceConfig const& config, std::string const& api_key, std::string const& since, std::string const& now,
    HttpClient const& client, ScanEngine& engine);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::RenderService> {
    static constexpr std::string_view name = "RenderService";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::RenderService::id>("id"),
        required<&monitoring::RenderService::name>("name"),
        optional<&monitoring::RenderService::repo>("repo"),
        optional<&monitoring::RenderService::branch>("branch"),
        optional<&monitoring::RenderService::service_type>("serviceType"),
        optional<&monitoring::RenderService::url>("url"),
    };
};
template <>
struct RecordSpec<monitoring::RenderCfg> {
    static constexpr std::string_view name = "RenderCfg";
    static constexpr FieldSpec fields[] = {
        optional<&monitoring::RenderCfg::owner_id>("ownerId"),
        optional<&monitoring::RenderCfg::service_ids>("serviceIds"),
        optional<&monitoring::RenderCfg::log_types>("logTypes"),
        optional<&monitoring::RenderCfg::levels>("levels"),
    };
};
}  // namespace ravel::json
