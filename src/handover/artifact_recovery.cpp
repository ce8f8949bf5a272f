#include "handover/artifact_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// The branch moved to the note's commit, so the write was published: the
// checkout's index receives the entry the write was about to give it, as
// long as the checkout still stands on that commit and holds no entry there.
// Where a read it decides from gave no answer, that run; else whether the
// entry could be staged.
git::GitRead<std::expected<void, std::string>> finish_index_entry(std::filesystem::path const& root,
                                                                  HandoverNoteRecord const& record,
                                                                  std::string const& path) {
    using Done = std::expected<void, std::string>;
    auto on = read_checkout_at(root, record.branch, *record.commit);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return Done();
    auto entry = index_entry(root, path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!entry->empty()) return Done();
    auto staged = git::run_git_full(
        root, {"update-index", "--add", "--cacheinfo", fmt::format("100644,{},{}", *record.blob, path)});
    if (!staged.success)
        return Done(note_failure(fmt::format("couldn't stage the committed handover note: {}", staged.stderr_text)));
    return Done();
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

    if (record->commit && record->blob) {
        auto const tip = read_revision(root, "refs/heads/" + record->branch);
        if (!tip) return waits(tip.error());
        if (*tip == record->commit) {
            auto const finished = finish_index_entry(root, *record, path);
            if (!finished) return waits(finished.error());
            if (!*finished) return note_failure(finished->error());
        }
    }

    auto checkout = DirHandle::open(root, FinalLink::Refuse);
    if (!checkout) return note_failure(checkout.error().text());
    auto folder = checkout->folder_at(std::string(kHandoverFolder));
    if (!folder) {
        // No folder (or a link in its place): no note of this write stands there.
        if (folder.error().is(ENOENT) || folder.error().kind == FsError::Kind::Link) return RecoveryOutcome::Settled;
        return note_failure(folder.error().text());
    }
    // The note's temporary when the writer died while writing it.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept) return note_failure(swept.error().text());

    auto kind = folder->entry_kind(record->file_name);
    if (!kind) return note_failure(kind.error().text());
    if (*kind != EntryKind::File) return RecoveryOutcome::Settled;
    // Committed (by this write or by the user since): it belongs to the branch.
    auto const entry = index_entry(root, path);
    if (!entry) return waits(entry.error());
    if (!entry->empty()) return RecoveryOutcome::Settled;
    auto const committed = read_revision(root, "HEAD:" + path);
    if (!committed) return waits(committed.error());
    if (*committed) return RecoveryOutcome::Settled;
    // Changed since it was written: the user's text now, and it stays.
    struct stat note {};
    if (::fstatat(folder->fd(), record->file_name.c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0)
        return note_failure(fmt::format("couldn't inspect {}: {}", path, os_error_text(errno)));
    if (static_cast<std::uint64_t>(note.st_size) != record->content_bytes) return RecoveryOutcome::Settled;
    auto text = folder->read_file(record->file_name);
    if (!text) return note_failure(text.error().text());
    if (sha256_text_hex(*text) != record->content_sha256) return RecoveryOutcome::Settled;
    if (auto removed = folder->remove_file(record->file_name); !removed) return note_failure(removed.error().text());
    spdlog::info("[handover] removed the uncommitted handover note {} of an interrupted save in {}", path,
                 path_text(root));
    return RecoveryOutcome::Settled;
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
