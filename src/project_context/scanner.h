// The workspace scan: the files project context indexes (git's tracked and,
// when asked, safe untracked paths, or a bounded walk outside git), with
// exclusions counted, links refused and every kept file classified and
// fingerprinted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/session_runtime.h"
#include "project_context/storage/database.h"
#include "settings/project_context_config.h"

namespace ravel::project_context::scanner {

/// Files of one scan.
struct ScanOutcome {
    std::vector<storage::FileRow> rows;  ///< sorted by path bytes
    std::vector<std::pair<std::string, std::uint64_t>> exclusion_counts;  ///< by reason
    std::uint64_t hashed_files = 0;  ///< files whose content was read
    bool truncated = false;          ///< a bound, a cancellation or an unreadable part of the tree
    std::size_t excluded = 0;        ///< candidates left without a row (excluded, refused, too large)
    bool incomplete = false;         ///< the same as truncated
};

/// Whether the scan should stop now.
using Cancelled = std::function<bool()>;

/// Files at most this large have their content read and hashed.
inline constexpr std::uint64_t kMaxContentBytes = 1024 * 1024;
/// Files larger than this get no row.
inline constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;
/// At most this many rows (and listed or given paths) per scan.
inline constexpr std::size_t kMaxPaths = 25000;
/// The deepest directory a walk enters (the root is depth 0).
inline constexpr std::size_t kMaxWalkDepth = 24;
/// The walk stops after this many directory entries.
inline constexpr std::size_t kMaxWalkEntries = 50000;

/// The whole workspace; at most file_cap files (at least 1) are read for
/// hashing; a file with the size and time of its prior entry keeps its hash.
ScanOutcome scan_with_options(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                              std::map<std::string, storage::FileMetadata> const& prior, Cancelled const& cancelled,
                              std::size_t file_cap);
/// Just the given workspace-relative paths (the first 25,000); absolute
/// paths and paths leaving the workspace are refused, missing files get no
/// row.
ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, std::map<std::string, storage::FileMetadata> const& prior,
                       Cancelled const& cancelled);
ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, Cancelled const& cancelled);

/// One of the eleven classifications of a workspace-relative path.
std::string classify(std::string_view relative_path);
/// Whether the built-in rules or the project's globs exclude the path.
bool is_excluded(std::string_view relative_path, std::vector<std::string> const& globs);
/// The file cap of a resource mode: 25000 balanced, 12500 conservative.
std::size_t content_budget(ResourceMode mode);
/// A clean relative path, or none for "..", a drive prefix or nothing left.
std::optional<std::string> sanitize_relative(std::string_view path);
/// The paths git lists with these arguments (15 s), or none.
std::optional<std::vector<std::string>> git_list(std::string const& root, std::vector<std::string> const& args);

/// Whether path is root or lies below it, compared by whole components.
bool path_within(std::filesystem::path const& root, std::filesystem::path const& path);

}  // namespace ravel::project_context::scanner
