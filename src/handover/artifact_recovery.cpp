#include "handover/artifact_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/own_files.h"
#include "core/proven_swap.h"
#include "core/sha256_text.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/lifecycle_lock.h"
#include "git/output_text.h"
#include "git/recovery_locks.h"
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

// Whether the entry at place is a file of the user's that holds exactly the
// bytes the write gave its note (the record's size and digest), links never
// followed.
bool holds_written_note(EntryPlace const& place, HandoverNoteRecord const& record) {
    struct stat st {};
    if (::fstatat(place.dir.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != record.content_bytes)
        return false;
    auto const text = read_own_file(place.dir, place.name);
    return text && text->size() == record.content_bytes && sha256_text_hex(*text) == record.content_sha256;
}

// The first ref that holds commit, if any does.
git::GitRead<std::optional<std::string>> ref_holding(std::filesystem::path const& root, std::string const& commit) {
    auto const refs =
        git::read_git_text(root, {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", commit});
    if (!refs) return std::unexpected(std::move(refs.error()));
    if (refs->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*refs);
}

// What the settling found of the note, and the line it tells.
struct NoteFinding {
    bool later = false;  ///< a read it decides by gave no answer (told): the record waits
    bool goes = false;   ///< the note is the write's alone, and goes
    std::string cut;
    std::string since;
    std::string ended;
    bool warn = false;
};

// Judges the note the write left in the checkout, whose folder is held (or
// why it could not be): it goes where it still holds the bytes the write
// gave it, no index or commit of the branch holds it, and the write's commit,
// where it was made, was never published (both reflogs tell that neither
// the branch nor HEAD stood on it since the write began, and no ref holds
// it). Else it stays, and the finding says why.
std::expected<NoteFinding, std::string> judge_note(git::PendingIntent const& intent, HandoverNoteRecord const& record,
                                                   std::string const& path, FsResult<DirHandle> const& folder) {
    auto const& root = intent.repository;
    NoteFinding found;
    auto const waits = [&](git::GitNoAnswer const& none) {
        (void)git::recovery_waits(root, none);
        found.later = true;
        return found;
    };
    auto const stays = [&](std::string ended, bool warn) {
        found.ended = std::move(ended);
        found.warn = warn;
        return found;
    };
    // Where the write's own commit stands, whatever the user's git did to
    // the branch since: the branch that moved to it and was moved off it
    // again (a reset or an amend of the user's) still made it the note's.
    std::optional<git::MadeCommit> own;
    if (record.commit) {
        auto made = git::find_made_commit(root, record.branch, record.head, *record.commit, intent.created_ms);
        if (!made) return waits(made.error());
        own = std::move(*made);
    }
    bool const moved_off = own && own->where == git::MadeCommit::Where::MovedOff;
    // Made, off the branch, and no reflog that holds every move since the
    // write began (none kept, or one emptied, expired or pruned since): the
    // note may be a published commit's the user's reset took off the branch,
    // so it is never taken for one never published.
    bool const untold = own && own->where == git::MadeCommit::Where::Unpublished && !own->told;
    found.cut =
        !record.commit ? std::string("was cut short before its commit")
        : untold ? fmt::format("was cut short once its commit {} was made, which {} does not hold; {}, so whether "
                               "{} moved to it cannot be told",
                               *record.commit, record.branch, own->untold(record.branch), record.branch)
        : own->where != git::MadeCommit::Where::Unpublished
            ? fmt::format("was cut short once {} moved to its commit {}", record.branch, *record.commit)
            : fmt::format("was cut short before {} moved to its commit {} ({} does not hold it, and neither its "
                          "reflog nor HEAD's names it)",
                          record.branch, *record.commit, record.branch);
    found.since = moved_off ? own->since(record.branch) : std::string();
    bool const warn = moved_off;
    if (!folder) {
        // No folder (or a link in its place): no note of this write stands there.
        if (folder.error().is(ENOENT) || folder.error().kind == FsError::Kind::Link)
            return stays("no note of it stands in the checkout, so nothing of it is left to settle", warn);
        return std::unexpected(folder.error().text());
    }
    auto kind = folder->entry_kind(record.file_name);
    if (!kind) return std::unexpected(kind.error().text());
    if (*kind != EntryKind::File)
        return stays("no note of it stands in the checkout, so nothing of it is left to settle", warn);
    // Committed (by this write or by the user since): it belongs to the branch.
    auto const entry = index_entry(root, path);
    if (!entry) return waits(entry.error());
    if (!entry->empty()) return stays("the index holds the note, so it stays as it stands", warn);
    auto const committed = read_revision(root, "HEAD:" + path);
    if (!committed) return waits(committed.error());
    if (*committed) return stays("HEAD holds the note, so it stays as it stands", warn);
    // Changed since it was written: the user's text now, and it stays.
    struct stat note {};
    if (::fstatat(folder->fd(), record.file_name.c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fmt::format("couldn't inspect {}: {}", path, os_error_text(errno)));
    auto const changed = [&] {
        std::string const edited = "the note has been changed since it was written";
        found.since = found.since.empty() ? edited : found.since + ", and " + edited;
        return stays("it is kept as the user has it", true);
    };
    if (static_cast<std::uint64_t>(note.st_size) != record.content_bytes) return changed();
    auto text = folder->read_file(record.file_name);
    if (!text) return std::unexpected(text.error().text());
    if (sha256_text_hex(*text) != record.content_sha256) return changed();
    // Its bytes on the branch (its own commit, under a commit of the user's
    // that left it out of the index): the note is the branch's, and stays.
    auto const holder = commit_holding(root, record, path, *text);
    if (!holder) return waits(holder.error());
    if (*holder) {
        found.since = fmt::format("{} has moved on since", record.branch);
        return stays(fmt::format("the note stays as it is, as commit {} on {} holds it though the index lacks it",
                                 **holder, record.branch),
                     true);
    }
    found.goes = !own;
    if (own && own->never_stood_on()) {
        // Neither the branch nor HEAD ever stood on the commit, as git's own
        // records tell: the write failed before its branch moved, and its
        // note goes as a note never committed does, unless a ref the user
        // made holds the commit since.
        std::optional<std::string> ref;
        if (!own->gone) {
            auto held = ref_holding(root, *record.commit);
            if (!held) return waits(held.error());
            ref = std::move(*held);
        }
        if (ref) found.since = fmt::format("{} holds it", *ref);
        found.goes = !ref;
    } else if (own && own->where == git::MadeCommit::Where::Unpublished) {
        found.since = own->half_told(record.branch);
    }
    if (found.goes) {
        return stays(!record.commit ? std::string("the note it had written and never committed is removed, with what "
                                                  "it had made for it")
                     : own->gone    ? std::string("the note it had written is removed, with what it had made for it, "
                                                  "and git has pruned its commit, never published, already")
                                    : std::string("the note it had written is removed, with what it had made for it, "
                                                  "and its commit, never published, is left to git's own pruning"),
                     false);
    }
    // Its own commit was made: published and moved off by the user's git
    // since, maybe so, or held by a ref, the commit holds the note's bytes,
    // and the note is that commit's. It stays where the user's act left it,
    // wherever the commit is reachable from or not.
    if (own->gone)
        return stays(fmt::format("the note stays as it is, untracked, though git no longer has its commit {}",
                                 *record.commit),
                     true);
    return stays(fmt::format("the note stays as it is, untracked, as its commit {} still holds it", *record.commit),
                 true);
}

}  // namespace

// Beside the note, so on its file system: only a settling killed in the
// middle of a removal leaves anything there.
std::string note_removal_name(std::string const& file_name) { return fmt::format(".{}.removing", file_name); }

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
    auto folder = checkout->folder_at(std::string(kHandoverFolder));
    // The note's temporary when the writer died while writing it.
    if (folder)
        if (auto swept = sweep_stranded_temporaries(*folder); !swept) return note_failure(swept.error().text());

    // A note goes only under the checkout's HEAD lock and git's index lock,
    // judged again once they are held: no git of the user's stages, commits
    // or moves anything meanwhile. A removal killed half-way left the note
    // beside its name; it goes back there first, and is judged anew.
    std::optional<git::RecoveryLocks> locks;
    auto const lock = [&]() -> std::expected<bool, std::string> {
        auto taken = git::take_recovery_locks(root);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) locks.emplace(std::move(**taken));
        return locks.has_value();
    };
    auto const finish = [&](RecoveryOutcome outcome) -> std::expected<RecoveryOutcome, std::string> {
        if (locks)
            if (auto released = locks->release(); !released) return note_failure(released.error());
        return outcome;
    };
    std::string const aside_name = note_removal_name(record->file_name);
    if (folder) {
        auto left = folder->entry_kind(aside_name);
        if (!left) return note_failure(left.error().text());
        if (*left) {
            auto const locked = lock();
            if (!locked) return note_failure(locked.error());
            if (!*locked) return RecoveryOutcome::Later;
            auto const never = [](EntryPlace const&) { return false; };
            auto back = settle_set_aside({*folder, record->file_name}, {*folder, aside_name}, never, never);
            if (!back) return note_failure(back.error().text());
            if (back->outcome == SwapReport::Outcome::KeptAside)
                spdlog::warn("[handover] the note {} a removal had set aside found its name taken, and is kept as {}",
                             path, path_text(folder->path() / back->kept_name));
        }
    }
    auto found = judge_note(intent, *record, path, folder);
    if (found && found->goes && !locks) {
        auto const locked = lock();
        if (!locked) return note_failure(locked.error());
        if (!*locked) return RecoveryOutcome::Later;
        found = judge_note(intent, *record, path, folder);
    }
    if (!found) return note_failure(found.error());
    if (found->later) return finish(RecoveryOutcome::Later);
    if (!found->goes) return finish(told(found->cut, found->since, found->ended, found->warn));

    // Moved aside first and judged where nothing else reaches it: a note
    // saved anew right before goes back under its name.
    auto removed = remove_if_reviewed({*folder, record->file_name}, {*folder, aside_name},
                                      [&](EntryPlace const& p) { return holds_written_note(p, *record); });
    if (!removed) return note_failure(removed.error().text());
    switch (removed->outcome) {
        case SwapReport::Outcome::Done:
            remove_folders_made(*checkout, record->folders_made.value_or(0));
            return finish(told(found->cut, found->since, found->ended, false));
        case SwapReport::Outcome::Refused:
            return finish(told(found->cut, "the note has been changed since it was written",
                               "it is kept as the user has it", true));
        case SwapReport::Outcome::KeptAside:
            return finish(told(found->cut, "the note has been changed since it was written",
                               fmt::format("it is kept as the user has it, as {}",
                                           path_text(folder->path() / removed->kept_name)),
                               true));
    }
    return finish(RecoveryOutcome::Settled);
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
