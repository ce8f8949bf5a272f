/*
 * Works on a checkout's index while git's index.lock is held, by running git on a private copy
 * beside it. The functions that take the lock first derive the index's folder and name from it;
 * most then read the index as a seed and make the copy from that seed. The three tree reads share
 * read_on_locked_index, which puts the copy in the index's place only after git succeeded and the
 * caller's proof found nothing moved. The other git runs only read from their copy. The sweeps
 * need no lock and go by who made each leftover.
 */
#include "git/checkout_index_lock.h"

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/index_copy.h"

namespace ravel::git {

namespace fs = std::filesystem;
using index_copy::IndexSeed;
using index_copy::IndexCopy;

namespace {

// Gives each kind of held lock the same message, so a caller can tell "busy" from other failures
// by it; what was found goes into the raw text.
GitOpError index_busy(std::string raw) {
    return GitOpError::make(GitErrorKind::Unknown, std::string(kCheckoutBusyMessage), std::move(raw));
}

// Sorts a failed acquire in two: a lock that stands in the way becomes the busy error, and
// everything that breaks out of the switch becomes the general one. A journal failure that carries
// its own error is passed on as it is.
GitOpError index_lock_error(fs::path const& path, LockFailure const& f) {
    using Reason = LockFailure::Reason;
    switch (f.reason) {
        case Reason::Foreign: return index_busy(fmt::format("{}: {}", path_text(path), f.text));
        case Reason::Live:
        case Reason::Unverifiable:
            return index_busy(fmt::format("index lock {} is held by process {}{}", path_text(path),
                                          f.existing ? f.existing->pid : 0, f.text.empty() ? "" : ": " + f.text));
        case Reason::Stale:
            return index_busy(fmt::format("index lock {} of a process that is gone could not be removed: {}",
                                          path_text(path), f.removal ? f.removal->text : std::string()));
        case Reason::Create:
            // EEXIST means a lock file was already there when ours was to be created, so it counts
            // as busy, as does a code of 0. Another code, EACCES for instance, falls through to
            // the general error.
            if (f.code == 0 || f.code == EEXIST) return index_busy(f.text);
            break;
        case Reason::Journal:
            if (f.journal) return *f.journal;
            break;
        case Reason::Identity:
        case Reason::Record:
        case Reason::Registry: break;
    }
    return GitOpError::make(GitErrorKind::Unknown, "Couldn't lock the checkout's index. Nothing was changed.", f.text);
}

// Runs git's read on a private copy of the locked index (the stat data
// refreshed first where asked) and places the copy as the index once `moved`
// finds nothing. A read git ended with an error is Refused where the read
// can refuse, else Failed.
std::expected<void, TreeReadError> read_on_locked_index(CheckoutIndexLock const& lock,
                                                        std::vector<std::string> const& read, bool refresh_first,
                                                        bool refusable, CheckoutMovedProof const& moved) {
    auto failed = [](TreeReadError::Stop stop, std::string detail) {
        return std::unexpected(TreeReadError{stop, std::move(detail)});
    };
    auto place = index_copy::index_place(lock);
    if (!place) return failed(TreeReadError::Stop::Failed, place.error());
    // The seed is used twice: the copy is made from it, and place() gets it at the end as what the
    // index is still expected to hold.
    auto const seed = index_copy::index_seed(place->dir, place->name);
    if (!seed) return failed(TreeReadError::Stop::Failed, seed.error());
    auto copy = IndexCopy::seed(place->dir, *seed);
    if (!copy) return failed(TreeReadError::Stop::Failed, copy.error());
    // The result is dropped on purpose: a failed refresh only leaves old stat data behind, and the
    // read that follows decides for itself whether it can go on.
    if (refresh_first) (void)index_copy::run_full_on(lock.top(), copy->path(), {"update-index", "-q", "--refresh"});
    auto const ran = index_copy::run_full_on(lock.top(), copy->path(), read);
    // Only a git that exited by itself can have refused. With refusable set, an error exit gives
    // Refused while a run ended by a signal gives Failed; without it both give Failed.
    if (!ran.success)
        return failed(refusable && ran.exited_normally ? TreeReadError::Stop::Refused : TreeReadError::Stop::Failed,
                      ran.failure());
    // Asked after git's run, so that as little time as possible lies between the proof and the
    // placing. An empty function counts as nothing moved. For a read with -u the working files are
    // already written here, so stopping protects the index alone.
    if (auto what = moved ? moved() : std::nullopt) return failed(TreeReadError::Stop::Moved, *what);
    if (auto placed = copy->place(place->name, *seed); !placed)
        return failed(TreeReadError::Stop::Failed, placed.error());
    return {};
}

}  // namespace

// Both paths come from git, because in a linked worktree the index does not lie in a .git folder
// under the top. They are settled before the lock is taken, so a failed lookup leaves nothing to
// release.
std::expected<CheckoutIndexLock, GitOpError> CheckoutIndexLock::acquire(fs::path const& checkout) {
    auto const top = run_git_full(checkout, {"rev-parse", "--show-toplevel"});
    auto const located = run_git_full(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    // The run that failed, and why, even where git said nothing (a run
    // ended by a signal).
    auto const why = [](std::string_view run, GitRun const& r) {
        // A run that succeeded but printed nothing has no failure to quote, so it is described in
        // words instead.
        return r.success ? fmt::format("git {} named no path", run) : fmt::format("git {}: {}", run, r.failure());
    };
    if (!top.success || top.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't locate the checkout's index.",
                        why("rev-parse --show-toplevel", top));
    if (!located.success || located.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, "Couldn't locate the checkout's index.",
                        why("rev-parse --git-path index", located));
    fs::path const index = located.stdout_text;
    fs::path lock_path = index;
    // Appends to the file name itself: /r/.git/index becomes /r/.git/index.lock, where /= would
    // name an entry below it.
    lock_path += ".lock";
    auto lock = OwnedLock::acquire(lock_path, kIndexLockKind);
    if (!lock) return std::unexpected(index_lock_error(lock_path, lock.error()));
    return CheckoutIndexLock(top.stdout_text, index, std::move(*lock));
}

std::expected<void, std::string> CheckoutIndexLock::release() {
    auto released = lock_.release();
    if (released) return {};
    auto const& f = released.error();
    if (f.reason == LockRemovalFailure::Reason::Changed)
        return std::unexpected(fmt::format("{} changed owner and was kept", path_text(lock_.path())));
    return std::unexpected(f.text.empty() ? fmt::format("couldn't release {}", path_text(lock_.path())) : f.text);
}

std::expected<void, TreeReadError> read_two_trees(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to, CheckoutMovedProof const& moved) {
    // The stat data refreshed first, so a file only touched is not taken for
    // a changed one; git refuses to replace one that changed.
    return read_on_locked_index(lock, {"read-tree", "-m", "-u", from, to}, true, true, moved);
}

// A missing index is a result without bytes, not an error. The result can later serve
// put_index_back as either saved or expected.
std::expected<LockedIndex, std::string> read_locked_index(CheckoutIndexLock const& lock) {
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    return index_copy::index_seed(place->dir, place->name);
}

// The copy is never placed, so the index stays untouched; only the tree's objects are written to
// the repository. git's write-tree fails on unmerged entries, which comes back as the error.
std::expected<std::string, std::string> locked_index_tree(CheckoutIndexLock const& lock) {
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto const seed = index_copy::index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());
    auto copy = IndexCopy::seed(place->dir, *seed);
    if (!copy) return std::unexpected(copy.error());
    auto const tree = index_copy::run_full_on(lock.top(), copy->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git could not write the index's tree: {}", tree.stderr_text));
    return tree.stdout_text;
}

std::expected<std::vector<std::string>, std::string> locked_intent_to_add_paths(CheckoutIndexLock const& lock) {
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto const seed = index_copy::index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());
    // Without an index file there are no entries, so the answer is an empty list and no copy is
    // made.
    if (!seed->bytes) return std::vector<std::string>();
    auto copy = IndexCopy::seed(place->dir, *seed);
    if (!copy) return std::unexpected(copy.error());
    return index_copy::intent_to_add_paths(lock.top(), copy->path());
}

// Runs the listing on the checkout's own index, with no copy. As no lock is held, another git may
// change the index right after.
GitRead<std::vector<std::string>> read_intent_to_add_paths(fs::path const& checkout) {
    auto out = read_git_output(checkout, index_copy::intent_to_add_listing());
    if (!out) return std::unexpected(std::move(out.error()));
    return index_copy::listed_paths(*out);
}

// Nothing counts as a refusal here, so any git error is Failed. The stat data needs no refresh
// since -i leaves the working files out of it.
std::expected<void, TreeReadError> read_one_tree(CheckoutIndexLock const& lock, std::string const& tree,
                                                 CheckoutMovedProof const& moved) {
    return read_on_locked_index(lock, {"read-tree", "-m", "-i", tree}, false, false, moved);
}

// Differs from read_one_tree in being refusable: an entry that matches neither tree makes git exit
// with an error, which is reported as Refused, and the copy is not placed.
std::expected<void, TreeReadError> read_index_across(CheckoutIndexLock const& lock, std::string const& from,
                                                     std::string const& to, CheckoutMovedProof const& moved) {
    return read_on_locked_index(lock, {"read-tree", "-m", "-i", from, to}, false, true, moved);
}

std::expected<void, std::string> put_index_back(CheckoutIndexLock const& lock, LockedIndex const& saved,
                                                LockedIndex const& expected) {
    // A copy can only be made of an index that existed, so a saved state without bytes is an
    // error, and the present index is not removed to match it.
    if (!saved.bytes) return std::unexpected(std::string("there was no index to put back"));
    auto place = index_copy::index_place(lock);
    if (!place) return std::unexpected(place.error());
    // The copy is made from saved but placed against expected, so an index changed since expected
    // was read is not overwritten.
    auto copy = IndexCopy::seed(place->dir, saved);
    if (!copy) return std::unexpected(copy.error());
    return copy->place(place->name, expected);
}

void sweep_stranded_private_indexes(fs::path const& index_path) {
    auto dir = DirHandle::open(index_path.parent_path());
    if (!dir) return;
    auto names = dir->names();
    if (!names) return;
    MakerJudge judge;
    for (auto const& name : *names) {
        std::string_view temporary = name;
        // A git run on a private index puts its own lock beside it, named after it. Such a lock is
        // judged by the name without the suffix, but removed below under its full name.
        if (temporary.ends_with(".lock")) temporary.remove_suffix(5);
        if (temporary_subject(temporary) != index_copy::kIndexSubject) continue;
        auto const maker = temporary_maker(temporary);
        // A file is kept where its name tells no maker or the maker is not known to be gone, since
        // a running write may still need it.
        if (!maker || !judge.gone(*maker)) continue;
        // ENOENT is no failure: the file went away after the folder was listed, which is what the
        // sweep wants.
        if (auto removed = dir->remove_file(name); !removed && !removed.error().is(ENOENT))
            spdlog::warn("[git] couldn't remove {}: {}", path_text(dir->path() / name), removed.error().text());
    }
    judge.tell(dir->path());
}

void sweep_stranded_private_indexes_of(fs::path const& checkout) {
    auto const located = read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    // With no index path there is no folder to sweep, so this only warns and the leftovers stay
    // for a later sweep.
    if (!located || located->empty()) {
        spdlog::warn("[git] the private indexes a killed write left in {} are left for later: {}", path_text(checkout),
                     located ? std::string("git named no index") : located.error().message());
        return;
    }
    sweep_stranded_private_indexes(fs::path(*located));
}

}  // namespace ravel::git
