// Rewriting a JSON file the way the project and Claude Code files are kept:
// pretty text with two-space indentation and no final line feed, written to
// a sibling whose extension is "tmp" and renamed over the file, so a reader
// sees the old or the new file whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "json/json_fwd.h"

namespace ravel::agent_config {

/// The sibling a file is first written to: its extension replaced by "tmp".
std::filesystem::path temp_sibling(std::filesystem::path const& file);

/// Writes document to temp_sibling(file), then renames it over file. A file
/// that existed keeps its permission bits (the global Claude Code file holds
/// the CLI's sign-in state). Errors: "Failed to write temp file: {}",
/// "Failed to rename temp file: {}" (the temporary file then stays).
std::expected<void, std::string> replace_json_file(std::filesystem::path const& file, Json const& document);

}  // namespace ravel::agent_config
