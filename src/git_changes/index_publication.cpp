/*
 * Puts a hunk patch into the Git index without letting git write the live file. The index bytes
 * are captured first, the patch is applied to a private copy of them, and the resulting bytes
 * replace the live index under `<index>.lock`, provided the live bytes still equal the capture.
 * The lock then travels inside the returned publication, so that checking the published tree, or
 * putting the previous index back after a failure, happens while it is still held. Tree ids are
 * computed in-process where the object store allows it and by git on a private copy otherwise. In
 * the snapshot an absent index is a state of its own, distinct from an empty file, and restoring
 * it means deleting the file.
 */
#include "git_changes/index_publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/temp_folder.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/tree_writer.h"
#include "git_changes/git_answers.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

constexpr git::LockKind const& kIndexLock = git::kIndexLockKind;

}  // namespace

// A destructor has no way to return an error, so a failed release is only logged. A lock file that
// is already missing is passed over silently, because the path is free either way. An empty error
// text gets the wording for a lock file whose record is no longer this action's.
IndexLockGuard::~IndexLockGuard() {
    auto released = lock_.release();
    if (!released && !released.error().missing)
        spdlog::warn("[git-changes] couldn't remove index lock {}: {}", path_text(lock_.path()),
                     released.error().text.empty() ? std::string("it no longer holds this action's record")
                                                   : released.error().text);
}

// Takes no lock: the bytes may be outdated as soon as they are read, which is why
// publish_expected_index_with compares them with the live index again under the lock.
OpResult<IndexSnapshot> IndexSnapshot::capture(Path const& repo) {
    auto index = locate_index(repo);
    if (!index) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.", index.error()));
    auto bytes = read_index_contents(*index);
    if (!bytes) {
        // read_index_contents names the index; the snapshot names itself.
        std::string cause = bytes.error();
        constexpr std::string_view kPrefix = "Couldn't read the Git index: ";
        // With the prefix removed, "Couldn't read the Git index: Permission denied" ends up as
        // "Couldn't snapshot the Git index: Permission denied" instead of naming the failure
        // twice.
        if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.",
                                         fmt::format("Couldn't snapshot the Git index: {}", cause)));
    }
    return IndexSnapshot{std::move(*index), std::move(*bytes)};
}

