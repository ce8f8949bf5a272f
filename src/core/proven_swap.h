// Replacing or removing one entry of a folder so that what leaves its name is
// proven, after it left, to be the entry that was reviewed. A replacement is
// exchanged with the entry in one step (renameat2 RENAME_EXCHANGE) and a
// removal first moves the entry aside; the entry is then judged where it
// waits, and one that is not the reviewed entry goes back under its name, so
// a file saved anew right before the swap is never replaced or removed. An
// entry that finds its name taken again when it goes back waits under a
// kept name beside it. Where the file system lacks the exchange, the entry is
// set aside first; where it lacks the rename flags or hard links, the moves
// fall back as core/entry_moves describes (the caller holds git's index lock
// for the checked rename of the poorest ones).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/entry_moves.h"

namespace ravel {

/// Whether the entry at a place is the one meant (read only, never changed).
using EntryJudge = std::function<bool(EntryPlace const&)>;

/// What a proven swap did.
struct SwapReport {
    enum class Outcome {
        Done,       ///< the reviewed entry left the name (and is gone); a replacement stands there
        Refused,    ///< what stood there was not the reviewed entry: it stands under its name, nothing else changed
        KeptAside,  ///< not the reviewed entry, and its name was taken again: it waits under kept_name
    };
    Outcome outcome = Outcome::Done;
    std::string kept_name;  ///< KeptAside: the name beside the target it waits under
    std::string fallbacks;  ///< what the file system lacked and what was used instead; empty when nothing was
};

/// Puts the entry at replacement (a private name on the target's file system)
/// at target. With target_present false the reviewed state had nothing
/// there: the replacement moves in only while nothing stands there. Else the
/// two are exchanged, and the entry that left target is removed when
/// reviewed holds for it; otherwise it is exchanged back, and the
/// replacement (which ours recognises while nobody changed it) goes. A file
/// system without the exchange sets the entry aside first instead. The
/// replacement is gone afterwards whatever the outcome, except on an error.
FsResult<SwapReport> replace_if_reviewed(EntryPlace const& target, EntryPlace const& replacement, bool target_present,
                                         EntryJudge const& reviewed, EntryJudge const& ours,
                                         FsCalls const& calls = system_fs_calls());

/// Where replace_if_reviewed sets the entry aside, beside the replacement,
/// on a file system without the exchange.
std::string set_aside_name(std::string_view replacement);

/// Removes the entry at target when it is the reviewed one: it moves to aside
/// (a free private name on the same file system) first, is judged there, and
/// goes back when it is not. An entry already gone is Refused.
FsResult<SwapReport> remove_if_reviewed(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed,
                                        FsCalls const& calls = system_fs_calls());

/// Settles an entry a swap cut short left at a private place: dropped when
/// it is the entry at target itself (a move by hard link cut short), removed
/// when reviewed or ours holds for it, else moved back to target while nothing
/// stands there, else kept beside target.
FsResult<SwapReport> settle_set_aside(EntryPlace const& target, EntryPlace const& aside, EntryJudge const& reviewed,
                                      EntryJudge const& ours, FsCalls const& calls = system_fs_calls());

/// Settles what a replace_if_reviewed cut short left at replacement and at
/// its set-aside name, to the state before or after it: the reviewed entry
/// set aside goes once the replacement stands at target (moved there while
/// nothing stands there and it is still ours), and goes back to target where
/// the replacement cannot follow; everything else is settled as
/// settle_set_aside settles it.
FsResult<SwapReport> settle_replacement(EntryPlace const& target, EntryPlace const& replacement,
                                        EntryJudge const& reviewed, EntryJudge const& ours,
                                        FsCalls const& calls = system_fs_calls());

}  // namespace ravel
