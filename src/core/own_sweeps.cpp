/*
 * Tells an application's own entries in an open folder apart from strangers and removes only the
 * former. A listing pairs each own name with the stat taken then, and the removal of a single
 * entry takes a fresh stat and compares the two, so a name that changed hands in between is kept.
 * The tree removal instead judges and removes as it descends, gathering what it leaves in one list
 * shared by the whole recursion. Both look at names with fstatat relative to a folder's descriptor
 * and without following links, and ENOENT counts as already gone.
 */
#include "core/own_sweeps.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/result.h"

namespace ravel {

namespace {

// Why the entry st describes is none of the sweep's own; none when it is one.
std::optional<std::string> not_own(struct ::stat const& st, OwnKinds kinds,
                                   SecondNames second_names = SecondNames::Left) {
    // With OwnKinds::Files a folder falls through to the file checks, which refuse it as no
    // regular file.
    if (kinds == OwnKinds::FilesAndFolders && S_ISDIR(st.st_mode)) return not_an_own_folder(st);
    return second_names == SecondNames::Own ? not_an_own_file_to_read(st) : not_an_own_file(st);
}

// Removes the entry st describes at name of parent as remove_own_tree does;
// shown is its path below the folder remove_own_tree was given.
FsResult<void> remove_own_at(DirHandle const& parent, std::string const& name, std::string const& shown,
                             struct ::stat const& st, std::vector<LeftEntry>& left) {
    // SecondNames stays at its default here, so a file with another name too is left in the tree,
    // and its folders with it, unlike in remove_own_entry.
    if (auto why = not_own(st, OwnKinds::FilesAndFolders)) {
        left.push_back({shown, std::move(*why)});
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        if (auto removed = parent.remove_file(name); !removed && !removed.error().is(ENOENT))
            return std::unexpected(removed.error());
        return {};
    }
    auto inner = parent.folder(name);
    if (!inner) {
        if (inner.error().is(ENOENT)) return {};
        if (inner.error().kind != FsError::Kind::Link) return std::unexpected(inner.error());
        left.push_back({shown, "is a symbolic link"});  // swapped in since it was looked at
        return {};
    }
    // left also holds entries from folders visited earlier, so only growth past this size concerns
    // this folder. With 2 entries on arrival and one stranger found deeper down, the size is 3:
    // this folder stays, and so does each one above it, whose own count was 2 or less.
    std::size_t const kept = left.size();
    for (auto const& entry : TRY(inner->names())) {
        struct ::stat below {};
        if (::fstatat(inner->fd(), entry.c_str(), &below, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(FsError::system(errno, inner->path() / entry));
        }
        // An error ends the whole removal: what went before it stays removed, and the caller gets
        // the error in place of the list.
        TRY_VOID(remove_own_at(*inner, entry, shown + "/" + entry, below, left));
    }
    if (left.size() > kept) return {};  // it holds what is not the application's
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(FsError::system(errno, parent.path() / name));
    return {};
}

}  // namespace

FsResult<SweepListing> list_for_sweep(DirHandle const& dir, std::function<bool(std::string_view)> const& wanted,
                                      OwnKinds kinds, SecondNames second_names) {
    SweepListing listing;
    for (auto& name : TRY(dir.names())) {
        if (!wanted(name)) continue;
        struct ::stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            // A name that cannot be inspected is reported as left, so one bad entry does not fail
            // the listing of the others.
            listing.left.push_back({std::move(name), fmt::format("cannot be inspected ({})", os_error_text(errno))});
            continue;
        }
        if (auto why = not_own(st, kinds, second_names)) {
            listing.left.push_back({std::move(name), std::move(*why)});
            continue;
        }
        listing.own.push_back({std::move(name), st});
    }
    return listing;
}

FsResult<bool> remove_own_entry(DirHandle const& dir, OwnEntry const& entry) {
    struct ::stat now {};
    if (::fstatat(dir.fd(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(FsError::system(errno, dir.path() / entry.name));
    }
    // The kind comes from the listing's stat, so a folder is accepted only where a folder was
    // listed.
    bool const folder = S_ISDIR(entry.st.st_mode);
    // Removing a name of a file that has another name too leaves the file
    // the other name keeps as it was.
    if (now.st_dev != entry.st.st_dev || now.st_ino != entry.st.st_ino ||
        not_own(now, folder ? OwnKinds::FilesAndFolders : OwnKinds::Files, SecondNames::Own))
        return false;
    auto removed = folder ? dir.remove_tree(entry.name) : dir.remove_file(entry.name);
    if (!removed) {
        if (removed.error().is(ENOENT)) return false;
        return std::unexpected(removed.error());
    }
    return true;
}

FsResult<OwnFileRemoval> remove_own_file(DirHandle const& dir, std::string const& name) {
    struct ::stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OwnFileRemoval{};
        return std::unexpected(FsError::system(errno, dir.path() / name));
    }
    if (auto why = not_an_own_file_to_read(st)) return OwnFileRemoval{false, std::move(why)};
    // Neither removed nor a reason in left means the name was gone, or held something else by the
    // second look.
    return OwnFileRemoval{TRY(remove_own_entry(dir, OwnEntry{name, st})), std::nullopt};
}

FsResult<std::vector<LeftEntry>> remove_own_tree(DirHandle const& parent, std::string const& name) {
    std::vector<LeftEntry> left;
    struct ::stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return left;
        return std::unexpected(FsError::system(errno, parent.path() / name));
    }
    TRY_VOID(remove_own_at(parent, name, name, st, left));
    return left;
}

}  // namespace ravel
