// The file explorer's read side: a project's folders live from disk or as of
// a base tree, a flat index of its files, and a nested tree of a folder. The
// same names are never shown by any of them, and project-relative paths pass
// one rule before use. No listing follows a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel::project_files {

/// Dependency, build and tool folders no listing shows or walks into.
bool is_skipped_entry_name(std::string_view name);
/// The text after the last dot of a name; none without a dot or when the
/// only dot is the first character.
std::optional<std::string> name_extension(std::string_view name);

/// A project-relative path after the path rule: plain name components, and
/// the same joined with "/" (empty for the project root).
struct ProjectRelativePath {
    std::filesystem::path path;
    std::string text;
};
std::expected<ProjectRelativePath, std::string> parse_project_relative_path(std::string_view text);

/// One node of read_file_tree.
struct FileNode {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::optional<std::vector<FileNode>> children;  ///< folders only
    std::optional<std::string> extension;           ///< non-folders with one
};

/// One entry of read_project_directory.
struct ProjectDirectoryEntry {
    std::string name;
    std::string relative_path;
    bool is_dir = false;
    std::optional<std::string> extension;
};

/// The flat, sorted file index of a project.
struct ProjectFileIndex {
    std::vector<std::string> paths;
    bool truncated = false;
};

/// Largest number of paths the index answers.
inline constexpr std::uint64_t kMaxFileIndexLimit = 100000;

/// git's standard output in dir, or "Git metadata command failed: {}".
std::expected<std::string, std::string> git_stdout(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args);

/// One folder of a project: live when base_tree_sha is absent, else as the
/// given git tree records it.
std::expected<std::vector<ProjectDirectoryEntry>, std::string> read_project_directory_inner(
    std::string const& root_path, std::string const& relative_path, std::optional<std::string> const& base_tree_sha);

/// The project's files: git's tracked and untracked, not ignored files, or a
/// walk of the folder when git cannot answer.
std::expected<ProjectFileIndex, std::string> read_project_file_index_inner(std::string const& root_path,
                                                                           std::uint64_t limit);

/// The tree below root_path, five levels deep.
std::expected<std::vector<FileNode>, std::string> read_file_tree(std::string const& root_path);

}  // namespace ravel::project_files

namespace ravel::json {

template <>
struct Writer<project_files::FileNode> {
    static Json write(project_files::FileNode const& node);
};

template <>
struct RecordSpec<project_files::ProjectDirectoryEntry> {
    using E = project_files::ProjectDirectoryEntry;
    static constexpr std::string_view name = "ProjectDirectoryEntry";
    static constexpr FieldSpec fields[] = {
        required<&E::name>("name"),
        required<&E::relative_path>("relativePath"),
        required<&E::is_dir>("isDir"),
        optional<&E::extension>("extension").skip_if_none(),
    };
};

template <>
struct RecordSpec<project_files::ProjectFileIndex> {
    using I = project_files::ProjectFileIndex;
    static constexpr std::string_view name = "ProjectFileIndex";
    static constexpr FieldSpec fields[] = {
        required<&I::paths>("paths"),
        required<&I::truncated>("truncated"),
    };
};

}  // namespace ravel::json
