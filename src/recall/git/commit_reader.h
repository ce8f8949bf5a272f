// One commit of a project's repository as the harvester reads it: git show
// with a fixed header format, parsed into the message and one record per
// changed file with its added and removed lines and its whole diff text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel::recall {

/// How a file changed.
enum class FileChangeKind { Added, Modified, Deleted, Moved };

/// One file section of a commit's diff.
struct FileChange {
    std::string path;  ///< from the "diff --git" line; empty when it gives none
    std::vector<std::string> added_lines;
    std::vector<std::string> removed_lines;
    std::string diff;  ///< the whole section, each line ended by a line feed
    FileChangeKind kind = FileChangeKind::Modified;
};

/// One commit.
struct CommitInfo {
    std::string hash;
    std::string author_name;
    std::string author_email;
    std::chrono::system_clock::time_point authored_at;
    std::string subject;  ///< the first line of message
    std::string message;  ///< without trailing empty lines, no final line feed
    std::vector<FileChange> files;

    /// Whether a message line carries the opt-out marker "[no-recall]".
    bool has_no_recall_marker() const;
    /// The path of every changed file, in order (empty paths and repeats kept).
    std::vector<std::string> touched_paths() const;
};

/// Printed after the message so that the header can be told from the diff.
inline constexpr std::string_view kHeaderSentinel = "___RECALL_GIT_HEADER_END___";

/// Git's deadline for one commit; a run past it is killed with its process group.
inline constexpr std::chrono::milliseconds kShowDeadline{10'000};

/// Reads a commit.
RecallResult<CommitInfo> show_commit(std::filesystem::path const& repo_dir, std::string_view ref,
                                     std::chrono::milliseconds deadline = kShowDeadline);
/// Parses git show's output of the fixed format.
RecallResult<CommitInfo> parse_show_output(std::string_view output);
/// An RFC 3339 date-time (any offset) as an instant.
RecallResult<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace ravel::recall
