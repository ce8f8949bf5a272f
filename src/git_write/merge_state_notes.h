// What git's merge in the checkout had written when a crash cut it short, as
// the hook program noted it at git's last hook point of the merge
// (git/merge_notes_format.h), and what the recovery makes of the checkout
// against it: a merge state file still exactly as noted is git's merge's; one
// removed, written again or written anew since is the user's, and so is the
// merge a user changed so. The notes are read back as untrusted: bounded,
// and whole or not at all. Their folder, "{app data}/git-merge-notes", and
// every file in it are reached without following a link, and only what the
// application made there (the user's own, no access for others) is read as
// notes, replaced or removed; anything else is left as it is and named in
// the log, and a merge whose notes stand so is left as git left it. Notes
// with another name too, as a hard-link copy of the data folder leaves
// them, are read as they are and only ever replaced whole or removed by
// their name.
//
// The notes are written by the hook program (app/hook_helper), run first at
// each of git's hook points of the merge (pre-merge-commit,
// prepare-commit-msg, commit-msg, post-merge: linked for that run whether the
// repository has them or not). It writes the index's identity and trailing
// checksum and, for MERGE_HEAD, MERGE_MSG, MERGE_MODE, AUTO_MERGE and
// SQUASH_MSG, absence or the file's stat data (device, inode, size, times)
// with the SHA-256 of its bytes, to "{app data}/git-merge-notes/<record
// id>.merge-notes", made exclusively 0600 beside it, flushed and renamed. A
// point whose notes cannot be written stops git there ("error: couldn't note
// what the merge has written for its recovery: …"), and the merge itself is
// refused before git runs where the notes' folder is not the application's
// own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::git_write {

/// A file as the notes hold it or as the recovery finds it.
struct NotedFile {
    enum class Kind { Absent, File, Other };
    Kind kind = Kind::Absent;
    std::uint64_t size = 0, dev = 0, ino = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    std::string digest;  ///< the index's trailing checksum, a merge file's SHA-256

    /// Both absent, or both the same regular file with the same bytes; a
    /// file that is "other" is never the same as anything.
    bool same_as(NotedFile const& other) const;
};

/// The notes of one point: the index and each noted merge state file.
struct MergeStateNote {
    std::string point;                                  ///< the hook point, or the recovery's settling point
    NotedFile index;                                    ///< the checkout's index
    std::map<std::string, NotedFile, std::less<>> files;  ///< each of the noted files, by name
    /// The settling point's own: the tree the index and files go back from
    /// and the noted files the recovery removes.
    std::string from;
    std::vector<std::string> removes;
    /// The settling point's too: whether it says how far the index is placed
    /// (notes of an older recovery do not), and, once the recovery is about
    /// to rename the index it made over the index, that index's name beside
    /// it, its trailing checksum and that of the index it replaces ("-"
    /// where there was none).
    bool placing_told = false;
    std::string placing_name, placing_digest, replaced_digest;
};

/// The notes file of the checkout merge whose record has this id, in
/// "{app data}/git-merge-notes"; none for an id the journal never gives (or
/// without a data folder).
std::optional<std::filesystem::path> merge_notes_file(std::string_view record_id);
/// The same, with its folder made (0700) where it is missing; the error says
/// why it could not be, or why the folder standing there is not the
/// application's own (a link, another's).
std::expected<std::filesystem::path, std::string> make_merge_notes_file(std::string_view record_id);

/// The notes of the checkout merge whose record has this id: none where there
/// is no notes file; the error where what stands there is not notes the
/// application made (a link, another's, open to others, through a folder
/// that is a link) or not whole notes, naming it.
std::expected<std::optional<MergeStateNote>, std::string> read_merge_notes(std::string_view record_id);

/// Writes notes whole (the recovery's settling point), made exclusively 0600
/// and renamed over the notes, which must be the application's own.
std::expected<void, std::string> write_merge_notes(std::string_view record_id, MergeStateNote const& note);

/// The index and the merge state files as they are now, read as the hook
/// program reads them for its notes.
MergeStateNote merge_state_now(std::filesystem::path const& git_dir, std::filesystem::path const& index,
                               std::size_t checksum_bytes);

/// What the notes make of the merge state found.
struct MergeStateJudgement {
    std::vector<std::string> gits;     ///< the files that stand as git's merge wrote them, in the notes' order
    std::vector<std::string> changes;  ///< what was changed since, each named
    /// Against settling notes: the files it removes that are gone (by its own
    /// removal, or the user's), in the notes' order.
    std::vector<std::string> gone;
    /// Against settling notes: the files it removes that stand, but not as
    /// noted (the user's, written since), in the notes' order.
    std::vector<std::string> rewritten;
    bool index_written = false;        ///< the index is not the noted one
};

/// Judges found against noted: a noted file must be the noted one; a file
/// noted absent must be absent, but for those git writes after its first
/// noted point (MERGE_HEAD naming source_sha, MERGE_MODE, MERGE_MSG) while
/// nothing else changed, the index included. Against the recovery's own
/// settling notes, a file it removes that is gone or written since is named
/// among the changes and in gone or rewritten (whether the recovery's own
/// step explains it is for the caller to tell from the index and the files),
/// and every other file must be as noted; the index is the recovery's to
/// move.
MergeStateJudgement judge_merge_state(MergeStateNote const& noted, MergeStateNote const& found,
                                      std::string const& source_sha);

/// Removes the notes whose checkout merge record is gone (the record goes
/// first, so a recovery cut short still finds its notes); what is not the
/// application's own, or a folder that is not, is left and logged.
void sweep_orphan_merge_notes();

/// The notes file of a merge that runs, removed (with what the hook program
/// left beside it, where they are the application's own) when the merge's
/// call ends.
class MergeNotesFile {
public:
    explicit MergeNotesFile(std::filesystem::path path) : path_(std::move(path)) {}
    MergeNotesFile(MergeNotesFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    MergeNotesFile& operator=(MergeNotesFile&&) = delete;
    ~MergeNotesFile();

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ravel::git_write
