/*
 * Moves an entry to a free name by up to three methods, tried in order of how firmly they exclude
 * replacing something: a no-replace rename, a hard link followed by removal of the old name, and a
 * lookup followed by a plain rename. The next method is tried only after an error that means the
 * file system lacks the current one; other errors end the move. The caller's FreeNameCheck decides
 * whether the third may run at all, and the method used is returned so that it can be reported.
 * Exchanging two entries has no such fallback.
 */
#include "core/entry_moves.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/result.h"

namespace ravel {

namespace {

FsResult<void> refuse_nul_names(EntryPlace const& a, EntryPlace const& b) {
    // The system calls take C strings, which end at the first NUL, so a name like "a\0b" would act
    // on the entry "a" instead.
    for (auto const* place : {&a, &b})
        if (place->name.find('\0') != std::string::npos)
            return std::unexpected(FsError{FsError::Kind::Nul, EINVAL, place->dir.path() / place->name});
    return {};
}

FsError error_at(int err, EntryPlace const& place) { return FsError::system(err, place.dir.path() / place.name); }

// Whether a failed link means the file system makes none here (or none of
// this entry, such as a folder).
bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

}  // namespace

FsCalls const& system_fs_calls() {
    static FsCalls const calls{::renameat2, ::linkat};
    return calls;
}

std::string_view move_method_note(MoveMethod method) {
    switch (method) {
    case MoveMethod::NoReplaceRename: return "";
    case MoveMethod::HardLink: return "this file system has no renameat2 RENAME_NOREPLACE: moved by an exclusive hard link";
    case MoveMethod::CheckedRename:
        return "this file system has neither renameat2 flags nor hard links: moved by a rename after the name was "
               "found free, under git's index lock";
    }
    return "";
}

bool rename_flag_unsupported(FsError const& error) { return error.is(EINVAL) || error.is(ENOSYS); }

FsResult<MoveMethod> move_to_free_name(EntryPlace const& from, EntryPlace const& to, FreeNameCheck check,
                                       FsCalls const& calls) {
    TRY_VOID(refuse_nul_names(from, to));
    int const from_dir = from.dir.fd();
    int const to_dir = to.dir.fd();
    char const* const from_name = from.name.c_str();
    char const* const to_name = to.name.c_str();
    if (calls.renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return MoveMethod::NoReplaceRename;
    // EEXIST ends the move here too, so a name found taken is not tried again by a weaker method.
    if (int const err = errno; err != EINVAL && err != ENOSYS) return std::unexpected(error_at(err, to));

    // linkat fails with EEXIST on a taken name, which makes it as exclusive as the first rename.
    // With flags 0 a symbolic link is linked itself, not its target.
    if (calls.linkat(from_dir, from_name, to_dir, to_name, 0) == 0) {
        if (::unlinkat(from_dir, from_name, 0) == 0) return MoveMethod::HardLink;
        // Kept before the undo below, whose own unlinkat may overwrite errno.
        int const err = errno;
        ::unlinkat(to_dir, to_name, 0);
        return std::unexpected(error_at(err, from));
    }
    if (int const err = errno; !link_unsupported(err)) return std::unexpected(error_at(err, to));
    if (check == FreeNameCheck::Exclusive) return std::unexpected(error_at(EOPNOTSUPP, to));

    struct ::stat st {};
    // Links are not followed, so a dangling link counts as an entry standing there; only ENOENT
    // means the name is free.
    if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(error_at(EEXIST, to));
    if (errno != ENOENT) return std::unexpected(error_at(errno, to));
    if (::renameat(from_dir, from_name, to_dir, to_name) != 0) return std::unexpected(error_at(errno, to));
    return MoveMethod::CheckedRename;
}

FsResult<void> exchange_entries(EntryPlace const& a, EntryPlace const& b, FsCalls const& calls) {
    TRY_VOID(refuse_nul_names(a, b));
    if (calls.renameat2(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(error_at(errno, b));
    return {};
}

bool same_entry(EntryPlace const& a, EntryPlace const& b) {
    struct ::stat sa {}, sb {};
    if (::fstatat(a.dir.fd(), a.name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstatat(b.dir.fd(), b.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Inode numbers repeat between file systems, so the device must match as well.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace ravel
