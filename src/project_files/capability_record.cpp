/*
 * Loads and stores one JSON record per project and turns failures into readable messages. Reading
 * goes from a status check through the raw text, the UTF-8 check and the JSON parse to the typed
 * record, and a later stage runs only when the one before it succeeded. Writing through the outer
 * function takes the repository guard first, then makes the folder and replaces the file.
 */
#include "project_files/capability_record.h"

#include <sys/stat.h>

#include <system_error>

#include <spdlog/spdlog.h>

#include "agent_config/json_file.h"
#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"
#include "worktree/integration_guard.h"

namespace ravel::project_files {

namespace fs = std::filesystem;

fs::path capabilities_file(std::string const& project_path) {
    return fs::path(project_path) / ".claude" / "project-capabilities.json";
}

std::expected<std::optional<ProjectCapabilitiesRecord>, std::string> read_project_capabilities(
    std::string const& project_path) {
    fs::path const file = capabilities_file(project_path);
    struct stat st{};
    // No file is a normal answer: success holding an empty optional, so callers must test both the
    // result and the optional inside it.
    if (::stat(file.c_str(), &st) != 0) return std::optional<ProjectCapabilitiesRecord>();
    auto text = read_file(file);
    if (!text) return std::unexpected("Failed to read project-capabilities.json: " + text.error().text());
    if (!is_valid_utf8(*text))
        return std::unexpected(std::string("Failed to read project-capabilities.json: stream did not contain valid UTF-8"));
    // A key given twice fails the parse, so neither of the two values silently wins.
    auto parsed = parse_json(*text, DuplicateKeys::Reject);
    if (!parsed) return std::unexpected("Failed to parse project-capabilities.json: " + parsed.error().message);
    // Well-formed JSON can still fail here when it does not fit the record's field table.
    auto record = json::read<ProjectCapabilitiesRecord>(*parsed);
    if (!record) return std::unexpected("Failed to parse project-capabilities.json: " + record.error());
    return std::optional<ProjectCapabilitiesRecord>(std::move(*record));
}

std::expected<void, std::string> write_project_capabilities_inner(std::string const& project_path,
                                                                  ProjectCapabilitiesRecord const& record) {
    std::error_code ec;
    fs::create_directories(fs::path(project_path) / ".claude", ec);
    if (ec) return std::unexpected("Failed to create .claude/ directory: " + os_error_text(ec));
    if (auto written = agent_config::replace_json_file(capabilities_file(project_path), json::write(record)); !written)
        return written;
    spdlog::info("Wrote project-capabilities.json: project={}, capabilities={}, probedAt={}", project_path,
                 record.capabilities.size(), record.probed_at);
    return {};
}

std::expected<void, std::string> write_project_capabilities(AppState& state, std::string const& project_path,
                                                            ProjectCapabilitiesRecord const& record) {
    // The guard lives until the return and so covers the whole write; a caller already holding one
    // uses the inner function.
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return std::unexpected(std::move(guard.error()));
    return write_project_capabilities_inner(project_path, record);
}

}  // namespace ravel::project_files