// Takes no lock and does not look at what it overwrites; the caller must hold the index lock, as
// restore_index_while_head_is does.
TextResult<void> IndexSnapshot::restore() const {
    if (contents) {
        auto r = replace_index_atomically(index_path, *contents);
        if (!r) return std::unexpected(fmt::format("Couldn't restore the Git index: {}", r.error()));
        return {};
    }
    // ENOENT counts as success, since an absent index is exactly the state being restored.
    if (::unlink(index_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("Couldn't remove the temporary Git index: {}", os_error_text(errno)));
    return {};
}

namespace {

// The tree id of index bytes that belong to the index file at index_path,
// written in-process; nothing where git has to write it.
std::optional<std::string> tree_written_in_process(Path const& index_path, std::optional<std::string> const& bytes) {
    auto store = git::object_store_of_index(index_path);
    if (!store) return std::nullopt;
    return git::write_tree_of_index(*store, bytes);
}

}  // namespace

// Works from the captured bytes alone and leaves the live index file as it is; the outcome reaches
// it only through publish_expected_index_with. Both trees are returned, the one before the patch
// and the one after it.
TextResult<PreparedIndex> prepare_expected_hunk_index(Path const& repo, IndexSnapshot const& snapshot,
                                                      std::string_view patch, bool reverse) {
    auto dir = snapshot.index_path.parent_path();
    // A bare file name such as "index" has an empty parent path, which leaves no directory to put
    // the private copy in.
    if (dir.empty()) return std::unexpected(std::string("The Git index path has no parent directory."));
    // Private indexes and patches that a killed hunk action left go first.
    sweep_stranded_git_temporaries(dir);
    auto private_index = create_exclusive_file(dir, "ravelthorn-hunk-index-", "", snapshot.contents.value_or(""));
    if (!private_index) {
        auto what = snapshot.contents ? "Couldn't seed the temporary Git index: {}" : "Couldn't create a temporary Git index: {}";
        return std::unexpected(fmt::format(fmt::runtime(what), private_index.error()));
    }
    // Removes the private index on every return below, including the early ones inside TRY.
    // Declared ahead of the future and the patch folder, it is destroyed after them.
    struct RemoveAfter {
        Path path;
        ~RemoveAfter() { remove_quietly(path); }
    } remove_index{*private_index};
    // The file created above is zero bytes long here, which git rejects as a truncated index, so
    // it is deleted and only its name is kept for GIT_INDEX_FILE.
    if (!snapshot.contents) {
        // git starts from an empty index when the file does not exist.
        if (::unlink(private_index->c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("Couldn't initialize an empty Git index: {}", os_error_text(errno)));
    }
    PreparedIndex prepared;
    // Where the repository allows it, the captured tree is written in-process
    // while git applies the patch; git writes it from the private index (or,
    // when the writer declines after all, from a fresh copy of the snapshot).
    std::future<std::optional<std::string>> captured;
    // The fallback branch has to finish before git applies the patch, because afterwards the
    // private index would yield the patched tree. The async branch reads only the snapshot and can
    // overlap with git. A future from std::async waits in its destructor, so an early return below
    // still lets the task end before its captured references go away.
    if (git::object_store_of_index(snapshot.index_path))
        captured = std::async(std::launch::async,
                              [&] { return tree_written_in_process(snapshot.index_path, snapshot.contents); });
    else
        prepared.captured_tree = TRY(tree_of_private_index(repo, *private_index));
    // Needed when the in-process writer gives up after the patch was applied: the private index
    // has changed by then, so the tree before the patch must come from a second copy of the
    // snapshot.
    auto captured_by_git = [&]() -> TextResult<std::string> {
        auto copy = create_exclusive_file(dir, "ravelthorn-hunk-index-", "", snapshot.contents.value_or(""));
        if (!copy) return std::unexpected(fmt::format("Couldn't seed the temporary Git index: {}", copy.error()));
        // An absent index is again represented by a name without a file, as for the private index
        // above.
        if (!snapshot.contents) remove_quietly(*copy);
        auto tree = tree_of_private_index(repo, *copy);
        remove_quietly(*copy);
        return tree;
    };

    // git reads the patch by its path: it is made in a private folder of its
    // own, where no other user can put theirs in its place, written through
    // the folder as it was made, and handed on by its absolute path, which
    // names it wherever git runs.
    std::string const patch_name = temporary_name_for("ravelthorn-hunk.patch");
    auto patch_folder = make_private_scratch_folder("ravelthorn-hunk.patch", [&](TemporaryFolder const& folder) {
        return folder.dir()->write_new_file(patch_name, patch, 0600);
    });
    if (!patch_folder)
        return std::unexpected(fmt::format("Couldn't create a temporary hunk patch: {}", patch_folder.error().text()));
    Path const patch_file = patch_folder->path() / patch_name;
    // `--cached` limits the patch to the index and leaves the working files alone. `--recount`
    // makes git work out the line counts itself, so hunk headers that do not match their bodies
    // are tolerated.
    std::vector<std::string> args{"apply", "--cached"};
    if (reverse) args.push_back("--reverse");
    args.insert(args.end(), {"--recount", "--whitespace=nowarn", "--", patch_file.string()});
    // GIT_INDEX_FILE is what keeps this away from the live index; without it, `apply --cached`
    // would write the repository's own.
    git::PreparedCommand cmd{"git", args, repo, {{"GIT_INDEX_FILE", private_index->string()}}};
    auto applied = git::command_output_with_timeout(cmd, git::kGitDeadline, args);
    // Valid only if the async branch was taken. The tree is collected before the result of the
    // apply is examined, so a failure of the git fallback here is reported ahead of a refused
    // patch.
    if (captured.valid()) {
        if (auto tree = captured.get())
            prepared.captured_tree = std::move(*tree);
        else
            prepared.captured_tree = TRY(captured_by_git());
    }
    // git's refusal of the patch is in its words; a run that never exited
    // (it did not start, was killed, ran past its deadline) says why.
    if (!applied || !applied->code)
        return std::unexpected(git::git_reply(std::move(applied), args).error().message());
    // Git's stderr is the answer the caller sees; the fixed text stands in when git failed without
    // printing anything but whitespace.
    if (!applied->success()) {
        std::string err(trim(utf8_lossy(applied->stderr_bytes)));
        if (err.empty()) err = "git apply --cached failed";
        return std::unexpected(std::move(err));
    }
    auto bytes = read_index_contents(*private_index);
    // Two failures meet here: the read itself failed, or it succeeded and found no file, in which
    // case the cause is the system's text for ENOENT.
    if (!bytes || !*bytes) {
        std::string cause = bytes ? os_error_text(ENOENT) : bytes.error();
        return std::unexpected(fmt::format("Couldn't read the prepared Git index: {}", cause));
    }
    // The object store is located from the live index path, while the bytes come from the private
    // copy. This must precede the move of those bytes into prepared.contents.
    if (auto tree = tree_written_in_process(snapshot.index_path, *bytes))
        prepared.prepared_tree = std::move(*tree);
    else
        prepared.prepared_tree = TRY(tree_of_private_index(repo, *private_index));
    prepared.contents = std::move(**bytes);
    return prepared;
}

namespace {

// Separates "someone has the lock" from "the lock could not be made". Create with EEXIST means a
// lock file was already there and counts as held; Create with another code, such as EACCES, is a
// plain failure.
bool held_by_another(git::LockFailure const& f) {
    using Reason = git::LockFailure::Reason;
    return f.reason == Reason::Foreign || f.reason == Reason::Live || f.reason == Reason::Unverifiable ||
           f.reason == Reason::Stale || (f.reason == Reason::Create && f.code == EEXIST);
}

std::string lock_failure_cause(git::LockFailure const& f) {
    return f.reason == git::LockFailure::Reason::Create && f.code != 0 ? os_error_text(f.code) : f.text;
}

// `+=` appends to the file name, giving ".git/index.lock"; `/=` would give ".git/index/.lock".
Path index_lock_path(Path const& index_path) {
    Path lock_path = index_path;
    lock_path += ".lock";
    return lock_path;
}

}  // namespace

TextResult<IndexLockGuard> lock_index(std::filesystem::path const& index_path) {
    auto const lock_path = index_lock_path(index_path);
    auto taken = git::OwnedLock::acquire(lock_path, kIndexLock);
    if (taken) return IndexLockGuard(std::move(*taken));
    if (held_by_another(taken.error())) {
        // Where its owner cannot be judged, why, and what the user may do.
        bool const unsettled =
            taken.error().reason == git::LockFailure::Reason::Unverifiable && !taken.error().text.empty();
        return std::unexpected(fmt::format("Git index lock already exists at {}{}", path_text(lock_path),
                                           unsettled ? ": " + taken.error().text : std::string()));
    }
    return std::unexpected(fmt::format("Couldn't create {}: {}", path_text(lock_path), lock_failure_cause(taken.error())));
}

// The bytes need not be in the live index file: index_path serves to find the object store and,
// for the fallback, the directory of the private copy.
TextResult<std::string> tree_of_index_bytes(Path const& repo, std::filesystem::path const& index_path,
                                            std::string const& bytes) {
    if (auto tree = tree_written_in_process(index_path, bytes)) return std::move(*tree);
    auto dir = index_path.parent_path();
    if (dir.empty()) return std::unexpected(std::string("The Git index path has no parent directory."));
    auto copy = create_exclusive_file(dir, "ravelthorn-hunk-verification-", "", bytes);
    if (!copy) return std::unexpected(fmt::format("Couldn't write the verification Git index: {}", copy.error()));
    auto tree = tree_of_private_index(repo, *copy);
    remove_quietly(*copy);
    return tree;
}

TextResult<void> restore_index_while_head_is(Path const& repo, IndexSnapshot const& snapshot,
                                             std::optional<std::string> const& symbolic_ref,
                                             std::optional<std::string> const& commit) {
    // Under the lock no git command of the user's switches the checkout or
    // writes its index, so the HEAD read here is the one the index belongs to.
    auto lock = TRY(lock_index(snapshot.index_path));
    auto named = read_head_ref(repo);
    auto at = read_head(repo);
    for (auto const* read : {&named, &at})
        if (!*read)
            return std::unexpected(read->error().message() + "; the staged-file selection was left as it is");
    auto const& ref = *named;
    auto const& head = *at;
    // Both parts must match. If the snapshot was taken on refs/heads/main and HEAD now names
    // refs/heads/topic at the same commit, the index is still left alone. An absent value matches
    // only another absent one.
    if (ref != symbolic_ref || head != commit)
        return std::unexpected(fmt::format(
            "HEAD no longer names {} at {} (found {} at {}); the staged-file selection was left as it is",
            optional_debug_form(symbolic_ref), optional_debug_form(commit), optional_debug_form(ref),
            optional_debug_form(head)));
    // The lock is a local of this function, so it is released after the restore has finished.
    return snapshot.restore();
}

OpResult<IndexPublication> publish_expected_index_with(IndexSnapshot const& snapshot, PreparedIndex const& prepared) {
    Path const lock_path = index_lock_path(snapshot.index_path);
    // The lock carries this process's record, so a crash while it is held
    // leaves a lock the next start (or the next hunk action) recovers; a lock
    // of any other content is git's own and is left to it.
    auto taken = git::OwnedLock::acquire(lock_path, kIndexLock);
    if (!taken) {
        if (held_by_another(taken.error()))
            return std::unexpected(git_error(
                GitErrorKind::StalePreview,
                "Git is already updating the staged-file selection. Wait for it to finish, then refresh Git.",
                fmt::format("Git index lock already exists at {}", path_text(lock_path))));
        return std::unexpected(git_error(GitErrorKind::Unknown,
                                         "Ravelthorn couldn't lock the staged-file selection safely.",
                                         fmt::format("Couldn't create {}: {}", path_text(lock_path),
                                                     lock_failure_cause(taken.error()))));
    }
    // From here each failing return releases the lock through the guard; on success the guard
    // moves into the publication.
    IndexLockGuard guard(std::move(*taken));
    auto live = read_index_contents(snapshot.index_path);
    if (!live)
        return std::unexpected(git_error(GitErrorKind::Unknown,
                                         "Ravelthorn couldn't verify the staged-file selection before updating it.",
                                         live.error()));
    // The comparison is on raw bytes, so a mere refresh of the index's stat data also counts as a
    // change. An index that was absent at capture must still be absent; an empty file does not
    // match it.
    if (*live != snapshot.contents)
        return std::unexpected(git_error(
            GitErrorKind::StalePreview,
            "The staged-file selection changed while this hunk was being prepared. Refresh Git and try again.",
            "captured Git index bytes no longer match the live index"));
    if (auto r = replace_index_atomically(snapshot.index_path, prepared.contents); !r)
        return std::unexpected(
            git_error(GitErrorKind::Unknown, "Ravelthorn couldn't publish the prepared staged-file selection.", r.error()));
    // The captured bytes go along as `previous` so that hunk_error_after_index_publication can put
    // them back.
    return IndexPublication{snapshot.index_path, snapshot.contents, prepared.contents, prepared.prepared_tree,
                            std::move(guard)};
}

// Reads the index on both sides of the tree computation, so that the returned id belongs to bytes
// that were live before and after it. The id is not compared with expected_tree here; that is left
// to the caller.
TextResult<std::string> IndexPublication::verified_tree_sha(Path const& repo) const {
    auto live = TRY(read_index_contents(index_path));
    if (!live || *live != published)
        return std::unexpected(std::string("The live Git index no longer matches the index produced by this hunk action."));
    auto tree = TRY(tree_of_index_bytes(repo, index_path, *live));
    auto again = TRY(read_index_contents(index_path));
    if (again != live) return std::unexpected(std::string("The live Git index changed during hunk verification."));
    return tree;
}

// Rolls back only if the live index still holds the published bytes. The caller's kind and message
// are returned if that succeeds; a failed read or restore becomes Unknown, and a changed or
// missing index is kept and becomes StalePreview. It takes no lock, as the publication already
// holds it.
git::GitOpError hunk_error_after_index_publication(IndexPublication const& publication, GitErrorKind kind,
                                                   std::string message, std::string detail) {
    auto restore_failed = [&](std::string const& reason) {
        return git_error(GitErrorKind::Unknown,
                         "The hunk action failed, and Git couldn't safely restore the previous staged-file selection. "
                         "Review staged changes before continuing.",
                         detail + "\n" + reason);
    };
    auto live = read_index_contents(publication.index_path);
    if (!live) return restore_failed(live.error());
    if (*live && **live == publication.published) {
        if (publication.previous) {
            if (auto r = replace_index_atomically(publication.index_path, *publication.previous); !r)
                return restore_failed(r.error());
        } else if (::unlink(publication.index_path.c_str()) != 0 && errno != ENOENT) {
            return restore_failed(
                fmt::format("Couldn't remove the Ravelthorn-produced Git index: {}", os_error_text(errno)));
        }
        // `detail` is moved only at this point, after the last possible call of restore_failed,
        // which reads it by reference.
        return git_error(kind, std::move(message), std::move(detail));
    }
    return git_error(GitErrorKind::StalePreview,
                     "The repository changed while the hunk was being verified. Ravelthorn preserved the newer "
                     "staged-file selection; refresh Git before continuing.",
                     detail + "\nThe live Git index no longer matched the index produced by this hunk action.");
}

}  // namespace ravel::git_changes
