// The workspace scan: lists a workspace's files (git's tracked and, when
// asked, safe untracked paths; a bounded walk outside git), leaves out the
// excluded ones and fingerprints each file for the store's file index.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/session_runtime.h"
#include "project_context/storage/database.h"
#include "settings/project_context_config.h"

namespace ravel::project_context::scanner {

/// Files of one scan.
struct ScanOutcome {
    std::vector<storage::FileRow> rows;
    std::size_t excluded = 0;
    bool incomplete = false;  ///< cancelled or cut at a limit
};

/// Whether the scan should stop now.
using Cancelled = std::function<bool()>;

/// Files at most this large have their content read and hashed.
inline constexpr std::uint64_t kMaxContentBytes = 1024 * 1024;
/// At most this many paths per scan.
inline constexpr std::size_t kMaxPaths = 25000;

/// The whole workspace; contents are read for at most content_budget files
/// (at least 1); a file not read keeps the prior hash when its size and
/// modification time are unchanged.
ScanOutcome scan_with_options(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                              std::map<std::string, storage::FileMetadata> const& prior, Cancelled const& cancelled,
                              std::size_t content_budget);
/// Just the given workspace-relative paths; paths that leave the workspace
/// are dropped, missing files are left out of the rows.
ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, Cancelled const& cancelled);

/// source, test, lockfile, policy, vendor, generated, manifest, docs or binary.
std::string classify(std::string_view relative_path);
/// Whether the path is excluded by the built-in rules or the project's globs.
bool is_excluded(std::string_view relative_path, std::vector<std::string> const& globs);
/// The content budget of a resource mode: 25000 balanced, 12500 conservative.
std::size_t content_budget(ResourceMode mode);

}  // namespace ravel::project_context::scanner
