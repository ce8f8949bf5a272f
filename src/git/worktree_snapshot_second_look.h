// The second look at a checkout: what a look's basis stands on, judged from
// stat data in-process (the index's entries, the tracked and listed files,
// every folder git's status walks), and git asked only about what changed.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/worktree_snapshot_basis.h"

namespace ravel::git::snapshot_parts {

// Every folder git's status walks, with its stat data, and what those folders
// hold besides tracked and listed paths, all of it left out by the ignore
// rules. The folders holding tracked or listed files are walked first; a
// folder found beside them that the ignore rules leave in (empty, or holding
// ignored files only) is walked too. Nothing when a folder changed since
// looked_at (a folder changes when an entry is added to it, removed or
// renamed), when an unlisted file is not ignored (it came after the status),
// or when the working tree holds too much to walk.
struct WalkedFolders {
    std::vector<std::pair<std::string, struct stat>> folders;
    std::vector<std::string> ignored;
};
/// listed_folders: the listed paths that are folders git's status walks.
std::optional<WalkedFolders> walk_folders(std::filesystem::path const& top, IndexContents const& contents,
                                          std::vector<std::string> const& listed,
                                          std::vector<std::string> const& listed_folders, timespec const& looked_at);

/// Whether every listed path is as the snapshot took it.
bool listed_as_taken(ReadingBasis const& previous);

/// What the snapshot stands on that changed since the look that took it:
/// nothing when everything is as it was; else, where only some files differ,
/// those files' paths, sorted. Nothing when anything else changed.
/// index_moved: the index changed in listed paths (see index_moved).
std::optional<std::vector<std::string>> changed_since(ReadingBasis const& previous, IndexState const& now,
                                                      bool index_moved, timespec const& index_time,
                                                      std::size_t limit);
/// Whether the index changed since the look at the paths it listed: their
/// entries, or the stat data the entries record.
bool index_moved(ReadingBasis const& previous, IndexState const& now);

// Files a second look may find changed and still ask git about alone.
constexpr std::size_t kMaxNarrowedPaths = 256;

/// A second look that found only some files changed: git's status of those
/// paths alone merged into the earlier listing (see the definition).
std::shared_ptr<ReadingBasis const> narrowed_look(Located const& at, std::shared_ptr<ReadingBasis const> const& previous,
                                                  std::shared_ptr<IndexState const> const& now,
                                                  std::vector<std::string> changed, timespec looked_at,
                                                  ReadingOptions options, bool for_rereads,
                                                  std::function<bool()> const& verdicts_stand);

}  // namespace ravel::git::snapshot_parts
