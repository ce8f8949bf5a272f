// Saving and deleting a project's monitoring configuration: validation, the
// sources with their sealed secrets, and the project's daily monitor job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/monitor_records.h"

namespace ravel {
class Database;
struct ScheduledJob;
}

namespace ravel::monitoring {

/// One source as the front end sends it, with an optional plain secret:
/// absent keeps the stored one, empty clears it.
struct MonitorSourceInput {
    MonitorSource source;
    std::optional<std::string> secret_plain;
};

/// The argument of the save.
struct MonitorSaveRequest {
    MonitorConfig config;
    std::vector<MonitorSourceInput> sources;
};

/// Reads a source input (the source's keys and "secretPlain" side by side).
std::expected<MonitorSourceInput, std::string> read_source_input(Json const& value);
/// Reads the save request (object or [config, sources]).
std::expected<MonitorSaveRequest, std::string> read_save_request(Json const& value);

/// The first validation failure of the request, if any.
std::optional<std::string> validate_save_request(MonitorSaveRequest const& request);

/// The daily job "monitor::{path}" of a stored configuration.
ScheduledJob monitor_job_for(MonitorConfig const& config, std::int64_t now);

/// Validates, writes the configuration and sources, moves plain secrets into
/// the secret store, rewrites the daily job; the stored bundle.
std::expected<MonitorConfigBundle, std::string> save_config_impl(Database& db,
                                                                 std::filesystem::path const& secret_store,
                                                                 MonitorSaveRequest const& request, std::int64_t now);
/// Removes the configuration, its sources, their secrets and the daily job.
std::expected<void, std::string> delete_config_impl(Database& db, std::filesystem::path const& secret_store,
                                                    std::string const& project_path);

}  // namespace ravel::monitoring
