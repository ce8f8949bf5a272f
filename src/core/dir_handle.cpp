/*
 * Carries out file work relative to folders held open by descriptor, so that a path below an
 * opened folder is walked one checked name at a time. A handle starts from a path or an adopted
 * descriptor, sub-folders are opened from their parent's descriptor, and files are read, written,
 * copied or removed from there. Replacing and placing share one route: write a temporary beside
 * the target, then move it onto the name, removing the temporary when a step fails. The private
 * move helpers check no names themselves and rely on their callers for that. Failures come back as
 * FsError values carrying the path concerned.
 */
#include "core/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/result.h"
#include "core/temporary_files.h"
#include "core/text.h"

namespace ravel {

namespace stdfs = std::filesystem;

namespace {

// A std::string may hold a NUL byte, but a C call stops reading there: "a", NUL, "b" would reach
// the system as "a".
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Carries ELOOP as its code, yet FsError::is(ELOOP) is false for it, since is() accepts only
// Kind::System.
FsError link_at(stdfs::path path) { return {FsError::Kind::Link, ELOOP, std::move(path)}; }

// Tells a link from another non-folder after an open failed with ENOTDIR. A failed fstatat counts
// as no link and may overwrite errno, so callers save errno first.
bool is_link_at(int dir, char const* name) {
    struct ::stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Loops because write may take only part of the bytes: of 10 bytes with 4 taken, the next round
// offers the remaining 6. An interrupted call is repeated with the same rest.
FsResult<void> write_all_to(int fd, std::string_view bytes, stdfs::path const& path) {
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsError::system(errno, path));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Closes fd, reporting a failed close (a write the system could not finish).
FsResult<void> close_checked(UniqueFd& fd, stdfs::path const& path) {
    // release() comes first so that the descriptor is not closed a second time by its owner. EINTR
    // counts as closed: on Linux the descriptor is already gone, and a second close could hit one
    // newly opened under the same number.
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(FsError::system(errno, path));
    return {};
}

// The components of a folder's real path: links resolved where it exists, the
// missing tail as written; empty components left out.
std::vector<std::string> real_components(stdfs::path const& path) {
    std::error_code ec;
    stdfs::path real = stdfs::weakly_canonical(path, ec);
    // When links cannot be resolved, the absolute path is compared as written. Should that fail
    // too, the path is empty and so is the list, which one_holds_the_other takes as overlapping.
    if (ec) real = stdfs::absolute(path, ec);
    std::vector<std::string> out;
    // A trailing slash yields an empty last component; dropping it makes "/a/b/" equal to "/a/b".
    for (auto const& part : real.lexically_normal())
        if (!part.empty()) out.push_back(part.native());
    return out;
}

// The temporary a write of name goes through: the caller's, or a fresh one.
std::string temporary_or_fresh(std::string_view temp_name, std::string_view name) {
    return temp_name.empty() ? temporary_name_for(name) : std::string(temp_name);
}

}  // namespace

std::string FsError::text() const {
    // Only System words its code; Link and Nul carry one as well but are described by their path.
    switch (kind) {
    case Kind::System: return os_error_text(code);
    case Kind::Link: return fmt::format("{} is a symbolic link", path_text(path));
    case Kind::Nul: return fmt::format("the path {} holds a NUL byte", debug_quote(path.native()));
    }
    return os_error_text(code);
}

FsResult<char const*> os_path(stdfs::path const& path) {
    if (holds_nul(path.native())) return std::unexpected(FsError{FsError::Kind::Nul, EINVAL, path});
    // The pointer belongs to path and is valid only while that object lives unchanged.
    return path.c_str();
}

FsResult<DirHandle> DirHandle::open(stdfs::path const& path, FinalLink final_link) {
    return open_folder(path, Missing::Fail, final_link);
}

FsResult<DirHandle> DirHandle::open_creating(stdfs::path const& path, FinalLink final_link) {
    return open_folder(path, Missing::Create, final_link);
}

FsResult<DirHandle> DirHandle::open_folder(stdfs::path const& path, Missing missing, FinalLink final_link) {
    char const* text = TRY(os_path(path));
    bool const refuse_link = final_link == FinalLink::Refuse;
    struct ::stat st {};
    // A dangling link counts as present, so nothing is created for it and the open below reports
    // the missing target. Any lstat failure counts as absent; the creation or the open then
    // reports the cause.
    bool const present = ::lstat(text, &st) == 0;
    if (present && refuse_link && S_ISLNK(st.st_mode)) return std::unexpected(link_at(path));
    if (!present && missing == Missing::Create) {
        std::error_code ec;
        stdfs::create_directories(path, ec);
        if (ec) return std::unexpected(FsError::system(ec.value(), path));
    }
    // O_NOFOLLOW repeats the link check at the moment of opening, since the entry may have changed
    // after lstat. It covers the last component only; links earlier in the path are followed.
    int const flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(text, flags));
    if (!fd) {
        int const err = errno;
        // With O_DIRECTORY, Linux reports a refused link as ENOTDIR, the same as for an ordinary
        // file, so a second lstat tells the two apart. err was saved before because lstat may
        // change errno.
        if (refuse_link && (err == ELOOP || (err == ENOTDIR && ::lstat(text, &st) == 0 && S_ISLNK(st.st_mode))))
            return std::unexpected(link_at(path));
        return std::unexpected(FsError::system(err, path));
    }
    return DirHandle(std::move(fd), path);
}

FsResult<DirHandle> DirHandle::adopt(UniqueFd fd, stdfs::path path) {
    struct ::stat st {};
    // Only the descriptor is examined; whether path really names the same folder is up to the
    // caller, and it is used from then on for messages and for the paths of sub-folders.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsError::system(errno, std::move(path)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::system(ENOTDIR, std::move(path)));
    return DirHandle(std::move(fd), std::move(path));
}

// Keeps every operation inside this one folder. A "/" would let the system walk through links in
// the middle, as O_NOFOLLOW guards only the last component, and ".." would leave the folder. NUL
// is tested first so that it is reported as Kind::Nul: "a/b" gives EINVAL as a System error, while
// "..." is an ordinary name and passes.
FsResult<void> DirHandle::check_name(std::string_view name) const {
    if (holds_nul(name)) return std::unexpected(FsError{FsError::Kind::Nul, EINVAL, path_ / std::string(name)});
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(FsError::system(EINVAL, path_ / std::string(name)));
    return {};
}

FsResult<DirHandle> DirHandle::folder(std::string_view name, Missing missing) const {
    TRY_VOID(check_name(name));
    std::string const n(name);
    stdfs::path const path = path_ / n;
    // The first round may find the folder missing and create it; the second opens it. Opening
    // again, instead of relying on mkdirat, also applies the link check to whatever now stands
    // there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) return DirHandle(std::move(fd), path);
        int const err = errno;
        if (err == ELOOP || (err == ENOTDIR && is_link_at(fd_.get(), n.c_str()))) return std::unexpected(link_at(path));
        if (err != ENOENT || missing == Missing::Fail) return std::unexpected(FsError::system(err, path));
        // EEXIST is no failure: another process made the entry in between, and the next round
        // judges it.
        if (::mkdirat(fd_.get(), n.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(FsError::system(errno, path));
    }
    // Reached only when the name was missing at both opens, for instance because it was removed
    // right after its creation. The fixed number of rounds prevents endless retrying.
    return std::unexpected(FsError::system(ENOENT, path));
}

FsResult<DirHandle> DirHandle::open_below(stdfs::path const& root, stdfs::path const& path, Missing missing) {
    // Compares the text only, without touching the disk. Root "/a" and path "/a/b/c" give "b/c";
    // "/d" gives "../d" and is refused; a path equal to root gives "." and yields root itself. The
    // refusal comes before root is opened, so a path outside creates nothing.
    auto const relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::unexpected(FsError::system(EINVAL, path));
    auto top = TRY(open_folder(root, missing, FinalLink::Follow));
    return top.folder_at(relative, missing);
}

FsResult<DirHandle> DirHandle::folder_at(stdfs::path const& relative, Missing missing) const {
    if (relative.is_absolute()) return std::unexpected(FsError::system(EINVAL, relative));
    std::optional<DirHandle> current;
    // Walks down one component at a time, with current holding the deepest folder reached. ".." is
    // refused by the name check in folder(). Folders created before a later step fails are left
    // standing.
    for (auto const& part : relative) {
        std::string const& name = part.native();
        if (name.empty() || name == ".") continue;
        DirHandle const& at = current ? *current : *this;
        auto next = at.folder(name, missing);
        if (!next) return std::unexpected(std::move(next.error()));
        // The parent handle is replaced only after its child is open, because openat needs the
        // parent's descriptor.
        current.emplace(std::move(*next));
    }
    if (current) return std::move(*current);
    // Nothing to descend into, as with "." or an empty path: the caller gets a handle of its own
    // on this folder. The duplicate shares the directory position with this one, which is why
    // names() rewinds.
    UniqueFd again(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!again) return std::unexpected(FsError::system(errno, path_));
    return DirHandle(std::move(again), path_);
}

FsResult<std::optional<EntryKind>> DirHandle::entry_kind(std::string_view name) const {
    TRY_VOID(check_name(name));
    std::string const n(name);
    struct ::stat st {};
    // Looks at the entry itself, so a dangling link is reported as Link and not as nothing.
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<EntryKind>{};
        return std::unexpected(FsError::system(errno, path_ / n));
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

FsResult<std::vector<std::string>> DirHandle::names() const {
    // closedir also closes the descriptor it was given, so the listing works on a duplicate and
    // fd_ stays open. Both share one position; two listings of the same folder handle must
    // therefore not run at the same time.
    int const copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(FsError::system(errno, path_));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        // fdopendir takes over the descriptor only on success, so here the copy must still be
        // closed, after saving errno.
        int const err = errno;
        ::close(copy);
        return std::unexpected(FsError::system(err, path_));
    }
    ::rewinddir(dir);  // the copy shares its position with every earlier listing
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    int const err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(FsError::system(err, path_));
    return out;
}

FsResult<UniqueFd> DirHandle::open_file(std::string_view name, int flags, mode_t mode) const {
    TRY_VOID(check_name(name));
    std::string const n(name);
    // The mode matters only when flags hold O_CREAT, and the umask reduces it. An interrupted open
    // is repeated.
    int raw;
    do {
        raw = ::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ELOOP) return std::unexpected(link_at(path_ / n));
        return std::unexpected(FsError::system(errno, path_ / n));
    }
    return UniqueFd(raw);
}

FsResult<std::string> DirHandle::read_file(std::string_view name) const {
    // Without O_NONBLOCK, opening a pipe that has no writer would wait for one. The type is then
    // checked on the open descriptor, so the entry checked is the one read.
    UniqueFd fd = TRY(open_file(name, O_RDONLY | O_NONBLOCK));
    stdfs::path const path = path_ / std::string(name);
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsError::system(errno, path));
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::system(EISDIR, path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::system(ENOTSUP, path));
    auto bytes = read_to_end(fd.get());
    if (!bytes) return std::unexpected(FsError::system(bytes.error(), path));
    return std::move(*bytes);
}

