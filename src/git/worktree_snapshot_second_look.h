// The second look at a checkout (reread_working_tree): what a look's basis
// stands on, judged from stat data in-process (the index's entries, the tracked
// and listed files, every folder git's status walks), and git asked only about
// what changed.
//
// - It keeps the first tree without asking git when the index's entries outside
//   the listed paths (compared with the first look's entry by entry), their
//   files' stat data as the index records it, the listed paths as the snapshot
//   took them, every folder git's status walks (found by a walk of the working
//   tree's folders, from the sorted index on several threads while the tree is
//   written, that stops at what the ignore rules leave out) and the ignore
//   rules' verdicts on what they left out, and on the untracked files they left
//   in, are unchanged (a rule outside the working tree, in .git/info/exclude or
//   the user's excludes file, changes no stat data there); otherwise git's
//   status is asked again, of the changed paths alone where they are few, and
//   the tree rebuilt. The tracked files' stat data are checked on several
//   threads, as git's own status does for a large index, each file looked up
//   from its folder (one name per file, not the whole path).
// - A listed file whose stat data is the one recorded when it was taken, but
//   within the clock tick the taking look began, is read again and stands when
//   its bytes are the blob taken, as git reads a racily clean entry again
//   (worktree_snapshot_racy.h). When the tree is rebuilt, a listed file whose
//   stat data is still the one recorded when the earlier look hashed it (last
//   changed before that look began, so no later change can hide within the same
//   clock tick; no link on the way) keeps its earlier entry and blob; only the
//   others are read.
// - It stands only on what git's answer depends on, all of it checked
//   in-process from stat data and no git run: a listed path that is a folder
//   git's status walks (a tracked file replaced by one) is walked like the
//   others, so a file made in it, or an ignored file there the rules no longer
//   leave out, is seen; a listed file the snapshot left out (a staged file the
//   ignore rules leave out) keeps the stat data the look found; the index's
//   entries at the listed paths keep the stat data they recorded (git compares
//   a recorded size before the bytes, and reads the bytes of an entry without
//   stat data); a changed .gitattributes asks git again about every listed path
//   it can match, and what an earlier look took through git (attributes
//   applied) is not kept by a look that takes bytes as they are. What lies
//   outside the working tree is the fence's (worktree_snapshot_fence.h).
// - A second look whose index changed only in listed paths keeps the tree but
//   drops the status, which no longer describes the index; only while the index
//   still holds the same listed paths with the same modes, since add -A takes a
//   path the index holds whatever the ignore rules say (and keeps the index's
//   mode where core.fileMode is off).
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
