// A project folder described in words for the analysis and CLAUDE.md: the
// drawn directory tree, a folder's contents summary and entry count, and a
// short description of a package script or Make target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::agent_config {

/// A short description of a script from its name and command.
std::string infer_script_description(std::string_view name, std::string_view command);
/// Appends the tree lines of dir (three levels: depths 0 to 2; folders with
/// more than 10 entries below the top collapse into a count).
void build_tree_recursive(std::filesystem::path const& dir, std::string const& prefix, int depth,
                          std::vector<std::string>& lines);
/// What a folder holds, in one line: up to 8 items, the rest counted.
std::optional<std::string> describe_directory_contents(std::filesystem::path const& dir);
/// The entries of a folder's own listing (hidden ones included); 0 when it
/// cannot be listed.
std::size_t count_dir_entries(std::filesystem::path const& dir);

}  // namespace ravel::agent_config
