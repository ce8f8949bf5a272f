/*
 * Reads a project's stored proof definitions and checks them against the schema tables. Each
 * reader finds its path, loads the text and passes it with a schema to the strict reader, wrapping
 * a failure in a message that says whether reading or parsing went wrong. The readers differ in
 * what a missing file means: null for the configuration, an empty list for the three list files,
 * an error for a contract.
 */
#include "browser_proof/catalogue_readers.h"

#include <fmt/format.h>

#include "browser_proof/schemas.h"
#include "browser_proof/store_layout.h"
#include "json/json.h"

namespace ravel::browser_proof {

namespace {

// The list-file rule: no metadata is an empty list; a file that cannot be
// read or checked is one error naming the file alone.
std::expected<Json, std::string> read_list_file(fs::path const& path, std::string_view label, Type const& type) {
    // Only a path without metadata counts as empty. A file that exists but has no content still
    // goes through the parser.
    if (!path_has_metadata(path)) return Json::array();
    auto text = read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read {}: {}", label, text.error()));
    auto list = read_strict(*text, type);
    if (!list) return std::unexpected(fmt::format("Failed to parse {}: {}", label, list.error()));
    return std::move(*list);
}

}  // namespace

std::expected<Json, std::string> read_browser_proof_config(std::string_view project) {
    fs::path const path = config_path(project);
    // Null lets the caller tell a project without a configuration from one whose file is broken.
    if (!path_has_metadata(path)) return Json(nullptr);
    auto text = read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read config.json: {}", text.error()));
    auto config = read_strict(*text, kBrowserProofConfig);
    if (!config) return std::unexpected(fmt::format("Failed to parse config.json: {}", config.error()));
    return std::move(*config);
}

std::expected<Json, std::string> read_bp_catalogue(std::string_view project) {
    return read_list_file(catalogue_path(project), "catalogue.json", kCatalogueFile);
}

std::expected<Json, std::string> read_bp_environments(std::string_view project) {
    return read_list_file(environments_path(project), "environments.json", kEnvironmentsFile);
}

std::expected<Json, std::string> read_bp_schedules(std::string_view project) {
    return read_list_file(schedules_path(project), "schedules.json", kSchedulesFile);
}

std::expected<Json, std::string> read_contract(std::string_view project, std::string_view contract_id) {
    // There is no metadata check first, so a missing contract comes back as a read failure.
    auto text = read_text_file(contract_file_path(project, contract_id));
    if (!text) return std::unexpected(fmt::format("Failed to read journey contract '{}': {}", contract_id, text.error()));
    auto contract = read_strict(*text, kJourneyContract);
    if (!contract)
        return std::unexpected(fmt::format("Failed to parse journey contract '{}': {}", contract_id, contract.error()));
    return std::move(*contract);
}

}  // namespace ravel::browser_proof
