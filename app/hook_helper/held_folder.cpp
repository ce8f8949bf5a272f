/*
 * Opens a folder, checks whose it is through the open descriptor, and then reads, creates and
 * replaces files relative to that descriptor, so a later swap of the folder's path does not
 * redirect them. The checks look at the file's status without following a link. Replacing a file
 * chains the other steps: both names are checked, a leftover temporary is removed, a new one is
 * written and flushed, and a rename puts it in place. In the checking and writing methods a
 * returned string is the reason for failure and nothing means success, while the reading method
 * returns the content.
 */
#include "held_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "git/merge_notes_format.h"
#include "hook_io.h"

namespace ravel::hook {
namespace {

std::string cause(int error) { return std::strerror(error); }

}  // namespace

std::expected<HeldFolder, std::string> HeldFolder::open(std::string path, FolderUse use) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int const error = errno;
        struct stat link {};
        // Linux reports a link opened with O_DIRECTORY and O_NOFOLLOW as ENOTDIR, the same as a
        // plain file, so lstat tells them apart. The first errno was saved because lstat may
        // overwrite it.
        if (error == ELOOP || (error == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
            return std::unexpected(path + " is a symbolic link");
        return std::unexpected("couldn't open " + path + ": " + cause(error));
    }
    // From here held owns the descriptor, so the error returns below close it. path has been moved
    // from, which is why the messages use held.path_.
    HeldFolder held(fd, std::move(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("couldn't inspect " + held.path_ + ": " + cause(errno));
    // Opened as a folder, never through a link: what is left is whose it is.
    std::string_view const why = use == FolderUse::MadeHere   ? git::merge_notes_format::not_made_here(st, true)
                                 : st.st_uid != ::geteuid() ? std::string_view("is not the user's own")
                                                            : std::string_view();
    if (!why.empty()) return std::unexpected(held.path_ + " " + std::string(why));
    return held;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::path_of(std::string_view name) const {
    std::string out = path_;
    if (!out.ends_with('/')) out += '/';
    return out.append(name);
}

std::optional<std::string> HeldFolder::not_own_file(std::string const& name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "couldn't inspect " + path_of(name) + ": " + cause(errno);
    }
    if (auto const why = git::merge_notes_format::not_made_here(st, false); !why.empty())
        return path_of(name) + " " + std::string(why);
    return std::nullopt;
}

std::optional<std::string> HeldFolder::read_own_file(std::string const& name) const {
    int const fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checked on the opened descriptor and not by name, so the file judged is the one read.
    bool const own = ::fstat(fd, &st) == 0 && git::merge_notes_format::not_made_here(st, false).empty();
    std::optional<std::string> text;
    if (own) text = read_all(fd);
    ::close(fd);
    return text;
}

std::optional<std::string> HeldFolder::write_new_file(std::string const& name, std::string_view text) const {
    int const fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "couldn't create " + path_of(name) + ": " + cause(errno);
    int error = 0;
    // The creation mode passed through the umask; the file is the user's alone.
    if (::fchmod(fd, 0600) != 0) error = errno;
    // A short write goes on with the remainder and an interrupted one is retried. A write of zero
    // bytes sets no errno, so it becomes EIO, which also keeps the loop from spinning.
    for (std::string_view rest = text; !rest.empty() && error == 0;) {
        ssize_t const n = ::write(fd, rest.data(), rest.size());
        if (n > 0)
            rest.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO;
    }
    // Flushed before success is reported, so replace_file renames only a file whose content has
    // reached storage.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // An earlier error is kept over one from close. EINTR is not counted, and close is not
    // retried, since Linux has already released the descriptor.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlinkat(fd_, name.c_str(), 0);
        return "couldn't write " + path_of(name) + ": " + cause(error);
    }
    return std::nullopt;
}

std::optional<std::string> HeldFolder::replace_file(std::string const& name, std::string const& temp,
                                                    std::string_view text) const {
    // Comes before the temporary is touched, so a stranger at name leaves both files as they were.
    if (auto why = not_own_file(name)) return why;
    // A temporary a write cut short left is the application's own and goes;
    // anything else under its name stays where it stands.
    if (auto why = not_own_file(temp)) return why;
    // The leftover has to go because write_new_file creates with O_EXCL and would fail on it;
    // ENOENT is the usual case of no leftover.
    if (::unlinkat(fd_, temp.c_str(), 0) != 0 && errno != ENOENT)
        return "couldn't remove " + path_of(temp) + ": " + cause(errno);
    if (auto failed = write_new_file(temp, text)) return failed;
    // A rename within one folder swaps the file in one step, so a reader finds the old content or
    // the new, not a part of it.
    if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
        int const error = errno;
        ::unlinkat(fd_, temp.c_str(), 0);
        return "couldn't place " + path_of(name) + ": " + cause(error);
    }
    return std::nullopt;
}

}  // namespace ravel::hook
