// The flags of the index's own (assume-unchanged, skip-worktree) that the
// entries of the paths a journalled write touches carry when it begins,
// noted in its record before its first change: what tells a recovery a flag
// the user set or cleared since from one the entry carried already. Only
// flagged entries are noted.
//
// The branch move, the fleet's fast-forward and the switch that stashes note
// them; a recovery judges them by users_flag_changes (move_paths.h), and a
// re-applied stash's entries are marked again with the flags the user left them
// (mark_flags_again).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/checkout_index_lock.h"
#include "json/json.h"

namespace ravel::git {

/// A flagged entry as a write's record notes it: its path, the entry the
/// flags stand on, and which flags it carries.
struct FlaggedEntry {
    std::string path;
    std::string mode;
    std::string oid;
    bool assume_unchanged = false;
    bool skip_worktree = false;

    bool operator==(FlaggedEntry const&) const = default;
};

/// The flagged entries a record noted, or none where it noted nothing of
/// flags (a record of an earlier version): the flags then are not known.
using FlagsBefore = std::optional<std::vector<FlaggedEntry>>;

/// Two trees (or commits) a write goes between: the paths they differ in
/// are paths it touches.
struct TreeSpan {
    std::string from;
    std::string to;
};

/// The flagged entries of the paths the two trees of any span differ in,
/// read from the index whose lock the caller holds (a private copy of it);
/// none, without a git run, where the index file's own bytes flag no entry
/// and it is not split.
std::expected<std::vector<FlaggedEntry>, std::string> locked_flagged_entries(CheckoutIndexLock const& lock,
                                                                             std::vector<TreeSpan> const& spans);

/// The same read of a checkout's index without its lock, for a write that
/// takes none before its first step.
std::expected<std::vector<FlaggedEntry>, std::string> read_flagged_entries(std::filesystem::path const& checkout,
                                                                           std::vector<TreeSpan> const& spans);

/// The record's field of them: [{"path", "mode", "oid", "flags": ["assume-unchanged", "skip-worktree"]}].
inline constexpr char const* kIndexFlagsKey = "indexFlags";
Json flagged_entries_json(std::vector<FlaggedEntry> const& entries);

/// What a record's details noted (kIndexFlagsKey); none where the field is
/// absent or not one this version writes.
FlagsBefore recorded_flags(Json const& details);

/// Sets on the index of the checkout whose top is given, as `git
/// update-index` sets them, the flags the entries carry (after a re-apply of
/// git's that drops them); a path the index holds no single entry of is
/// left out.
std::expected<void, std::string> mark_flags_again(std::filesystem::path const& top,
                                                  std::vector<FlaggedEntry> const& entries);

}  // namespace ravel::git
