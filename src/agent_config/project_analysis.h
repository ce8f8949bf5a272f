// The analysis of a project folder: language, framework, package manager,
// libraries around the framework, scripts, layout and tooling, as one record
// that the front end shows and CLAUDE.md generation renders. The analysis
// only reads; every file it looks at is optional.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"

namespace ravel::agent_config {

/// A (name, text) pair: a script and its command, a path and its description.
using TextPair = std::pair<std::string, std::string>;

/// The snapshot of a project folder.
struct ProjectAnalysis {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> framework;
    std::optional<std::string> framework_version;
    std::string language = "Unknown";
    std::optional<std::string> router_type;
    std::optional<std::string> css_framework;
    std::optional<std::string> database;
    std::optional<std::string> orm;
    std::optional<std::string> auth;
    std::optional<std::string> test_framework;
    std::optional<std::string> state_management;
    std::optional<std::string> deployment;
    std::vector<TextPair> scripts;
    std::vector<std::string> env_vars;
    std::string directory_tree;
    std::vector<TextPair> key_directories;
    std::vector<std::string> conventions;
    std::vector<std::string> architecture_notes;
    bool has_monorepo = false;
    std::optional<std::string> package_manager;
    std::optional<std::string> ui_library;
    std::vector<TextPair> key_files;
};

/// The record as JSON: every key, snake_case, in field order; pairs as
/// two-element arrays, absent values as null.
Json project_analysis_json(ProjectAnalysis const& analysis);

// ---- the file rules every pass uses -----------------------------------------

/// Metadata readable (links followed, any kind).
bool path_exists(std::filesystem::path const& path);
bool is_folder(std::filesystem::path const& path);
/// The project's manifests, configuration files and README read here are far
/// smaller than this; a larger one (a sparse file of any size, say) counts as
/// unreadable.
inline constexpr std::size_t kProjectTextFileBytes = std::size_t{1} << 20;
/// The whole regular file as UTF-8 text; none when unreadable, not a regular
/// file, larger than kProjectTextFileBytes or not UTF-8.
std::optional<std::string> read_text_file(std::filesystem::path const& path);

// ---- the manifest -----------------------------------------------------------

/// Declared in "dependencies" or "devDependencies" (any value).
bool has_dep(Json const& manifest, std::string_view name);
/// The declared version from its first digit on ("^14.2.3" → "14.2.3").
std::optional<std::string> pkg_dep_version(Json const& manifest, std::string_view name);

// ---- the passes -------------------------------------------------------------

/// The whole analysis; never fails.
ProjectAnalysis analyze_project(std::filesystem::path const& folder);
/// "pnpm", "yarn", "bun" or "npm" from the lock files present.
std::optional<std::string> detect_package_manager(std::filesystem::path const& folder);
/// The command that installs the project's dependencies, when one is known.
std::optional<std::string> detect_install_command(std::filesystem::path const& folder);
/// The React flavour (Remix, Gatsby, Expo, React Native, Vite, plain).
void detect_react_framework(Json const& manifest, std::filesystem::path const& folder, ProjectAnalysis& analysis);
/// Styling, data layer, auth, tests, state, router, UI, workspaces, deployment.
void detect_js_ecosystem(Json const& manifest, std::filesystem::path const& folder, ProjectAnalysis& analysis);
/// README description, Make targets, tree, key folders and files,
/// conventions, example variables, infrastructure notes.
void detect_project_infrastructure(std::filesystem::path const& folder, ProjectAnalysis& analysis);
/// JSON text with its // and /* */ comments removed (strings kept intact).
std::string strip_json_comments(std::string_view text);
/// The variable names the project's real environment files declare, each
/// with the files that declare it (values are never kept).
std::map<std::string, std::vector<std::string>> read_env_keys_real_sources(std::filesystem::path const& folder);

}  // namespace ravel::agent_config
