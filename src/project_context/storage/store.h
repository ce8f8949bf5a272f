// Where a project's store lives: {data}/project-context/v1/{projectKey}/,
// with the data directory from RAVELTHORN_APP_DATA_DIR or the per-user
// profile directory, and the names of the files inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ravel::project_context::storage {

inline constexpr std::string_view kStoreFileName = "project-context.sqlite3";
inline constexpr std::string_view kRebuiltFileName = "project-context.rebuilt.sqlite3";
inline constexpr std::string_view kJournalFileName = "observations.jsonl";
inline constexpr std::string_view kDiagnosticsDirName = "diagnostics";

/// The data directory: RAVELTHORN_APP_DATA_DIR when set and not empty, else
/// the per-user application data directory; none when neither is known.
std::optional<std::filesystem::path> data_dir();

/// The store folder of a project key made only of ASCII hex digits; none for
/// any other key (empty, blank, with a separator, a dot, ...). Creates nothing.
std::optional<std::filesystem::path> store_root(std::string_view project_key);

}  // namespace ravel::project_context::storage
