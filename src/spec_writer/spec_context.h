// The plain-text brief of a project that the spec-writing agent receives:
// framework, package manager, CLAUDE.md, dependencies, routes, components,
// hooks, stores, types, existing specs and recent commits. Reading only;
// a fact that cannot be read is left out. The recent commits come from one
// git read under the git runner's deadline; the specs are titled as the
// listing titles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::spec_writer {

/// How many lines of CLAUDE.md the brief shows.
inline constexpr std::uint64_t kBriefClaudeLines = 100;
/// The longest line of CLAUDE.md the brief shows whole; a longer one is cut
/// on a character boundary.
inline constexpr std::size_t kBriefLineBytes = 16 * 1024;
/// The largest package.json the brief reads for its dependencies; a larger
/// one counts as unreadable. Real manifests are a few KiB, and the parse of
/// this much JSON holds tens of MiB at most.
inline constexpr std::size_t kBriefManifestBytes = 1024 * 1024;

/// The brief of the project, its sections joined by a blank line.
std::string gather_spec_context_impl(std::string_view project_path);
/// The framework named by the first marker file in the root, or "Unknown".
std::string detect_framework(std::filesystem::path const& root);
/// Appends the files below dir (depth levels), relative to base.
void list_files_shallow(std::filesystem::path const& dir, std::size_t depth, std::vector<std::string>& out,
                        std::filesystem::path const& base);
/// Appends the route files below dir whose names are one of markers.
void find_routes_recursive(std::filesystem::path const& dir, std::vector<std::string> const& markers,
                           std::vector<std::string>& out, std::filesystem::path const& base);

/// The path-like mentions of a text, each once, in first-seen order.
std::vector<std::string> extract_session_plan_paths(std::string_view text);
/// Whether a text looks like a project path.
bool looks_path_like(std::string_view text);
/// Whether a small UTF-8 text file contains one of the needles (a file of at
/// most kMaxWholeFileBytes, never read past that).
bool file_contains_any(std::filesystem::path const& path, std::vector<std::string> const& needles);

/// Removes "." ":" "[" "]" "{" "}" from both ends.
std::string_view trim_sweep_token(std::string_view token);

}  // namespace ravel::spec_writer
