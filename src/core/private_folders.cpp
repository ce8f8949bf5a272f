#include "core/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/temp_folder.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel {

namespace {

namespace stdfs = std::filesystem;

OwnEntryError private_folder_error(int err, stdfs::path path) { return {std::move(path), std::nullopt, os_error_text(err), err}; }

OwnEntryError private_folder_stranger(stdfs::path path, std::string why) { return {std::move(path), std::move(why), {}, 0}; }

// As many links as the system follows on one path.
constexpr int kMostLinks = 40;

// A folder the walk reached and judged: a descriptor that only locates it
// (O_PATH, so a folder the user may search but not list is passed as the
// system passes it), and its path as walked.
struct WalkedFolder {
    UniqueFd fd;
    stdfs::path path;
};

// The names of a path after its root, "." and empty ones left out.
void push_components(std::deque<std::string>& rest, stdfs::path const& path) {
    std::vector<std::string> names;
    for (auto const& part : path.relative_path())
        if (!part.empty() && part != ".") names.push_back(part.native());
    rest.insert(rest.begin(), names.begin(), names.end());
}

OwnResult<void> judge_walked(int fd, stdfs::path const& shown) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(private_folder_error(errno, shown));
    if (auto why = open_to_rearrangement(st)) return std::unexpected(private_folder_stranger(shown, std::move(*why)));
    return {};
}

