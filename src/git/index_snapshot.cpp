/*
 * Holds a checkout's index file in memory across a change that may have to be undone. The capture
 * step asks git where the index is and reads it whole; a snapshot with a path but no bytes records
 * that there was no index. Restoring compares the file with that record first and returns without
 * taking the lock when they agree. Otherwise it holds the ".lock" file beside the index while it
 * rewrites the saved bytes or removes an index that appeared since.
 */
#include "git/index_snapshot.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/owned_lock.h"

namespace ravel::git {

std::expected<IndexSnapshot, GitOpError> IndexSnapshot::capture(std::filesystem::path const& checkout) {
    auto located = read_git_text(checkout, {"rev-parse", "--git-path", "index"});
    if (!located)
        return op_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.", located.error().message());
    if (located->empty())
        return op_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.",
                        "git rev-parse --git-path index named no index file");
    IndexSnapshot s;
    s.path = std::move(*located);
    // git may answer relative to the folder it ran in: ".git/index" becomes checkout/.git/index,
    // where the bare path would resolve against this process's own working directory.
    if (s.path.is_relative()) s.path = checkout / s.path;
    std::error_code ec;
    if (!std::filesystem::exists(s.path, ec)) return s;
    auto bytes = read_file(s.path);
    if (!bytes)
        return op_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.",
                        fmt::format("Couldn't snapshot the Git index: {}", bytes.error().message()));
    s.bytes = std::move(*bytes);
    return s;
}

std::expected<void, std::string> IndexSnapshot::restore() const {
    // Only an index that changed is written back, under git's own index lock
    // as git writes it: while the user's git holds it, the index is theirs.
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link at this path still counts as
    // present.
    bool const present = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!bytes && !present) return {};
    // A failed read is no error here: it counts as a difference, and the saved bytes are written
    // back.
    if (bytes && present)
        if (auto now = read_file(path); now && *now == *bytes) return {};
    std::filesystem::path lock_path = path;
    lock_path += ".lock";
    auto lock = OwnedLock::acquire(lock_path, kIndexLockKind);
    if (!lock) {
        // EEXIST means the lock file is already there, which gets the message naming its path;
        // another failure to create it is reported with its own text.
        bool const created = lock.error().reason == LockFailure::Reason::Create && lock.error().code != EEXIST;
        return std::unexpected(created ? fmt::format("Couldn't restore the Git index: {}", lock.error().text)
                                       : fmt::format("Couldn't restore the Git index: Git index lock already exists "
                                                     "at {}",
                                                     path_text(lock_path)));
    }
    if (!bytes) {
        // Removing a path that is already gone sets no error, so that outcome counts as restored.
        std::filesystem::remove(path, ec);
        if (ec) return std::unexpected(fmt::format("Couldn't remove the temporary Git index: {}", ec.message()));
        return {};
    }
    if (auto written = atomic_write_file(path, *bytes); !written)
        return std::unexpected(fmt::format("Couldn't restore the Git index: {}", written.error().message()));
    return {};
}

}  // namespace ravel::git
