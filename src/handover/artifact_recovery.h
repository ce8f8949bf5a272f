// The record a handover note's commit keeps while it runs, and the settling
// of a record that outlived its writer (the application was killed half-way):
// a note the application wrote and never committed is removed, with the
// folders the write made for it where they are left empty, but only while it
// is untracked, holds exactly the text that was written, no commit on the
// branch holds those bytes and the write's own commit was never published (a
// note the branch holds is never removed because the index lacks it, as after
// a commit of the user's over the cut; nor one whose commit the branch moved
// to and the user's reset or amend moved it off again, as the branch's or
// HEAD's reflog tells); a commit that still stands at the branch's tip gets
// the index entry it was about to receive. Every settling logs what it did.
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
