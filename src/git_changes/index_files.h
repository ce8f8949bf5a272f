// The index file as bytes: locating, reading and atomically replacing it,
// private temporary files created exclusively, and git runs against a private
// index copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_read.h"

namespace ravel::git_changes {

/// Text result of the index helpers; the error is the text shown as raw.
template <class T>
using TextResult = std::expected<T, std::string>;

/// The index file's path ("rev-parse --git-path index", joined to repo when
/// relative), or the text of the run that gave no answer.
TextResult<std::filesystem::path> locate_index(std::filesystem::path const& repo);

/// The whole file; none when it does not exist; else the error's text.
TextResult<std::optional<std::string>> read_optional_file(std::filesystem::path const& path);

/// The whole file; none when it does not exist; else
/// "Couldn't read the Git index: {}".
TextResult<std::optional<std::string>> read_index_contents(std::filesystem::path const& path);

/// Replaces the index through a temporary sibling that gets the index's
/// permission bits, is flushed to disk and renamed over it.
TextResult<void> replace_index_atomically(std::filesystem::path const& index, std::string_view bytes);

/// Replaces any file of the git directory the same way, its parent created
/// when missing; the texts name the file.
TextResult<void> replace_git_file_atomically(std::filesystem::path const& path, std::string_view bytes);

/// Removes from dir the temporaries of the application's whose maker is gone
/// (a killed hunk action's private indexes, a killed restore's copies); a
/// failure is logged, and nothing of another name is touched.
void sweep_stranded_git_temporaries(std::filesystem::path const& dir);

/// A file created exclusively in dir under a temporary name of the
/// application's (temporary_name_for of prefix and suffix), so one a crash
/// leaves is swept once its maker is gone; its path, or the creation error's
/// text.
TextResult<std::filesystem::path> create_exclusive_file(std::filesystem::path const& dir, std::string_view prefix,
                                                        std::string_view suffix, std::string_view bytes);

/// "git write-tree" against index_file under the runner's deadline: git's
/// reply, exit 0 with the tree id, or 128 where git answered that it cannot
/// build a tree of that index (an entry whose object is missing, say); no
/// answer otherwise.
git::GitRead<git::GitReply> write_private_tree(std::filesystem::path const& repo,
                                               std::filesystem::path const& index_file);
/// write_private_tree's tree id, or git's standard error where git answered
/// it cannot build one ("git write-tree failed" when it was silent), or the
/// run's no-answer text.
TextResult<std::string> tree_of_private_index(std::filesystem::path const& repo,
                                           std::filesystem::path const& index_file);

/// Removes path when it exists; missing is fine.
void remove_quietly(std::filesystem::path const& path);

}  // namespace ravel::git_changes
