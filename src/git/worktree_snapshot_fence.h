// What a look's answer depends on outside the working tree's files: the
// configuration git reads (every file, included ones too), the attributes,
// ignore and sparse-checkout files of every kind, and the objects the
// snapshot needs. A later look stands on the earlier one only while these
// keep their stat data, which costs a stat each and no git run.
//
// The fence holds the stat data of every configuration file git reads (the
// repository's, the worktree's, the user's, the system's and every file they
// include, whatever the include's condition), the attributes, ignore and
// sparse-checkout files (info/attributes, info/exclude, core.attributesFile,
// core.excludesFile, the user's and the system's, an ignored .gitattributes in
// the working tree), the pack folder, and where the snapshot's own objects (its
// tree, the blobs it took) are loose files (their fan-out folders, or the files
// themselves where a folder was written within the file system's time step): a
// configuration change, a repack or a prune makes the next look a whole one,
// and a blob a prune removed is taken again. The configuration is read once per
// look ("git config --list --show-origin"), beside the status.
#pragma once

#include <time.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "git/worktree_snapshot_basis.h"

namespace ravel::git::snapshot_parts {

/// What the configuration tells a look.
struct LookRules {
    bool as_is = false;   ///< git takes every working file's bytes and mode as they are
    bool sparse = false;  ///< sparse checkout is on ("add -A" leaves paths outside it alone)
    bool known = false;   ///< the configuration could be listed
    std::vector<std::filesystem::path> files;  ///< every file whose change can change git's answer
};

/// The rules of the checkout at top (its git folder git_dir), from one
/// "git config --list" and the files git reads; as_is only where store is.
LookRules look_rules(std::filesystem::path const& top, std::filesystem::path const& git_dir, bool store);

/// The files stamped now; proven is false where one of them may have changed
/// at or after looked_at, unseen in its stat data.
std::vector<FencedFile> fence_of(std::vector<std::filesystem::path> const& files, timespec const& looked_at,
                                 bool& proven);

/// Notes where the snapshot's own objects (its tree and the blobs it took)
/// are loose files, as the look found them: a later look needs them still
/// there. Their fan-out folders' stat data where it settled, else the files.
void note_loose_objects(ReadingBasis& basis, std::filesystem::path const& git_dir);

/// Whether everything outside the working tree a look's answer depends on
/// is as it was: its fence files, and the objects its snapshot needs.
bool fence_stands(ReadingBasis const& basis);

}  // namespace ravel::git::snapshot_parts
