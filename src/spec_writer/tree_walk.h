// The folder walk of the spec writer's tree readers: entries classified with
// links followed, but never into a folder that is already on the current walk
// (same device and inode), so links back to an ancestor cannot make a walk
// loop or grow exponentially. Links that form no cycle are still followed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::spec_writer {

/// What the visitor wants after an entry.
enum class WalkStep { Skip, Descend, Stop };

/// The folders of the current walk, as (device, inode).
using WalkStack = std::vector<std::pair<dev_t, ino_t>>;

/// Visits every entry below dir in listing order: visit(path, name, is_dir,
/// level) with level 0 for dir's own entries. Names that are not UTF-8 are
/// given as empty. True when a visitor answered Stop.
bool walk_tree(std::filesystem::path const& dir,
               std::function<WalkStep(std::filesystem::path const&, std::string const&, bool, std::size_t)> const& visit);

}  // namespace ravel::spec_writer