FsResult<void> DirHandle::write_new_file(std::string_view name, std::string_view bytes, mode_t mode) const {
    // A failed open returns here, before any cleanup, so a file that already stood at name is not
    // removed.
    UniqueFd fd = TRY(open_file(name, O_WRONLY | O_CREAT | O_EXCL, mode));
    stdfs::path const path = path_ / std::string(name);
    auto written = write_all_to(fd.get(), bytes, path);
    if (written) written = close_checked(fd, path);
    if (!written) {
        // Covers a failed write and a failed close alike; the partly written file is taken away,
        // and the first error is the one returned.
        fd.reset();
        ::unlinkat(fd_.get(), std::string(name).c_str(), 0);
        return written;
    }
    return {};
}

FsResult<void> DirHandle::write_temporary(std::string_view temp_name, std::string_view bytes, mode_t mode) const {
    // Needed before the unlink below, which would otherwise run ahead of the check in
    // write_new_file. A folder under the temporary name is not removed and makes the write fail.
    TRY_VOID(check_name(temp_name));
    std::string const temp(temp_name);
    // A leftover of an earlier write, or a link planted under its name, goes
    // first: the new file is created exclusively and is never opened through one.
    if (::unlinkat(fd_.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(FsError::system(errno, path_ / temp));
    return write_new_file(temp, bytes, mode);
}

FsResult<void> DirHandle::replace_file(std::string_view name, std::string_view bytes, std::string_view temp_name,
                                       mode_t mode) const {
    // Also checks the name, which move_replacing does not do. A missing entry is fine and simply
    // gets created. The new file takes mode less the umask, not the permission bits of the file it
    // replaces.
    auto const kind = TRY(entry_kind(name));
    // A rename would replace the link itself and leave its target unchanged, so a link is refused
    // before anything is written.
    if (kind == EntryKind::Link) return std::unexpected(link_at(path_ / std::string(name)));
    std::string const temp = temporary_or_fresh(temp_name, name);
    TRY_VOID(write_temporary(temp, bytes, mode));
    return move_replacing(temp, name);
}

FsResult<void> DirHandle::place_new_file(std::string_view name, std::string_view bytes, std::string_view temp_name,
                                         mode_t mode) const {
    // Checked before the temporary is written. Whether the name is free is not asked here; the
    // exclusive move decides that, which leaves no gap between asking and moving.
    TRY_VOID(check_name(name));
    std::string const temp = temporary_or_fresh(temp_name, name);
    TRY_VOID(write_temporary(temp, bytes, mode));
    return move_without_replacing(temp, name);
}

// Expects names already checked. Both lie in this folder, so the rename replaces the target in one
// step, and readers find either the old file or the new one.
FsResult<void> DirHandle::move_replacing(std::string_view temp_name, std::string_view name) const {
    std::string const temp(temp_name);
    std::string const target(name);
    if (::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        int const err = errno;
        ::unlinkat(fd_.get(), temp.c_str(), 0);
        return std::unexpected(FsError::system(err, path_ / target));
    }
    return {};
}

FsResult<void> DirHandle::move_without_replacing(std::string_view temp_name, std::string_view name) const {
    std::string const temp(temp_name);
    // The no-replace rename, else an exclusive hard link where the file
    // system has no rename flags; the temporary name goes either way.
    auto moved = move_to_free_name({*this, temp}, {*this, std::string(name)}, FreeNameCheck::Exclusive);
    if (moved) return {};
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return std::unexpected(moved.error());
}

FsResult<void> DirHandle::copy_to_temporary(std::string_view name, DirHandle const& to,
                                            std::string_view temp_name) const {
    UniqueFd in = TRY(open_file(name, O_RDONLY | O_NONBLOCK));
    stdfs::path const from = path_ / std::string(name);
    struct ::stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(FsError::system(errno, from));
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::system(EISDIR, from));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::system(ENOTSUP, from));
    // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits.
    mode_t const bits = st.st_mode & 07777;
    // The unlink below acts on the target folder directly, so the name must be checked against
    // that folder first.
    TRY_VOID(to.check_name(temp_name));
    std::string const temp(temp_name);
    if (::unlinkat(to.fd_.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(FsError::system(errno, to.path_ / temp));
    UniqueFd out = TRY(to.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, bits));
    stdfs::path const target = to.path_ / temp;
    // Wrapped in a lambda so that each early return, including those from TRY_VOID, leads to the
    // single cleanup below.
    auto copied = [&]() -> FsResult<void> {
        char buffer[65536];
        for (;;) {
            ssize_t const n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(FsError::system(errno, from));
            }
            if (n == 0) break;
            TRY_VOID(write_all_to(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), target));
        }
        // The umask cut the mode given at creation: with umask 022, a source of 0666 starts as
        // 0644 and becomes 0666 again here. It follows the writing because a write may clear the
        // set-ID bits.
        if (::fchmod(out.get(), bits) != 0) return std::unexpected(FsError::system(errno, target));
        return close_checked(out, target);
    }();
    if (!copied) {
        out.reset();
        ::unlinkat(to.fd_.get(), temp.c_str(), 0);
    }
    return copied;
}

