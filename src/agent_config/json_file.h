// Rewriting a JSON file the way the project and Claude Code files are kept:
// pretty text with two-space indentation and no final line feed, written to
// a temporary of this process beside the file and renamed over it, so a
// reader, a crash or a full disk leaves the old or the new file whole.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "json/json_fwd.h"

namespace ravel::agent_config {

/// Writes document to a fresh temporary beside file (core's
/// temporary_name_for), then renames it over file; a link at file is
/// replaced, never written through. A file that existed keeps its permission
/// bits (the global Claude Code file holds the CLI's sign-in state); a new
/// one gets 0644. Stranded temporaries of earlier writes into the folder go
/// first. Errors: "Failed to write temp file: {}", "Failed to rename temp
/// file: {}"; the temporary is removed on either. before_rename runs once the
/// temporary is whole, right before the rename.
std::expected<void, std::string> replace_json_file(std::filesystem::path const& file, Json const& document,
                                                   std::function<void()> const& before_rename = {});

}  // namespace ravel::agent_config
