#include "core/own_sweeps.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/own_files.h"

namespace ravel {

namespace {

// Why the entry st describes is none of the sweep's own; none when it is one.
std::optional<std::string> not_own(struct ::stat const& st, OwnKinds kinds) {
    if (kinds == OwnKinds::FilesAndFolders && S_ISDIR(st.st_mode)) return not_an_own_folder(st);
    return not_an_own_file(st);
}

}  // namespace

FsResult<SweepListing> list_for_sweep(DirHandle const& dir, std::function<bool(std::string_view)> const& wanted,
                                      OwnKinds kinds) {
    SweepListing listing;
    for (auto& name : TRY(dir.names())) {
        if (!wanted(name)) continue;
        struct ::stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            listing.left.push_back({std::move(name), fmt::format("cannot be inspected ({})", os_error_text(errno))});
            continue;
        }
        if (auto why = not_own(st, kinds)) {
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
    bool const folder = S_ISDIR(entry.st.st_mode);
    if (now.st_dev != entry.st.st_dev || now.st_ino != entry.st.st_ino ||
        not_own(now, folder ? OwnKinds::FilesAndFolders : OwnKinds::Files))
        return false;
    auto removed = folder ? dir.remove_tree(entry.name) : dir.remove_file(entry.name);
    if (!removed) {
        if (removed.error().is(ENOENT)) return false;
        return std::unexpected(removed.error());
    }
    return true;
}

}  // namespace ravel
