#include "handover/artifact_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/sha256_text.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/lifecycle_lock.h"
#include "git/output_text.h"
#include "git/users_hand.h"
#include "handover/checkout_readers.h"
#include "handover/handover_files.h"
#include "json/read.h"

namespace ravel::handover {

namespace {

using git::RecoveryOutcome;

std::unexpected<std::string> note_failure(std::string text) { return std::unexpected(std::move(text)); }

// The note's entry in the checkout's index, as "ls-files --stage" prints it.
git::GitRead<std::string> index_entry(std::filesystem::path const& root, std::string const& path) {
    return git::read_git_text(root, {"ls-files", "--stage", "--", path});
}

// What giving the checkout the note's index entry came to.
enum class EntryGiven { Staged, Held, Elsewhere };

// The branch moved to the note's commit, so the write was published: the
// checkout's index receives the entry the write was about to give it, as
// long as the checkout still stands on that commit (on the branch, or, with
// head_on_commit, HEAD there under another name) and holds no entry there.
// Where a read it decides from gave no answer, that run; else what was done,
// or why the entry could not be staged.
git::GitRead<std::expected<EntryGiven, std::string>> finish_index_entry(std::filesystem::path const& root,
                                                                        HandoverNoteRecord const& record,
                                                                        std::string const& path, bool head_on_commit) {
    using Done = std::expected<EntryGiven, std::string>;
    if (!head_on_commit) {
        auto on = read_checkout_at(root, record.branch, *record.commit);
        if (!on) return std::unexpected(std::move(on.error()));
        if (!*on) return Done(EntryGiven::Elsewhere);
    }
    auto entry = index_entry(root, path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!entry->empty()) return Done(EntryGiven::Held);
    auto staged = git::run_git_full(
        root, {"update-index", "--add", "--cacheinfo", fmt::format("100644,{},{}", *record.blob, path)});
    if (!staged.success)
        return Done(note_failure(fmt::format("couldn't stage the committed handover note: {}", staged.failure())));
    return Done(EntryGiven::Staged);
}

// A commit on the branch that holds the note's exact bytes at its path: the
// note's own commit, or one of the user's; none where none does.
git::GitRead<std::optional<std::string>> commit_holding(std::filesystem::path const& root,
                                                        HandoverNoteRecord const& record, std::string const& path,
                                                        std::string const& text) {
    std::string blob;
    if (record.blob) {
        blob = *record.blob;
    } else {
        // The blob git add would store of these bytes at that path.
        git::GitReadOptions options;
        options.input = text;
        auto hashed = git::read_git_text(root, {"hash-object", "--stdin", "--path=" + path}, options);
        if (!hashed) return std::unexpected(std::move(hashed.error()));
        blob = *hashed;
    }
    auto const touched = git::read_git_output(
        root, {"log", "-z", "--format=%H", "--no-renames", "refs/heads/" + record.branch, "--", path});
    if (!touched) {
        // A branch that is gone holds nothing.
        auto const tip = read_revision(root, "refs/heads/" + record.branch);
        if (tip && !*tip) return std::optional<std::string>();
        return std::unexpected(std::move(touched.error()));
    }
    for (auto const commit : git::split_nul(*touched)) {
        if (commit.empty()) continue;
        auto const held = read_revision(root, fmt::format("{}:{}", commit, path));
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held == blob) return std::optional<std::string>(std::string(commit));
    }
    return std::optional<std::string>();
}

// Removes the folders the write made for the note, innermost first, where
// they are left empty: a folder with anything in it stays.
void remove_folders_made(DirHandle const& checkout, std::uint64_t made) {
    if (made == 0) return;
    auto dot = checkout.folder(".ravelthorn");
    if (!dot) return;
    if (::unlinkat(dot->fd(), "handovers", AT_REMOVEDIR) != 0 || made < 2) return;
    (void)::unlinkat(checkout.fd(), ".ravelthorn", AT_REMOVEDIR);
}

}  // namespace

