// The passive capability probe: what a project's files and configuration
// say about its test runners, type check, linters, browser MCP server,
// database and provider keys (names only, never values), local database
// stack and git working tree. It changes nothing and never fails: what
// cannot be read only changes which entries appear.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "project_files/capability_record.h"

namespace ravel::project_files {

/// The version the probe writes as probedByDedeRevoroVersion.
inline constexpr std::string_view kProbeAppVersion = "1.35.0";

/// A fresh record for the project; global_mcp_file is the user's
/// ~/.claude.json.
ProjectCapabilitiesRecord probe_project_capabilities(std::string const& project_path,
                                                     std::filesystem::path const& global_mcp_file,
                                                     std::chrono::system_clock::time_point now);

}  // namespace ravel::project_files
