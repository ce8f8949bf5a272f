/*
 * Turns failures of the generic owned lock into the answers of a guarded transaction on a
 * checkout. Acquiring asks git where HEAD is, takes the lock file beside it through OwnedLock, and
 * words a refusal with acquire_error; releasing words its refusal with removal_error, which
 * acquire_error also uses for cleanups that failed. Each GitOpError keeps a message for the user
 * apart from the raw detail. git_moving_branch uses the same record check the other way round: a
 * HEAD.lock whose record can't be read as this application's counts as git at work.
 */
#include "git/head_lock.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"

namespace ravel::git {

namespace {

// The one kind handed to writing, reading and acquiring, so the three agree on what a record of
// this application looks like. A change here also changes which locks already on disk are
// recognised.
constexpr LockKind kHeadLock{"ravelthorn-guarded-git-transaction",
                                  "HEAD.lock does not contain valid Ravelthorn guarded-transaction ownership"};
// The user sees the fixed busy message; what was found goes into the raw detail only.
GitOpError busy(std::string raw) {
    return GitOpError::make(GitErrorKind::Unknown, std::string(kCheckoutBusyMessage), std::move(raw));
}

// The words of a failed exact removal.
GitOpError removal_error(std::filesystem::path const& path, LockRemovalFailure const& failure,
                         std::string const& expected_transaction) {
    // Serves three callers. Release and stale recovery pass the lock id they meant to remove; the
    // cleanup of an incomplete record passes an empty one, so the Changed text may then name no
    // expected transaction.
    switch (failure.reason) {
    case LockRemovalFailure::Reason::Unreadable: return busy(failure.text);
    case LockRemovalFailure::Reason::Changed:
        return GitOpError::make(
            GitErrorKind::Unknown, "The checkout lock changed ownership and was preserved.",
            fmt::format("expected transaction {}, found {}", expected_transaction, failure.found.lock_id));
    case LockRemovalFailure::Reason::Remove:
        return GitOpError::make(GitErrorKind::Unknown,
                                "The guarded Git transaction was verified, but its checkout lock could not be "
                                "released. No source cleanup was authorized.",
                                failure.text);
    case LockRemovalFailure::Reason::Sync:
        return GitOpError::make(GitErrorKind::Unknown,
                                "The guarded Git transaction was verified, but checkout-lock release could not be "
                                "durably confirmed. No source cleanup was authorized.",
                                failure.text);
    }
    // The switch has no default, so a compiler can warn when a new reason is left out. This return
    // covers a value outside the enumeration.
    return busy(fmt::format("couldn't release {}", path.string()));
}

// Relies on what OwnedLock::acquire fills in for each reason: Live, Unverifiable and Stale read
// f.existing, and Stale also f.removal, without testing them first. A new way to fail with one of
// these reasons has to set the same fields.
GitOpError acquire_error(std::filesystem::path const& path, LockFailure const& f) {
    switch (f.reason) {
    case LockFailure::Reason::Identity:
        return GitOpError::make(GitErrorKind::Unknown,
                                "Couldn't identify this app process before locking the checkout.", f.text);
    // A journal failure that carries its own GitOpError is passed on unchanged; the busy wording
    // is the fallback when it carries none.
    case LockFailure::Reason::Journal: return f.journal.value_or(busy(f.text));
    case LockFailure::Reason::Record:
        // Two things failed here: writing the owner record and taking the half-made lock away
        // again. Both texts are kept, since the second one tells why a HEAD.lock may still be
        // there.
        if (f.removal) {
            auto cleanup = removal_error(path, *f.removal, "");
            return GitOpError::make(
                GitErrorKind::Unknown,
                "Couldn't secure this checkout for the guarded Git transaction, and its "
                "incomplete lock could not be safely removed.",
                fmt::format("owner record: {}; cleanup: {} ({})", f.text, cleanup.message, cleanup.raw));
        }
        return GitOpError::make(GitErrorKind::Unknown,
                                "Couldn't secure this checkout for the guarded Git transaction. Its incomplete lock "
                                "was removed.",
                                f.text);
    case LockFailure::Reason::Create:
        // Only a name already taken means another git operation; any other
        // refusal is the file system's, and is named as such.
        if (f.code != 0 && f.code != EEXIST)
            return GitOpError::make(GitErrorKind::Unknown,
                                    fmt::format("This checkout's file system refused to create its HEAD.lock ({}). "
                                                "Nothing was changed.",
                                                os_error_text(f.code)),
                                    f.text);
        // Reached with EEXIST, or with code 0, where there is no system error to name.
        return busy(f.text);
    case LockFailure::Reason::Foreign: return busy(f.text);
    case LockFailure::Reason::Live:
        return busy(fmt::format("checkout lock {} is owned by live process {} transaction {}", path.string(),
                                f.existing->pid, f.existing->lock_id));
    // The lock stays because its owner could be neither confirmed as running nor ruled out. The
    // reason is added after a colon only if there is one.
    case LockFailure::Reason::Unverifiable:
        return GitOpError::make(GitErrorKind::Unknown,
                                "Another Git operation may still be changing this checkout. Its lock was preserved.",
                                fmt::format("couldn't verify owner process {} for {}{}", f.existing->pid, path.string(),
                                            f.text.empty() ? "" : ": " + f.text));
    // The removal's own message and raw text become the detail. If the lock changed hands during
    // recovery from transaction A to B, it reads "The checkout lock changed ownership and was
    // preserved. (expected transaction A, found B)".
    case LockFailure::Reason::Stale: {
        auto inner = removal_error(path, *f.removal, f.existing->lock_id);
        return GitOpError::make(GitErrorKind::Unknown,
                                "A crashed guarded Git transaction was found, but its stale checkout lock could not "
                                "be safely recovered.",
                                fmt::format("{} ({})", inner.message, inner.raw));
    }
    // For this reason f.text holds the transaction id, not an explanation.
    case LockFailure::Reason::Registry:
        return GitOpError::make(GitErrorKind::Unknown,
                                "Couldn't register checkout-lock ownership for the guarded Git transaction.",
                                fmt::format("checkout-lock transaction {} is already active", f.text));
    }
    return busy(f.text);
}

}  // namespace

std::string const& head_lock_instance_id() { return lock_instance_id(); }

std::string head_lock_owner_text(HeadLockOwner const& owner) {
    return lock_record_text(kHeadLock, owner);
}

// Whatever read_lock_record refuses comes back with the same busy message; only the raw reason
// tells the cases apart.
std::expected<HeadLockOwner, GitOpError> read_head_lock_owner(std::filesystem::path const& path) {
    auto read = read_lock_record(path, kHeadLock);
    if (!read) return std::unexpected(busy(std::move(read.error().reason)));
    return *read;
}

std::expected<HeadLock, GitOpError> HeadLock::acquire(std::filesystem::path const& checkout) {
    // git is asked instead of joining ".git/HEAD", because in a linked worktree .git is a file and
    // HEAD lives in another folder.
    auto located = git_path_of(checkout, "HEAD");
    if (!located || located->empty())
        return op_error(GitErrorKind::Unknown, "Couldn't locate the checkout identity lock.",
                        located ? std::string("git named no path for HEAD") : located.error().message());
    // Appended to the text, not joined as a path part: /r/.git/HEAD gives /r/.git/HEAD.lock, the
    // name git itself would need.
    std::filesystem::path const path = *located + ".lock";
    auto lock = OwnedLock::acquire(path, kHeadLock);
    if (!lock) return std::unexpected(acquire_error(path, lock.error()));
    return HeadLock(std::move(*lock));
}

std::expected<void, GitOpError> HeadLock::release() {
    auto released = lock_.release();
    // Path and owner are read from lock_ after its release has failed, so OwnedLock must still
    // hold them then.
    if (!released) return std::unexpected(removal_error(lock_.path(), released.error(), lock_.owner().lock_id));
    return {};
}

// Leaves the choice of folder to git: in a linked worktree HEAD belongs to that worktree, while
// refs/heads/ names lie in the folder shared by all worktrees.
GitRead<std::string> git_path_of(std::filesystem::path const& checkout, std::string const& name) {
    return read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-path", name});
}

GitRead<bool> git_moving_branch(std::filesystem::path const& checkout, std::string const& branch) {
    std::error_code ec;
    auto ref = git_path_of(checkout, "refs/heads/" + branch);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // For branch main this looks for refs/heads/main.lock; finding it settles the answer without a
    // look at HEAD. symlink_status judges the name itself, so a dangling link counts as there too.
    if (!ref->empty() && std::filesystem::exists(std::filesystem::symlink_status(*ref + ".lock", ec))) return true;
    auto head = git_path_of(checkout, "HEAD");
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->empty()) return false;
    std::filesystem::path const head_lock = *head + ".lock";
    // A HEAD.lock with a valid owner record gives false: it belongs to a guarded transaction, not
    // to a git command.
    return std::filesystem::exists(std::filesystem::symlink_status(head_lock, ec)) && !read_head_lock_owner(head_lock);
}

}  // namespace ravel::git