FsResult<void> DirHandle::copy_file(std::string_view name, DirHandle const& to, std::string_view to_name,
                                    std::string_view temp_name) const {
    TRY_VOID(to.check_name(to_name));
    auto const kind = TRY(to.entry_kind(to_name));
    if (kind == EntryKind::Link) return std::unexpected(link_at(to.path_ / std::string(to_name)));
    // The temporary is made in the target folder, so the final rename stays within one folder even
    // when the source lies on another file system.
    std::string const temp = temporary_or_fresh(temp_name, to_name);
    TRY_VOID(copy_to_temporary(name, to, temp));
    return to.move_replacing(temp, to_name);
}

FsResult<void> DirHandle::place_copy(std::string_view name, DirHandle const& to, std::string_view to_name,
                                     std::string_view temp_name) const {
    TRY_VOID(to.check_name(to_name));
    std::string const temp = temporary_or_fresh(temp_name, to_name);
    // An occupied to_name is noticed only by the move afterwards, so the whole content is copied
    // before EEXIST comes back.
    TRY_VOID(copy_to_temporary(name, to, temp));
    return to.move_without_replacing(temp, to_name);
}

FsResult<void> DirHandle::rename(std::string_view name, DirHandle const& to, std::string_view to_name) const {
    TRY_VOID(check_name(name));
    TRY_VOID(to.check_name(to_name));
    std::string const from(name);
    // An existing file or link at to_name is replaced. Between file systems this fails with EXDEV,
    // with no copy as a fallback. The error names the source path even when the target was the
    // cause.
    if (::renameat(fd_.get(), from.c_str(), to.fd_.get(), std::string(to_name).c_str()) != 0)
        return std::unexpected(FsError::system(errno, path_ / from));
    return {};
}

