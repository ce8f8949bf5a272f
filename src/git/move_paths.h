// The paths a write from one tree to another concerns, each with what the
// locked index and its working file hold as git compares them: the ground
// the judgement of the user's changes (git/users_changes.h) and the
// settlement of a write cut short (git/move_settlement.h) stand on.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/checkout_index_lock.h"
#include "git/index_copy.h"
#include "git/index_flags.h"
#include "git/users_changes.h"

namespace ravel::git::move_paths {

/// An entry as a tree or the index holds it.
struct Entry {
    std::string mode;
    std::string oid;
    bool operator==(Entry const&) const = default;
};

/// One index entry of a path as "ls-files -s -v" shows it.
struct IndexEntry {
    char tag = 'H';  ///< 'S'/'s': skip-worktree; lower case: assume-unchanged
    Entry entry;
    std::string stage;
    bool intent_to_add = false;  ///< `git add -N`: an entry that holds no version of the file yet
    /// An intent-to-add entry of the write's own (its record lists it for a
    /// side): it stands for no entry, as that side's tree has none.
    bool intended_before = false;
};

/// One path the two trees differ in, with what the index and the file hold.
struct MovedPath {
    std::string path;
    std::optional<Entry> from, to;
    std::vector<IndexEntry> index;  ///< the path's entries (none: not in the index)
    std::optional<Entry> file;      ///< the file as git would stage it (none: no file)
    bool fixed = false;             ///< skip-worktree or a submodule: the read writes no file there
    bool hidden = false;            ///< a flag hides the file from git (assume-unchanged, skip-worktree), which stands
    bool folder = false;            ///< a folder stands where the file would
    /// The write's record noted the flags of the paths it touches when it
    /// began (else what the entry carried then is not known).
    bool flags_known = false;
    std::optional<FlaggedEntry> noted;  ///< the path's flagged entry as noted (none: it carried no flag)
};

bool is_regular(Entry const& e);

/// The flags of the index's own an entry carries, as "ls-files -v" tags them.
bool assume_unchanged(IndexEntry const& e);  ///< a lower-case tag
bool skip_worktree(IndexEntry const& e);     ///< 'S', or 's' with assume-unchanged

/// What the user did to the flags of the path's single entry since the
/// write began, for the log ("marked assume-unchanged", "skip-worktree
/// cleared"). Where the record noted the flags, each flag the entry carries
/// that the write's own steps would not leave it, and each they would leave
/// it that it no longer carries: git's reads keep skip-worktree and drop
/// assume-unchanged from an entry they update (where a recovery's
/// settlement keeps it), so a noted assume-unchanged flag must stand only
/// while the entry is the one it stood on. Where the flags are not known,
/// each flag it carries. A skip-worktree mark where no file stands is a
/// sparse checkout's own, never the user's.
std::vector<std::string> users_flag_changes(MovedPath const& p);

/// Whether the flag that hides the path's file from git is one the entry
/// carried when the write began and still would (see users_flag_changes):
/// a file the write's own read wrote under it is then the write's.
bool hiding_flag_noted(MovedPath const& p);

/// Whether the path's file (as git would stage it) holds either side's
/// version, whatever flag the entry carries.
bool file_holds_a_side(MovedPath const& p, bool file_mode_matters);

/// The entries of an index file by path ("ls-files -s -v -z"), for the
/// paths wanted.
std::expected<std::map<std::string, std::vector<IndexEntry>>, std::string> index_entries(
    std::filesystem::path const& top, std::filesystem::path const& index, std::set<std::string> const& wanted);

/// The entries of such a listing (git's NUL-ended records, paths from the
/// top of the checkout) by path, for the paths wanted.
std::expected<std::map<std::string, std::vector<IndexEntry>>, std::string> listed_entries(
    std::string_view listing, std::set<std::string> const& wanted);

/// Sets the flags again in a private index file: assume-unchanged on the
/// paths of `assumed`, skip-worktree on those of `skipped` (each ended by a
/// NUL), as `git update-index` sets them.
std::expected<void, std::string> mark_flags(std::filesystem::path const& top, std::filesystem::path const& index,
                                            std::string const& assumed, std::string const& skipped);

/// Whether something other than a folder stands at the path below top,
/// without following a link on the way.
bool file_stands(std::filesystem::path const& top, std::string const& path);

/// The paths from and to differ in, with both sides' entries.
std::expected<std::vector<MovedPath>, std::string> moved_paths(std::filesystem::path const& top,
                                                               std::string const& from, std::string const& to);

/// The paths a move from `from` to `to` concerns, each with what the locked
/// index and its file hold, as git compares them.
struct JudgedMove {
    index_copy::IndexPlace place;
    index_copy::IndexSeed seed;
    std::vector<MovedPath> paths;
    bool file_mode_matters = true;
};

/// With files false, the files are not looked at (`file` stays none): for
/// a write that moves the index alone. An intent-to-add entry intents names
/// is the write's own (intended_before); the flags the record noted are each
/// path's `noted`.
std::expected<JudgedMove, std::string> judge_move(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to, bool files = true,
                                                  IntentsOfSides const& intents = {}, FlagsBefore const& flags = {});

/// Which sides an entry (or none) matches.
struct Likeness {
    bool from = false;
    bool to = false;
    bool neither() const { return !from && !to; }
};

/// The sides the path's index entry matches (a conflict, or an
/// intent-to-add entry, matches none).
Likeness index_likeness(MovedPath const& p);

/// No file where both sides have one: git's two-tree read takes a missing
/// file for an unchanged one and writes the side it reads to, as it does where
/// a read was cut short between removing the old file and writing the new.
bool missing_file(MovedPath const& p);

/// The sides the path's file matches.
Likeness file_likeness(MovedPath const& p, bool file_mode_matters);

/// Whether the path's file stands at `from`'s version and not at `to`'s, a
/// flag hiding none of it from git: where the write left the files at `to`,
/// the user took it back since.
bool restored_file(MovedPath const& p, bool file_mode_matters);

/// The path's single stage-0 entry, if it has one.
bool single_entry(MovedPath const& p);

/// A line of `update-index -z --index-info` setting the path to entry (none:
/// removing it).
std::string index_info_line(std::string const& path, std::optional<Entry> const& entry, std::size_t oid_length);

/// The tree of commit without the paths (each ended by a NUL), written by
/// git from a private index.
std::expected<std::string, std::string> old_tree_without(std::filesystem::path const& top, DirHandle const& dir,
                                                         std::string const& commit, std::string const& paths);

/// Marks the paths (each ended by a NUL) intent-to-add in a private index
/// file, as `git add -N` marks them.
std::expected<void, std::string> mark_intent_to_add(std::filesystem::path const& top,
                                                    std::filesystem::path const& index, std::string const& paths);

/// A path of a move whose entry the user renamed (git mv): the path of the
/// index that holds it now, and its entry there.
struct Renamed {
    std::string path;
    /// None: a path the write adds, which the index never held, carried off
    /// with the folder the user renamed (see renamed_paths).
    std::optional<IndexEntry> held;
};

/// The paths of a judged move whose entry the user renamed: gone from the
/// index while a side holds it, a path of the index outside the move and
/// outside `from` holding what a side held there. With write_added, also
/// each path the write adds (`to` holds it, `from` and the index do not)
/// below a folder the user renamed whole since (`git mv in in2`: entries
/// of `from` gone from the index that the index holds under the same names
/// below the new folder), where its file went with the folder (none stands
/// at its own path, one at the new one) and the index holds nothing at the
/// new path.
std::expected<std::map<std::string, Renamed>, std::string> renamed_paths(JudgedMove const& judged,
                                                                         std::filesystem::path const& top,
                                                                         std::string const& from,
                                                                         bool write_added = false);

/// The user's changes among a judged move's paths (git/users_changes.h).
std::expected<UsersChanges, std::string> users_changes_in(JudgedMove const& judged, std::filesystem::path const& top,
                                                          std::string const& from, bool sides);

/// The user's changes to the index entries alone among a judged move's
/// paths: each entry that holds neither side; with the files AtTo (the move
/// judged with its files), each entry at `from` whose file the user changed
/// since (see judge_users_index_changes).
std::expected<UsersChanges, std::string> users_index_changes_in(JudgedMove const& judged,
                                                                std::filesystem::path const& top,
                                                                std::string const& from,
                                                                CarriedFiles files = CarriedFiles::Unread);

}  // namespace ravel::git::move_paths
