// The record a merge resolution's finalisation keeps from the move of its
// source branch on, and the recovery of one a crash cut short. The record
// names the reviewed source and base heads, the resolution's commit and tree,
// and, once the merge state is about to be removed, that state's files as
// they were. The recovery brings the checkout to one of two states: the
// resolution's commit on the source branch with its merge concluded (as
// `git commit` leaves it), or the source branch at its reviewed head with
// the merge in progress as the user left it.
//
// The removed files' bytes are in the record before they go. The next start,
// or the next finalisation in that checkout, settles a record; a file the
// user changed since the commit is taken out of MERGE_RR unrecorded under
// MERGE_RR.lock, as rerere takes it, so no rerere records the later text as
// the resolution. The log line is the one rule's (git/users_hand.h), the
// files changed since named as the user's, kept.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git/write_intent.h"
#include "handover/concluded_merge.h"
#include "handover/merge_resolution.h"
#include "json/json.h"

namespace ravel::handover {

/// The kind of the record.
inline constexpr std::string_view kMergeResolutionIntent = "mergeResolution";

/// The record's details: the reviewed identity, the resolution's commit and
/// tree, the merge state the finalisation is about to remove (none before it
/// removes anything), and whether a failed final proof is taking the branch
/// back (noted before it moves).
Json merge_resolution_record(ResolutionExpectation const& e, std::string const& commit, std::string const& tree,
                             std::optional<MergeState> const& removing = std::nullopt, bool moving_back = false);

/// Settles a record whose finalisation was cut short. With the source branch
/// at the resolution's commit while MERGE_HEAD still names the base, the
/// merge is concluded (its files removed, rerere's record made); while it
/// names another commit (a merge of the user's over the finished
/// resolution), the commit stays and nothing is recorded, MERGE_RR being
/// that merge's; with the branch at that commit and MERGE_HEAD gone,
/// rerere's record is made where MERGE_RR still names the resolved paths
/// (cut short before rerere); in both, a file changed since the commit is
/// taken out of MERGE_RR, never recorded as the resolution. HEAD on the
/// resolution's commit under another name (detached, or a branch the user
/// made there), wherever the branch stands since, is as the branch at it:
/// asked before a checkout off the branch is left alone. (git's own switch
/// to such a name clears the merge's state and MERGE_RR itself, so then
/// nothing is left to record.) With the branch
/// back at the reviewed head after a failed final proof took it back, HEAD
/// on it, the index holding the resolution's tree and no MERGE_HEAD, the
/// removed files are written back; taken back by the user's git (a reset)
/// it stays as the user has it. Anything else is someone else's and stays
/// as it is. No ref is moved. What it did, or why nothing, is logged with
/// the checkout.
std::expected<git::RecoveryOutcome, std::string> recover_merge_resolution(git::PendingIntent const& intent);

}  // namespace ravel::handover
