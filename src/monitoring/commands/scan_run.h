// One scan of a monitored project: every enabled source read once into
// findings and read positions, a health row and report per source, the
// triage of new findings, and the finalised run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/command_source.h"
#include "monitoring/render_source.h"
#include "monitoring/scan_types.h"
#include "storage/monitor_records.h"

namespace ravel {
class Database;
}

namespace ravel::monitoring {

/// Triages the new findings of a run; appends run-level messages to warnings.
using TriageFindings = std::function<void(Database& db, std::vector<MonitorFinding> const& findings,
                                          std::int64_t now, std::vector<std::string>& warnings)>;


/// What a scan is given besides the database and the project.
struct ScanDeps {
    BuildCommand make_command;
    OnCommandTimeout kill_group;
    std::function<void(std::size_t index, std::size_t total, MonitorSource const& source)> progress;
    std::function<std::string()> now_text;
    HttpClient const* render_client = nullptr;
    std::string render_base_url;
    std::optional<TriageFindings> triage;
    std::int64_t started_at = 0;
};

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339();
/// The error patterns of a source: its JSON array of strings, or none on any fault.
std::vector<std::string> error_patterns_of(std::string const& text);
/// Spawn options for a command source: the program and its arguments, in a
/// process group of its own.
SpawnOptions command_spawn_options(std::string const& program, std::vector<std::string> const& args);

/// Runs the scan on the calling thread; the run as stored, or the error text.
std::expected<MonitorRun, std::string> run_scan_impl(Database& db, std::filesystem::path const& secret_store,
                                                     std::string const& project_path, std::string const& trigger,
                                                     ScanDeps const& deps);

}  // namespace ravel::monitoring
