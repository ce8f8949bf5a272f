// The folder walk of the spec writer's tree readers: entries classified with
// links followed, but each folder entered once (by device and inode), so
// links back to an ancestor cannot make a walk loop and links fanning out to
// the same folders cannot make it grow exponentially; and no more than a
// bound of entries looked at.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace ravel::spec_writer {

/// What the visitor wants after an entry.
enum class WalkStep { Skip, Descend, Stop };

/// Visits the entries below dir in listing order: visit(path, name, is_dir,
/// level) with level 0 for dir's own entries; a folder reached again (through
/// a link) is visited but not entered again, and the walk ends after 262,144
/// entries. Names that are not UTF-8 are given as empty. True when a visitor
/// answered Stop.
bool walk_tree(std::filesystem::path const& dir,
               std::function<WalkStep(std::filesystem::path const&, std::string const&, bool, std::size_t)> const& visit);

}  // namespace ravel::spec_writer
