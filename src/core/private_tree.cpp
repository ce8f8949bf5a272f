#include "core/private_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"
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

    // One entry of the folder fd, looked at without following it; false once
    // the walk has seen as many entries as it goes to.
    bool tighten_entry(int fd, std::filesystem::path const& path, char const* name, int depth) {
        if (++seen_ > kMaxTreeEntries) {
            if (seen_ == kMaxTreeEntries + 1)
                problem(path, "not looked at: the walk stops after " + std::to_string(kMaxTreeEntries) + " entries");
            return false;
        }
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) problem(path, os_error_text(errno));
            return true;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
        // Without following: an entry swapped for a link meanwhile is refused, not followed.
        if ((st.st_mode & 077) != 0) {
            if (::fchmodat(fd, name, without_group_and_other(st.st_mode), AT_SYMLINK_NOFOLLOW) != 0)
                problem(path, os_error_text(errno));
            else
                ++report_.tightened;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

private:
    PrivateTreeReport& report_;
    std::size_t seen_ = 0;
};

}  // namespace

Result<void> ensure_private_directory(std::filesystem::path const& dir) {
    TRY_VOID(create_private_directory(dir));
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

PrivateTreeReport tighten_private_tree(std::filesystem::path const& dir, std::span<std::string_view const> only) {
    PrivateTreeReport report;
    TreeTightener walk(report);
    UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        walk.problem(dir, os_error_text(errno));
        return report;
    }
    walk.make_folder_private(root.get(), dir);
    if (only.empty()) {
        walk.tighten_children(root.get(), dir, 1);
        return report;
    }
    for (std::string_view name : only) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
        std::string const entry(name);
        if (!walk.tighten_entry(root.get(), dir / entry, entry.c_str(), 1)) break;
    }
    return report;
}

}  // namespace ravel