std::expected<RecoveryOutcome, std::string> settle_interrupted_handover_note(git::PendingIntent const& intent) {
    auto record = json::read<HandoverNoteRecord>(intent.details);
    if (!record) return note_failure(fmt::format("not the record of a handover note: {}", record.error()));
    auto const& root = intent.repository;
    // Nothing is judged, and nothing touched, where git no longer sees a
    // checkout (the folder is gone, say), or cannot be run to tell.
    if (auto outside = git::recovery_outside_work_tree(root)) return *outside;
    std::string const path = fmt::format("{}/{}", kHandoverFolder, record->file_name);
    // A read git gave no answer to judges nothing: the record waits.
    auto const waits = [&](git::GitNoAnswer const& none) { return git::recovery_waits(root, none); };
    git::WriteMade const made{fmt::format("the save of the handover note {} on {} in {}", path, record->branch,
                                          path_text(root)),
                              record->head, record->commit.value_or(""), {}};
    auto const told = [&](std::string cut, std::string since, std::string ended, bool warn) {
        git::log_recovery("[handover]", {made.write, std::move(cut), std::move(since), std::move(ended)}, warn);
        return RecoveryOutcome::Settled;
    };

    std::optional<EntryGiven> given;
    // HEAD on the note's commit under another name (detached there, or a
    // branch the user made there): the commit is the checkout's, and its
    // index receives the note's entry as on the branch, wherever the branch
    // stands since. Asked before the branch's tip decides.
    std::string head_since;
    if (record->commit && record->blob) {
        std::string const ref = "refs/heads/" + record->branch;
        auto const tip = read_revision(root, ref);
        if (!tip) return waits(tip.error());
        auto const stands = git::head_stands_on_made(root, ref, *record->commit);
        if (!stands) return waits(stands.error());
        if (*stands) head_since = git::head_on_made_since(ref, *tip, *record->commit, record->head);
        if (*tip == record->commit || *stands) {
            auto const finished = finish_index_entry(root, *record, path, *stands);
            if (!finished) return waits(finished.error());
            if (!*finished) return note_failure(finished->error());
            given = **finished;
        }
    }
    if (given) {
        std::string const cut = fmt::format("was cut short once {} moved to its commit {}", record->branch,
                                            *record->commit);
        bool const elsewhere = !head_since.empty();
        switch (*given) {
            case EntryGiven::Staged:
                return told(cut, head_since,
                            elsewhere ? "it is finished where HEAD is: the index holds the note as committed"
                                      : "it is finished: the index holds the note as committed",
                            elsewhere);
            case EntryGiven::Held:
                return told(cut, head_since, "the index holds an entry of the note already, which is left as it is",
                            elsewhere);
            case EntryGiven::Elsewhere:
                return told(cut, "the checkout has left that commit since",
                            "the note's commit stands on the branch, and the index and the files are left as the "
                            "user has them",
                            true);
        }
    }

    auto checkout = DirHandle::open(root, FinalLink::Refuse);
    if (!checkout) return note_failure(checkout.error().text());
    // Where the write's own commit stands, whatever the user's git did to
    // the branch since: the branch that moved to it and was moved off it
    // again (a reset or an amend of the user's) still made it the note's.
    std::optional<git::MadeCommit> own;
    if (record->commit) {
        auto found = git::find_made_commit(root, record->branch, record->head, *record->commit, intent.created_ms);
        if (!found) return waits(found.error());
        own = std::move(*found);
    }
    bool const moved_off = own && own->where == git::MadeCommit::Where::MovedOff;
    // Made, off the branch, and no reflog that holds every move since the
    // write began (none kept, or one emptied, expired or pruned since): the
    // note may be a published commit's the user's reset took off the branch,
    // so it is never taken for one never committed.
    bool const untold = own && own->where == git::MadeCommit::Where::Unpublished && !own->told;
    std::string const cut =
        !record->commit ? std::string("was cut short before its commit")
        : untold ? fmt::format("was cut short once its commit {} was made, which {} does not hold; {}, so whether "
                               "{} moved to it cannot be told",
                               *record->commit, record->branch, own->untold(record->branch), record->branch)
        : own->where != git::MadeCommit::Where::Unpublished
            ? fmt::format("was cut short once {} moved to its commit {}", record->branch, *record->commit)
            : fmt::format("was cut short before {} moved to its commit {} ({} does not hold it, and neither its "
                          "reflog nor HEAD's names it)",
                          record->branch, *record->commit, record->branch);
    std::string const since = moved_off ? own->since(record->branch) : std::string();
    auto folder = checkout->folder_at(std::string(kHandoverFolder));
    if (!folder) {
        // No folder (or a link in its place): no note of this write stands there.
        if (folder.error().is(ENOENT) || folder.error().kind == FsError::Kind::Link)
            return told(cut, since, "no note of it stands in the checkout, so nothing of it is left to settle",
                        moved_off);
        return note_failure(folder.error().text());
    }
    // The note's temporary when the writer died while writing it.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept) return note_failure(swept.error().text());

    auto kind = folder->entry_kind(record->file_name);
    if (!kind) return note_failure(kind.error().text());
    if (*kind != EntryKind::File)
        return told(cut, since, "no note of it stands in the checkout, so nothing of it is left to settle", moved_off);
    // Committed (by this write or by the user since): it belongs to the branch.
    auto const entry = index_entry(root, path);
    if (!entry) return waits(entry.error());
    if (!entry->empty()) return told(cut, since, "the index holds the note, so it stays as it stands", moved_off);
    auto const committed = read_revision(root, "HEAD:" + path);
    if (!committed) return waits(committed.error());
    if (*committed) return told(cut, since, "HEAD holds the note, so it stays as it stands", moved_off);
    // Changed since it was written: the user's text now, and it stays.
    struct stat note {};
    if (::fstatat(folder->fd(), record->file_name.c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0)
        return note_failure(fmt::format("couldn't inspect {}: {}", path, os_error_text(errno)));
    auto const changed = [&] {
        std::string const edited = "the note has been changed since it was written";
        return told(cut, since.empty() ? edited : since + ", and " + edited, "it is kept as the user has it", true);
    };
    if (static_cast<std::uint64_t>(note.st_size) != record->content_bytes) return changed();
    auto text = folder->read_file(record->file_name);
    if (!text) return note_failure(text.error().text());
    if (sha256_text_hex(*text) != record->content_sha256) return changed();
    // Its bytes on the branch (its own commit, under a commit of the user's
    // that left it out of the index): the note is the branch's, and stays.
    auto const holder = commit_holding(root, *record, path, *text);
    if (!holder) return waits(holder.error());
    if (*holder)
        return told(cut, fmt::format("{} has moved on since", record->branch),
                    fmt::format("the note stays as it is, as commit {} on {} holds it though the index lacks it",
                                **holder, record->branch),
                    true);
    // Its own commit was made: published and moved off by the user's git
    // since, maybe so, or never published, the commit holds the note's
    // bytes, and the note is that commit's. It stays where the user's act
    // left it, wherever the commit is reachable from or not: no reflog's
    // silence tells that no ref ever stood on it.
    if (own && own->gone)
        return told(cut, since,
                    fmt::format("the note stays as it is, untracked, though git no longer has its commit {}",
                                *record->commit),
                    true);
    if (own)
        return told(cut, since,
                    fmt::format("the note stays as it is, untracked, as its commit {} still holds it", *record->commit),
                    true);
    if (auto removed = folder->remove_file(record->file_name); !removed) return note_failure(removed.error().text());
    remove_folders_made(*checkout, record->folders_made.value_or(0));
    return told(cut, {}, "the note it had written and never committed is removed, with what it had made for it", false);
}

std::expected<RecoveryOutcome, std::string> recover_interrupted_handover_note(git::PendingIntent const& intent) {
    auto lock = git::try_acquire_worktree_process_lock();
    if (!lock) return note_failure(fmt::format("Could not lock worktree lifecycle: {}", lock.error().text()));
    if (!*lock) return RecoveryOutcome::Later;
    return settle_interrupted_handover_note(intent);
}

void settle_interrupted_handover_notes(std::filesystem::path const& root) {
    git::recover_interrupted_intents(kHandoverNoteWriteKind, root, settle_interrupted_handover_note);
}

}  // namespace ravel::handover