FsResult<void> DirHandle::remove_file(std::string_view name) const {
    TRY_VOID(check_name(name));
    std::string const n(name);
    // Unlike remove_tree, a missing name is an error here (ENOENT).
    if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return std::unexpected(FsError::system(errno, path_ / n));
    return {};
}

// Works depth first and stops at the first failure, leaving removed whatever was already gone.
// ENOENT on removal is accepted, since another process may have taken the entry meanwhile. Each
// nested level keeps one descriptor open while its content is removed.
FsResult<void> DirHandle::remove_tree(std::string_view name) const {
    auto const kind = TRY(entry_kind(name));
    if (!kind) return {};
    std::string const n(name);
    if (*kind != EntryKind::Folder) {
        if (::unlinkat(fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(FsError::system(errno, path_ / n));
        return {};
    }
    {
        // folder() refuses a link, so an entry swapped for one after the kind check is not
        // entered. The names are collected in full before the first removal, which keeps the
        // listing undisturbed.
        DirHandle const inner = TRY(folder(n));
        for (auto const& entry : TRY(inner.names())) TRY_VOID(inner.remove_tree(entry));
    }
    // Takes only an empty folder: an entry added after the listing makes this fail instead of
    // being deleted unseen.
    if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(FsError::system(errno, path_ / n));
    return {};
}

bool one_holds_the_other(stdfs::path const& a, stdfs::path const& b) {
    // A path the system would read cut short cannot be judged: take it as overlapping.
    if (holds_nul(a.native()) || holds_nul(b.native())) return true;
    auto const ra = real_components(a);
    auto const rb = real_components(b);
    // One list running out means it is a prefix of the other. "/a/b" and "/a/b/c" overlap; "/a/b"
    // and "/a/bc" do not, as "b" and "bc" differ as whole components although the text of one
    // begins the other.
    auto const [ia, ib] = std::mismatch(ra.begin(), ra.end(), rb.begin(), rb.end());
    return ia == ra.end() || ib == rb.end();
}

}  // namespace ravel
