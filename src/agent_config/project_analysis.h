// What a project folder is made of, read from its top-level files: the
// analysis an agent instruction file is written from, and the dependency
// install command its lock files call for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::agent_config {

/// A (name, text) pair: a script and its command.
using TextPair = std::pair<std::string, std::string>;

/// The snapshot of a project folder.
struct ProjectAnalysis {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> framework;
    std::string language = "Unknown";
    std::vector<TextPair> scripts;
    std::optional<std::string> package_manager;
};

/// Analyses the folder; always a record, never fails.
ProjectAnalysis analyze_project(std::filesystem::path const& folder);

/// The package manager its lock files name, if any.
std::optional<std::string> detect_package_manager(std::filesystem::path const& folder);

/// The dependency install command for the folder's first lock or manifest
/// file; nothing when it has none. Only tests which files exist.
std::optional<std::string> detect_install_command(std::filesystem::path const& folder);

}  // namespace ravel::agent_config
