// The notes of a merge in the checkout (git/merge_notes_format.h): at each
// of git's hook points of the merge, before the repository's own hook runs,
// what git has written by then (the index and the merge state files).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::hook {

/// Where git's merge keeps what the notes look at.
struct MergeNotesPlace {
    std::string notes;                ///< the notes file, replaced whole
    std::string git_dir;              ///< the checkout's git folder, which holds the merge state files
    std::string index;                ///< the index git merges into
    std::size_t checksum_bytes = 20;  ///< the size of the index's trailing checksum
};

/// Whether the hook of this name is one of the points noted.
bool is_noting_hook(std::string_view name);

/// Writes the notes of point; the error says why they could not be written.
std::optional<std::string> note_merge_state(MergeNotesPlace const& place, std::string_view point);

}  // namespace ravel::hook
