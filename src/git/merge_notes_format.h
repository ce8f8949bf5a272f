// The notes of a merge git makes in the checkout: at each of git's hook
// points of the merge, the hook program (ravelthorn-hook) writes down, before
// any hook of the repository runs, what git has written by then, so the
// recovery of a merge a crash cut short can tell git's merge state from what
// the user wrote since. One text file, replaced whole at each point (written
// beside it, flushed and renamed over it):
//
//   ravelthorn-merge-notes 1
//   point <hook>
//   index <state>
//   MERGE_HEAD <state>        one line for each of kNotedFiles, in order
//   ...
//   end
//
// A state is "absent", "other" (not a regular file, or one that could not
// be read whole) or
//
//   file <size> <dev> <ino> <mtime s> <mtime ns> <ctime s> <ctime ns> <digest>
//
// in decimal, the digest in lower-case hexadecimal: the index's trailing
// checksum (as many bytes as the repository's object ids), a merge file's
// SHA-256. A file is the noted one only while every field is the same: a
// file the user's git wrote again with the same bytes is another file.
//
// The recovery notes its own settling the same way, before it moves the index
// or a file, with two more lines before the end:
//
//   from <tree>               the tree the index and files go back from
//   remove <name> ...         the noted files it removes (none: "remove" alone)
//   placing -                 its index not yet about to be placed, or, right
//                             before it renames the index it made over the
//   placing <name> <digest> <replaced digest>
//                             index: that index's name beside the index
//                             (one no sweep takes), its trailing checksum
//                             and that of the index it replaces ("-": none)
//
// The notes live in the application's data folder, in a folder of its own
// made 0700, each file made 0600 exclusively: both are reached without
// following a link, and anything else standing there is not notes. Header
// only: the hook program writes the notes with it, the application reads
// them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace ravel::git::merge_notes_format {

/// The first line of a notes file.
inline constexpr std::string_view kHeader = "ravelthorn-merge-notes 1";
/// The last line: a file without it is not whole.
inline constexpr std::string_view kEnd = "end";
/// The words of the lines.
inline constexpr std::string_view kPoint = "point";
inline constexpr std::string_view kIndex = "index";
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFrom = "from";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kPlacing = "placing";

/// The files of git's merge state that are noted, in the notes' order.
inline constexpr std::array<std::string_view, 5> kNotedFiles{"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE",
                                                             "SQUASH_MSG"};

/// The hook points git passes during a merge that the hook program notes.
inline constexpr std::array<std::string_view, 4> kNotingHooks{"pre-merge-commit", "prepare-commit-msg", "commit-msg",
                                                              "post-merge"};
/// The first of them: git has written the merge's index, its files and
/// AUTO_MERGE, and writes MERGE_HEAD, MERGE_MODE and MERGE_MSG after it.
inline constexpr std::string_view kFirstNotingHook = "pre-merge-commit";
/// The point the recovery notes itself before it undoes git's merge: what
/// it found, the tree it brings the index and files back from and the files
/// it found to be git's, which it removes.
inline constexpr std::string_view kSettlingPoint = "settling";

/// The largest merge file whose digest is taken; a larger one is "other".
inline constexpr std::size_t kMaxDigestedBytes = std::size_t{16} << 20;
/// The largest notes file read back.
inline constexpr std::size_t kMaxNotesBytes = 4096;

/// Why what stands where notes (or, with folder, their folder) should be is
/// not what the application made there: the user's own, with no access for
/// anyone else; empty where it is. Notes with another name too (a hard-link
/// copy of the data folder) are the notes: they are only ever read, replaced
/// whole or removed by their name, none of which reaches the other name's
/// file.
inline std::string_view not_made_here(struct stat const& st, bool folder) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (st.st_uid != ::geteuid()) return "is not the user's own";
    if ((st.st_mode & 077) != 0) return "was not made by the application (others may use it)";
    return {};
}

}  // namespace ravel::git::merge_notes_format
