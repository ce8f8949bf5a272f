/*
 * Builds the path of a project's store folder once its key has passed a check.
 */
#include "project_context/storage/store.h"

#include <algorithm>

#include "core/app_paths.h"
#include "core/text.h"

namespace ravel::project_context::storage {

std::optional<std::filesystem::path> data_dir() { return app_data_dir(); }

std::optional<std::filesystem::path> store_root(std::string_view project_key) {
    // all_of is true for an empty range, so without this an empty key would yield the v1 folder
    // that holds every project's store.
    if (trim(project_key).empty()) return std::nullopt;
    // Hex digits leave no room for a separator or dot, so "../x" is refused; letter case is kept
    // in the path.
    bool const hex = std::all_of(project_key.begin(), project_key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex) return std::nullopt;
    auto root = data_dir();
    if (!root) return std::nullopt;
    return *root / "project-context" / "v1" / std::string(project_key);
}

}  // namespace ravel::project_context::storage
