#include "core/private_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel {

namespace {

// A data folder holds a few thousand entries at most; a tree far beyond that
// is not the application's, and the walk stops there.
constexpr int kMaxTreeDepth = 32;
constexpr std::size_t kMaxTreeEntries = 200000;
constexpr std::size_t kMaxTreeProblems = 20;

mode_t without_group_and_other(mode_t mode) { return mode & 0700; }

// Why the tightening leaves what st describes as it is; none when it is an
// entry of the user's to tighten.
std::optional<std::string> not_to_tighten(struct stat const& st) {
    if (S_ISDIR(st.st_mode)) return not_an_own_folder(st);
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return not_an_own_file(st);
    return "is not a regular file or a folder";
}

// Sets the mode of what fd names; fd may be an O_PATH descriptor, whose
// mode is set through /proc (as the C library does for fchmodat without
// following a link). 0, or the errno.
int chmod_opened(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return errno;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode) == 0 ? 0 : errno;
}

// The folder at dir opened without following a link, with what it is; a
// link there, or something that is no folder of the user's, is left.
struct OpenedRoot {
    UniqueFd fd;
    std::optional<LeftAsItIs> left;
    int error = 0;
};

OpenedRoot open_root(std::filesystem::path const& dir) {
    OpenedRoot out;
    out.fd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!out.fd) {
        out.error = errno;
        if ((out.error == ELOOP || out.error == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            out.left = LeftAsItIs{dir, "is a symbolic link"};
            out.error = 0;
        }
        return out;
    }
    if (::fstat(out.fd.get(), &st) != 0) {
        out.error = errno;
        out.fd.reset();
    } else if (auto why = not_an_own_folder(st)) {
        out.left = LeftAsItIs{dir, std::move(*why)};
        out.fd.reset();
    }
    return out;
}

class TreeTightener {
public:
    explicit TreeTightener(PrivateTreeReport& report) : report_(report) {}

    // The entries of the open folder fd (at path), each in turn.
    void tighten_children(int fd, std::filesystem::path const& path, int depth) {
        if (depth > kMaxTreeDepth)
            return problem(path, "not looked into: deeper than " + std::to_string(kMaxTreeDepth) + " folders");
        int const listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return problem(path, os_error_text(errno));
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            ::close(listing);
            return problem(path, os_error_text(errno));
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!tighten_entry(fd, path / entry->d_name, entry->d_name, depth)) break;
        }
        ::closedir(dir);
    }

    // One entry of the folder fd, opened without following it and judged by
    // what the descriptor names, so that an entry swapped meanwhile for a
    // link or a second name of another file is never changed; false once
    // the walk has seen as many entries as it goes to.
    bool tighten_entry(int fd, std::filesystem::path const& path, char const* name, int depth) {
        if (++seen_ > kMaxTreeEntries) {
            if (seen_ == kMaxTreeEntries + 1)
                problem(path, "not looked at: the walk stops after " + std::to_string(kMaxTreeEntries) + " entries");
            return false;
        }
        UniqueFd entry(::openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            if (errno != ENOENT) problem(path, os_error_text(errno));
            return true;
        }
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) {
            problem(path, os_error_text(errno));
            return true;
        }
        if (auto why = not_to_tighten(st)) {
            leave(path, std::move(*why));
            return true;
        }
        if ((st.st_mode & 077) != 0) {
            if (int const err = chmod_opened(entry.get(), without_group_and_other(st.st_mode)); err != 0)
                problem(path, os_error_text(err));
            else
                ++report_.tightened;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!child) {
                problem(path, os_error_text(errno));
                return true;
            }
            tighten_children(child.get(), path, depth + 1);
        }
        return true;
    }

    // The open folder's own mode set to 0700, through its descriptor.
    void make_folder_private(int fd, std::filesystem::path const& path) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return problem(path, os_error_text(errno));
        if ((st.st_mode & 07777) == 0700) return;
        if (::fchmod(fd, 0700) != 0) return problem(path, os_error_text(errno));
        ++report_.tightened;
    }

    void problem(std::filesystem::path const& path, std::string const& reason) {
        if (report_.problems.size() < kMaxTreeProblems) report_.problems.push_back(path_text(path) + ": " + reason);
    }

    void leave(std::filesystem::path const& path, std::string why) {
        if (report_.left.size() < kMaxTreeProblems) report_.left.push_back({path, std::move(why)});
    }

private:
    PrivateTreeReport& report_;
    std::size_t seen_ = 0;
};

}  // namespace

Result<void> ensure_private_directory(std::filesystem::path const& dir) {
    TRY_VOID(create_private_directory(dir));
    OpenedRoot root = open_root(dir);
    if (root.left) return std::unexpected(AppError::io(path_text(dir) + " " + root.left->why));
    if (!root.fd) return std::unexpected(AppError::io_errno(root.error));
    if (::fchmod(root.fd.get(), 0700) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

PrivateTreeReport tighten_private_tree(std::filesystem::path const& dir, std::span<std::string_view const> only) {
    PrivateTreeReport report;
    TreeTightener walk(report);
    OpenedRoot root = open_root(dir);
    if (root.left) {
        walk.leave(root.left->path, std::move(root.left->why));
        return report;
    }
    if (!root.fd) {
        walk.problem(dir, os_error_text(root.error));
        return report;
    }
    walk.make_folder_private(root.fd.get(), dir);
    if (only.empty()) {
        walk.tighten_children(root.fd.get(), dir, 1);
        return report;
    }
    for (std::string_view name : only) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
        std::string const entry(name);
        if (!walk.tighten_entry(root.fd.get(), dir / entry, entry.c_str(), 1)) break;
    }
    return report;
}

}  // namespace ravel