// The target of the link name in the folder at.
std::expected<std::string, int> link_target(int at, std::string const& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t const n = ::readlinkat(at, name.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The folder at path reached from / as the system resolves it, one name at a
// time, and judged at every step (see open_judged_folder); its locating
// descriptor. A failure of the system names the path itself.
OwnResult<UniqueFd> walk_judged(stdfs::path const& path) {
    auto const system_error = [&](int err) { return std::unexpected(private_folder_error(err, path)); };
    if (!path.is_absolute()) return system_error(EINVAL);
    if (auto text = os_path(path); !text) return system_error(text.error().code);
    std::vector<WalkedFolder> walked;
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return system_error(errno);
    std::deque<std::string> rest;
    push_components(rest, path);
    if (auto judged = judge_walked(root.get(), rest.empty() ? path : stdfs::path("/")); !judged)
        return std::unexpected(std::move(judged.error()));
    walked.push_back({std::move(root), "/"});
    int links = 0;
    while (!rest.empty()) {
        std::string const name = std::move(rest.front());
        rest.pop_front();
        if (name == "..") {
            // The folder it was reached from: every folder of the walk was
            // reached from the one before it, never through a link.
            if (walked.size() > 1) walked.pop_back();
            continue;
        }
        WalkedFolder const& at = walked.back();
        stdfs::path const step = at.path / name;
        struct ::stat st {};
        if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
        if (S_ISLNK(st.st_mode)) {
            // The owner of a link may point it elsewhere at any moment; only
            // the user's own and the system's are followed, and where they
            // lead is judged as the rest of the way is.
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                return std::unexpected(private_folder_stranger(step, "is another user's symbolic link"));
            if (++links > kMostLinks) return system_error(ELOOP);
            auto target = link_target(at.fd.get(), name);
            if (!target) return system_error(target.error());
            if (target->empty()) return system_error(ENOENT);
            stdfs::path const to(*target);
            if (to.is_absolute()) walked.resize(1);
            push_components(rest, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
        UniqueFd fd(::openat(at.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return system_error(errno);
        // The last folder is named as the caller named it; a folder on the
        // way by the path the walk reached it by.
        if (auto judged = judge_walked(fd.get(), rest.empty() ? path : step); !judged)
            return std::unexpected(std::move(judged.error()));
        walked.push_back({std::move(fd), step});
    }
    return std::move(walked.back().fd);
}

// path made absolute against the working folder (which the application never
// changes).
OwnResult<stdfs::path> absolute_path(stdfs::path const& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    stdfs::path out = stdfs::absolute(path, ec);
    if (ec) return std::unexpected(private_folder_error(ec.value(), path));
    return out;
}

}  // namespace

OwnResult<DirHandle> open_judged_folder(stdfs::path const& path) {
    auto const absolute = absolute_path(path);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    auto located = walk_judged(*absolute);
    if (!located) return std::unexpected(std::move(located.error()));
    UniqueFd fd(::openat(located->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(private_folder_error(errno, *absolute));
    auto held = DirHandle::adopt(std::move(fd), *absolute);
    if (!held) return std::unexpected(private_folder_error(held.error().code, *absolute));
    return std::move(*held);
}

OwnResult<DirHandle> open_private_root(stdfs::path const& path) {
    if (auto made = create_private_directory(path); !made)
        return std::unexpected(OwnEntryError{path, std::nullopt, made.error().text(), 0});
    auto dir = DirHandle::open(path);
    if (!dir) return std::unexpected(OwnEntryError{path, std::nullopt, dir.error().text(), dir.error().code});
    return std::move(*dir);
}

OwnResult<DirHandle> open_private_root(stdfs::path const& path, Missing missing) {
    if (missing == Missing::Create) return open_private_root(path);
    auto dir = DirHandle::open(path);
    if (!dir) return std::unexpected(OwnEntryError{path, std::nullopt, dir.error().text(), dir.error().code});
    return std::move(*dir);
}

OwnResult<DirHandle> open_own_folder_in_home(stdfs::path const& home, std::string_view name) {
    auto root = open_private_root(home);
    if (!root) return std::unexpected(std::move(root.error()));
    auto folder = open_own_folder(*root, name, {.missing = Missing::Create, .stranger = Stranger::Leave, .keep_mode = true});
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::move(folder->dir);
}

std::optional<std::string> open_to_rearrangement(struct ::stat const& folder) {
    // The owner of a folder may rename what stands in it whatever its mode;
    // the system's own folders are as trusted as the system itself.
    if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return "is another user's folder";
    // In a folder others may write, only its sticky bit keeps them from
    // renaming the user's entries away and putting theirs in their place.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return "is open to other users' writes without the sticky bit";
    return std::nullopt;
}

OwnResult<void> judge_shared_folder(DirHandle const& folder) {
    struct ::stat held {};
    if (::fstat(folder.fd(), &held) != 0) return std::unexpected(private_folder_error(errno, folder.path()));
    if (auto why = open_to_rearrangement(held)) return std::unexpected(private_folder_stranger(folder.path(), std::move(*why)));
    // The path it is known by, judged along the whole way, must still lead
    // to it: that path is what is handed to other programs.
    auto const absolute = absolute_path(folder.path());
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    auto located = walk_judged(*absolute);
    if (!located) return std::unexpected(std::move(located.error()));
    struct ::stat named {};
    if (::fstat(located->get(), &named) != 0) return std::unexpected(private_folder_error(errno, folder.path()));
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return std::unexpected(private_folder_stranger(folder.path(), "no longer leads to the folder in use"));
    return {};
}

OwnResult<DirHandle> open_private_folder_in(DirHandle const& parent, std::string_view name, Missing missing) {
    if (auto judged = judge_shared_folder(parent); !judged) return std::unexpected(std::move(judged.error()));
    // The user's own folder, judged before it is opened and never through a
    // link; one that stands keeps its mode, which must let no one else write.
    auto folder = open_own_folder(parent, name, {.missing = missing, .stranger = Stranger::Leave, .keep_mode = true});
    if (!folder) return std::unexpected(std::move(folder.error()));
    struct ::stat opened {};
    if (::fstat(folder->dir.fd(), &opened) != 0) return std::unexpected(private_folder_error(errno, parent.path() / name));
    if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(private_folder_stranger(parent.path() / std::string(name), "is open to other users' writes"));
    return std::move(folder->dir);
}

std::string private_temp_folder_name() { return "ravelthorn-" + std::to_string(::geteuid()); }

stdfs::path private_temp_folder_path(stdfs::path const& temp_dir) { return temp_dir / private_temp_folder_name(); }

stdfs::path private_temp_folder_path() { return private_temp_folder_path(system_temp_folder()); }

OwnResult<DirHandle> open_private_temp_folder(stdfs::path const& temp_dir) {
    auto temp = DirHandle::open(temp_dir);
    if (!temp) return std::unexpected(OwnEntryError{temp_dir, std::nullopt, temp.error().text(), temp.error().code});
    return open_private_folder_in(*temp, private_temp_folder_name());
}

OwnResult<DirHandle> open_private_temp_folder() { return open_private_temp_folder(system_temp_folder()); }

}  // namespace ravel
