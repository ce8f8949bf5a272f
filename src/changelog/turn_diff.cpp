/*
 * Reads one entry's row and hands its two stored trees to the tree diff, with the project path
 * locating the repository.
 */
#include "changelog/turn_diff.h"

#include "storage/changelog_entries.h"

namespace ravel::changelog {

std::expected<worktree::WorktreeDiff, std::string> changelog_turn_diff(Database& db, std::string_view session_id,
                                                                      std::string_view entry_id,
                                                                      std::string_view project_path) {
    auto row = get_changelog_entry(db, entry_id, session_id);
    if (!row) return std::unexpected(row.error().message());
    // One missing tree already leaves nothing to compare; this counts as success and returns
    // before the project path is used.
    if (row->base_tree.empty() || row->snapshot_tree.empty()) return worktree::WorktreeDiff{};
    return worktree::tree_pair_diff(std::filesystem::path(project_path), row->base_tree, row->snapshot_tree);
}

}  // namespace ravel::changelog
