// The record a handover note's save keeps while it runs (made before the note
// is written, with how many of the note's folders the save makes, and again
// with the commit before the branch moves), and the settling of a record that
// outlived its writer (the application was killed half-way), at start-up or
// by the next save in that checkout.
//
// A save cut short removes the note it wrote only where it was cut before
// its branch moved and the user has not taken the note up: an untracked note
// that still holds exactly the bytes written is removed, with the folders its
// save made where they are left empty (nothing else in the folder is touched
// but the application's own stranded temporaries), unless a commit on its
// branch holds those bytes at its path (the note's own commit, under a commit
// of the user's made while the index lacked its entry, or the user's own):
// such a note is the branch's and stays. Cut before its commit (named in its
// record), the note was never committed. Cut once its commit was made, the
// note is that commit's, and stays, wherever the commit is reachable from or
// not, unless git's own records prove the branch never moved to it:
// git::find_made_commit finds it never published, and the branch's reflog and
// HEAD's each hold every move since the save began (so neither the branch
// nor HEAD stood on it), and no ref holds it; the commit is then left to
// git's own pruning. Where it was moved off the branch by the user's reset or
// amend (named by the branch's reflog or HEAD's, or by the ORIG_HEAD a reset
// of the user's left), or where that cannot be told (the reflogs emptied,
// expired or pruned since, or none kept), the note stays, and the line says
// which. A note goes only under the checkout's HEAD lock and git's index lock,
// judged again once they are held, and moved aside beside its name first and
// judged there (core/proven_swap), so a note saved anew meanwhile goes back;
// one a killed settling left aside goes back to its name at the next.
//
// A save whose commit still stands at the branch's tip gets the index entry
// it was about to receive (one whose entry git gave no answer to keeps its
// record for that), and so does one where HEAD stands on the note's commit
// under another name (detached, or a branch the user made there), wherever
// the branch stands. Every settling logs what it did.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/write_intent.h"
#include "json/record.h"

namespace ravel::handover {

/// The kind of the record of a handover note's commit.
inline constexpr std::string_view kHandoverNoteWriteKind = "handoverNote";

/// What the record of a note's commit holds: written before the note is, and
/// again with the commit before the branch moves.
struct HandoverNoteRecord {
    std::string branch;
    std::string head;            ///< the branch's commit before the write
    std::string file_name;       ///< the note's name in the handover folder
    std::uint64_t content_bytes = 0;
    std::string content_sha256;  ///< of the note's text
    std::optional<std::string> commit;
    std::optional<std::string> blob;
    /// How many of the folders on the note's way (".ravelthorn", then
    /// "handovers" in it) the write made, from the innermost: 0, 1 or 2.
    std::optional<std::uint64_t> folders_made;
};

/// Where a note waits, beside it in its folder, while its removal judges it:
/// ".{file_name}.removing", a name no note and no temporary has.
std::string note_removal_name(std::string const& file_name);

/// Settles one record whose writer is gone. The caller holds the worktree
/// lifecycle lock.
std::expected<git::RecoveryOutcome, std::string> settle_interrupted_handover_note(git::PendingIntent const& intent);

/// The start-up recovery of one record: takes the worktree lifecycle file lock
/// first, and leaves the record for later while another process holds it.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_handover_note(git::PendingIntent const& intent);

/// Settles the records of root whose writer is gone, before the next note is
/// committed there (their note would count as a change since the review).
/// The caller holds the worktree lifecycle lock; failures are logged.
void settle_interrupted_handover_notes(std::filesystem::path const& root);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::HandoverNoteRecord> {
    using R = handover::HandoverNoteRecord;
    static constexpr std::string_view name = "HandoverNoteRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::branch>("branch"),
        required<&R::head>("head"),
        required<&R::file_name>("fileName"),
        required<&R::content_bytes>("contentBytes"),
        required<&R::content_sha256>("contentSha256"),
        optional<&R::commit>("commit"),
        optional<&R::blob>("blob"),
        optional<&R::folders_made>("foldersMade"),
    };
};
}  // namespace ravel::json
