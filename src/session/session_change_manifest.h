// The session change manifest: which files a session changed in its
// workspace against its base tree, which ignored files are present, and
// whether a list was cut at its limit. Only git queries run; the one lasting
// effect is the base tree recorded on a stored session the first time.
//
// The base tree is recorded once on a stored session, never for a live-only
// one; each list holds at most 20,000 entries. A git run of it that gave no
// answer is its error, naming the run: no list stands in for one that was not
// read.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/session_store.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// Entries each list holds at most.
inline constexpr std::size_t kManifestLimit = 20000;

/// The kind of a change.
enum class SessionFileStatus { Added, Modified, Deleted, Renamed, Copied, Unmerged, TypeChanged, Unknown };

/// One changed path (relative to the workspace, "/"-separated).
struct SessionFileChange {
    std::string path;
    std::optional<std::string> old_path;  ///< for renames and copies
    SessionFileStatus status = SessionFileStatus::Unknown;
};

/// The manifest answered to the front end.
struct SessionChangeManifest {
    std::string session_id;
    std::optional<std::string> base_tree_sha;
    std::vector<SessionFileChange> changes;  ///< by path, byte order
    std::vector<std::string> present;        ///< ignored files present, in git's order
    bool truncated = false;
};

/// The changes of one computation, by path, with the truncation flag.
struct ManifestChanges {
    std::map<std::string, SessionFileChange> by_path;
    bool truncated = false;
};

/// A path from git output in normal form; none for an empty or absolute
/// path, one with NUL, "..", a leading "." or a ".git" component.
std::optional<std::string> normalized_git_path(std::string_view bytes);

/// "diff --name-status -z" output into the changes.
void parse_name_status(std::string_view output, ManifestChanges& changes);
/// Listed paths as "added", keeping entries already there.
void parse_untracked(std::string_view output, ManifestChanges& changes);
/// Listed paths marked (or added) as "unmerged"; never sets the flag.
void mark_unmerged(std::string_view output, ManifestChanges& changes);
/// The ignored files of a listing that count as present.
std::vector<std::string> present_ignored_files(std::string_view output, ManifestChanges& changes);

/// The manifest of a session's workspace (blocking: runs git).
std::expected<SessionChangeManifest, std::string> session_change_manifest_inner(std::string const& session_id,
                                                                                SessionWorkspaceInfo const& info);

/// The command: the workspace facts from storage, else from the live
/// sessions; the git work on a pool task; the base tree recorded once.
std::expected<SessionChangeManifest, std::string> session_change_manifest(TaskPool& pool, AppState& state,
                                                                          std::string const& session_id);

}  // namespace ravel::session
