// Line scanners of build and configuration files: Makefile and justfile
// targets, CI workflow jobs with their single-line run steps, YAML block
// keys and environment variable names (never their values).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::project_context::evidence::build {

/// Single-word rule names in order of first appearance (at most 64).
std::vector<std::string> make_targets(std::string_view text);
/// (job name, run lines) of the "jobs:" blocks; 64 jobs, 8 lines each.
std::vector<std::pair<std::string, std::vector<std::string>>> workflow_jobs(std::string_view text);
/// The ".yml"/".yaml" regular files of ".github/workflows", by name.
std::expected<std::vector<std::filesystem::path>, std::string> discover_workflows(std::filesystem::path const& root);
/// The keys one level under a top-level block (at most 64).
std::vector<std::string> yaml_block_keys(std::string_view text, std::string_view block);
/// The key of a trimmed mapping line; none for list items and other lines.
std::optional<std::string> mapping_key(std::string_view line);
/// Variable names of an environment template (at most 64); values are
/// never read.
std::vector<std::string> env_key_names(std::string_view text);

}  // namespace ravel::project_context::evidence::build
