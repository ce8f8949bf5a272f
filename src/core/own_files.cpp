#include "core/own_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/temporary_files.h"
#include "core/text.h"

namespace ravel {

namespace stdfs = std::filesystem;

namespace {

// An entry that changes under each look is not waited for without end.
constexpr int kLooks = 4;
// The names tried for a stranger moved aside: the millisecond's own, then a
// count after it ("-1", "-2", …) until one is free. Each name found taken is
// an entry the folder holds, so the count ends; the bound is for a folder
// that answers every name as taken.
constexpr int kAsideNames = 1 << 20;

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool same_inode(struct ::stat const& a, struct ::stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

OwnEntryError system_error(int err, stdfs::path path) {
    return {std::move(path), std::nullopt, os_error_text(err), err};
}

// A single name below a folder: not empty, ".", ".." or holding "/" or NUL.
bool single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// What stands at name in dir, links not followed: true when something does,
// false when nothing; errno otherwise.
std::expected<bool, int> look_at(DirHandle const& dir, std::string const& name, struct ::stat& st) {
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
}

// The stranger at name dealt with as options ask: moved aside (into
// moved_aside) or left, which fails.
OwnResult<void> deal_with_stranger(DirHandle const& dir, std::string const& name, std::string why,
                                   OwnEntryOptions const& options, std::optional<MovedAside>& moved_aside) {
    stdfs::path const path = dir.path() / name;
    if (options.stranger == Stranger::Leave) return std::unexpected(OwnEntryError{path, std::move(why), {}});
    auto moved = move_aside(dir, name, why);
    if (!moved) return std::unexpected(OwnEntryError{path, std::move(why), std::move(moved.error())});
    moved_aside = std::move(*moved);
    return {};
}

}  // namespace

std::expected<MovedAside, std::string> move_aside(DirHandle const& dir, std::string const& name, std::string why,
                                                  std::string_view shown_as) {
    std::string const shown = shown_as.empty() ? name : std::string(shown_as);
    std::string const base = fmt::format("{}.moved-aside-{}", shown, unix_ms());
    for (int n = 0; n < kAsideNames; ++n) {
        std::string const aside = n == 0 ? base : fmt::format("{}-{}", base, n);
        auto moved = move_to_free_name({dir, name}, {dir, aside}, FreeNameCheck::UnderLock);
        if (moved) return MovedAside{dir.path() / shown, dir.path() / aside, std::move(why)};
        if (!moved.error().is(EEXIST)) return std::unexpected(moved.error().text());
    }
    return std::unexpected(os_error_text(EEXIST));
}

std::optional<std::string> not_an_own_file_to_read(struct ::stat const& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) return "is not the user's own";
    return std::nullopt;
}

std::optional<std::string> not_an_own_file(struct ::stat const& st) {
    if (auto why = not_an_own_file_to_read(st)) return why;
    if (has_another_name(st)) return "has another name too";
    return std::nullopt;
}

std::optional<std::string> not_an_own_folder(struct ::stat const& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid()) return "is not the user's own";
    return std::nullopt;
}

std::string OwnEntryError::text() const {
    if (!stranger) return system;
    if (system.empty()) return *stranger;
    return fmt::format("{}; it could not be moved aside ({})", *stranger, system);
}

std::string OwnEntryError::with_path() const {
    if (stranger) return fmt::format("{} {}", path_text(path), text());
    return fmt::format("{}: {}", path_text(path), text());
}

std::string OwnEntryError::cause() const { return stranger ? with_path() : text(); }

namespace {

// What an open does with a file of the user's that has another name too,
// to be written.
enum class SecondName {
    Copy,    ///< taken into an own copy first, which is opened
    AsIs,    ///< opened as it is: the caller copies it under its lock before it writes
};

// open_own_file's body.
OwnResult<OwnFile> open_own(DirHandle const& dir, std::string_view name_view, int flags,
                            OwnEntryOptions const& options, SecondName second_name) {
    std::string const name(name_view);
    stdfs::path const path = dir.path() / name;
    if (!single_name(name)) return std::unexpected(system_error(EINVAL, path));
    int const access = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    bool const writes = (access & O_ACCMODE) != O_RDONLY;
    OwnFile out;
    for (int look = 0; look < kLooks; ++look) {
        struct ::stat st {};
        auto const present = look_at(dir, name, st);
        if (!present) return std::unexpected(system_error(present.error(), path));
        if (!*present) {
            if (options.missing == Missing::Fail) return std::unexpected(system_error(ENOENT, path));
            UniqueFd fd(::openat(dir.fd(), name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                if (errno == EEXIST) continue;  // made meanwhile: looked at again
                return std::unexpected(system_error(errno, path));
            }
            // The creation mode passed through the umask; set the exact bits.
            if (::fchmod(fd.get(), 0600) != 0) {
                int const err = errno;
                fd.reset();
                ::unlinkat(dir.fd(), name.c_str(), 0);
                return std::unexpected(system_error(err, path));
            }
            out.fd = std::move(fd);
            out.created = true;
            return out;
        }
        if (auto why = not_an_own_file_to_read(st)) {
            if (auto dealt = deal_with_stranger(dir, name, std::move(*why), options, out.moved_aside); !dealt)
                return std::unexpected(std::move(dealt.error()));
            continue;
        }
        if (writes && second_name == SecondName::Copy && has_another_name(st)) {
            // Never written through: the copy taken is looked at again.
            if (TRY(take_into_own_copy(dir, name)) == OwnCopy::Taken) out.taken_over = true;
            continue;
        }
        // Never waited on: a pipe swapped in meanwhile answers at once.
        UniqueFd fd(::openat(dir.fd(), name.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
            return std::unexpected(system_error(errno, path));
        }
        struct ::stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return std::unexpected(system_error(errno, path));
        if (!same_inode(st, opened) || not_an_own_file_to_read(opened) ||
            (writes && second_name == SecondName::Copy && has_another_name(opened)))
            continue;  // changed meanwhile
        if ((access & O_NONBLOCK) == 0) {
            int const now = ::fcntl(fd.get(), F_GETFL);
            if (now >= 0) (void)::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
        }
        out.fd = std::move(fd);
        return out;
    }
    return std::unexpected(system_error(EAGAIN, path));
}

}  // namespace

OwnResult<OwnFile> open_own_file(DirHandle const& dir, std::string_view name, int flags,
                                 OwnEntryOptions const& options) {
    return open_own(dir, name, flags, options, SecondName::Copy);
}

OwnResult<OwnFile> open_own_file_locked(DirHandle const& dir, std::string_view name_view, int flags,
                                        OwnEntryOptions const& options) {
    std::string const name(name_view);
    stdfs::path const path = dir.path() / name;
    // The copy reads the file through the descriptor that holds its lock.
    int const access = (flags & O_ACCMODE) == O_WRONLY ? (flags & ~O_ACCMODE) | O_RDWR : flags;
    OwnFile out;
    // Each look after the first finds another file at the name: one a writer
    // put there under the lock (a copy, a compaction), which is progress of
    // theirs, or the copy this open took.
    for (;;) {
        auto opened = TRY(open_own(dir, name, access, options, SecondName::AsIs));
        if (opened.created) out.created = true;
        if (opened.moved_aside) out.moved_aside = std::move(opened.moved_aside);
        UniqueFd fd = std::move(opened.fd);
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return std::unexpected(system_error(errno, path));
        struct ::stat held {};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(system_error(errno, path));
        struct ::stat named {};
        auto const present = look_at(dir, name, named);
        if (!present) return std::unexpected(system_error(present.error(), path));
        if (!*present || !same_inode(named, held)) continue;  // replaced while the lock was waited for
        if (has_another_name(held)) {
            // No writer that takes the lock writes the file while it is
            // copied; each finds the copy at the name once it has the lock.
            if (TRY(place_own_copy(dir, name, fd.get(), held))) out.taken_over = true;
            continue;
        }
        out.fd = std::move(fd);
        return out;
    }
}

namespace {

// Copies what from holds, to its end as it is now, into to; 0 or the errno.
int copy_to_end(int from, int to) {
    std::array<char, 1 << 16> buffer{};
    for (off_t offset = 0;;) {
        ssize_t const n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t const w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += w;
        }
        offset += n;
    }
}

}  // namespace

OwnResult<bool> place_own_copy(DirHandle const& dir, std::string const& name, int from, struct ::stat const& st,
                               OwnCopyKeeps keeps, FsCalls const& calls) {
    stdfs::path const path = dir.path() / name;
    std::string const temp = temporary_name_for(name);
    UniqueFd copy(::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return std::unexpected(system_error(errno, path));
    auto const drop = [&] {
        copy.reset();
        ::unlinkat(dir.fd(), temp.c_str(), 0);
    };
    auto const fail = [&](int err) -> OwnResult<bool> {
        drop();
        return std::unexpected(system_error(err, path));
    };
    // The owner first, where it is kept (a change of owner may clear mode
    // bits); then, as the creation mode passed through the umask, the user's
    // bits of the file it stands in for (the copy is the user's alone); its
    // times set once its bytes are written.
    if (keeps.owner && st.st_uid != ::geteuid() && ::fchown(copy.get(), st.st_uid, st.st_gid) != 0) return fail(errno);
    if (::fchmod(copy.get(), st.st_mode & 0700) != 0) return fail(errno);
    if (int const err = copy_to_end(from, copy.get()); err != 0) return fail(err);
    struct ::timespec const times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(copy.get(), times) != 0) return fail(errno);
    if (::fsync(copy.get()) != 0) return fail(errno);
    if (::close(copy.release()) != 0 && errno != EINTR) {
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        return std::unexpected(system_error(errno, path));
    }
    auto exchanged = exchange_entries({dir, temp}, {dir, name}, calls);
    if (exchanged) {
        // What left the name stands under the temporary name now: the file
        // copied loses this one of its names, the others keep it.
        struct ::stat left {};
        auto const there = look_at(dir, temp, left);
        if (!there) return std::unexpected(system_error(there.error(), path));
        if (*there && !same_inode(left, st)) {
            // Something else came to the name meanwhile: it goes back, or,
            // where it cannot, is kept whole beside its name.
            if (exchange_entries({dir, temp}, {dir, name}, calls)) {
                ::unlinkat(dir.fd(), temp.c_str(), 0);
                return false;
            }
            std::string why = "came to the name while it was copied";
            auto aside = move_aside(dir, temp, why, name);
            if (!aside) return std::unexpected(OwnEntryError{path, std::move(why), std::move(aside.error())});
            return std::unexpected(
                OwnEntryError{path, fmt::format("{}; it was moved aside to {}", why, path_text(aside->to)), {}});
        } else if (*there && ::unlinkat(dir.fd(), temp.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(system_error(errno, path));
        }
    } else if (rename_flag_unsupported(exchanged.error())) {
        // No exchange on this file system: a rename over the same file.
        struct ::stat now {};
        auto const there = look_at(dir, name, now);
        if (!there || !*there || !same_inode(now, st)) {
            drop();
            if (!there) return std::unexpected(system_error(there.error(), path));
            return false;
        }
        if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) return fail(errno);
    } else if (exchanged.error().is(ENOENT)) {
        drop();  // the name was freed meanwhile
        return false;
    } else {
        return fail(exchanged.error().code);
    }
    if (::fsync(dir.fd()) != 0 && errno != EINVAL) return std::unexpected(system_error(errno, path));
    return true;
}

OwnResult<OwnCopy> take_into_own_copy(DirHandle const& dir, std::string_view name_view, FsCalls const& calls) {
    std::string const name(name_view);
    stdfs::path const path = dir.path() / name;
    if (!single_name(name)) return std::unexpected(system_error(EINVAL, path));
    for (int look = 0; look < kLooks; ++look) {
        struct ::stat st {};
        auto const present = look_at(dir, name, st);
        if (!present) return std::unexpected(system_error(present.error(), path));
        if (!*present || not_an_own_file_to_read(st) || !has_another_name(st)) return OwnCopy::NotNeeded;
        // Never waited on: a pipe swapped in meanwhile answers at once.
        UniqueFd from(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!from) {
            if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
            return std::unexpected(system_error(errno, path));
        }
        struct ::stat opened {};
        if (::fstat(from.get(), &opened) != 0) return std::unexpected(system_error(errno, path));
        if (!same_inode(st, opened)) continue;  // changed meanwhile
        if (TRY(place_own_copy(dir, name, from.get(), opened, {}, calls))) return OwnCopy::Taken;
    }
    return std::unexpected(system_error(EAGAIN, path));
}

OwnResult<OwnFolder> open_own_folder(DirHandle const& parent, std::string_view name_view,
                                     OwnEntryOptions const& options) {
    std::string const name(name_view);
    stdfs::path const path = parent.path() / name;
    if (!single_name(name)) return std::unexpected(system_error(EINVAL, path));
    bool created = false;
    std::optional<MovedAside> moved_aside;
    for (int look = 0; look < kLooks; ++look) {
        struct ::stat st {};
        auto const present = look_at(parent, name, st);
        if (!present) return std::unexpected(system_error(present.error(), path));
        if (!*present) {
            if (options.missing == Missing::Fail) return std::unexpected(system_error(ENOENT, path));
            if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) created = true;
            else if (errno != EEXIST) return std::unexpected(system_error(errno, path));
            continue;
        }
        if (auto why = not_an_own_folder(st)) {
            if (auto dealt = deal_with_stranger(parent, name, std::move(*why), options, moved_aside); !dealt)
                return std::unexpected(std::move(dealt.error()));
            continue;
        }
        auto folder = parent.folder(name);
        if (!folder) {
            FsError const& error = folder.error();
            if (error.kind == FsError::Kind::Link || error.is(ENOENT) || error.is(ENOTDIR)) continue;
            return std::unexpected(system_error(error.code, path));
        }
        struct ::stat opened {};
        if (::fstat(folder->fd(), &opened) != 0) return std::unexpected(system_error(errno, path));
        if (!same_inode(st, opened) || not_an_own_folder(opened)) continue;  // changed meanwhile
        if ((created || !options.keep_mode) && (opened.st_mode & 07777) != 0700 && ::fchmod(folder->fd(), 0700) != 0)
            return std::unexpected(system_error(errno, path));
        return OwnFolder{std::move(*folder), created, std::move(moved_aside)};
    }
    return std::unexpected(system_error(EAGAIN, path));
}

namespace {

// write_new_own_file's body, the new file given mode.
OwnResult<void> write_new_own_file_of_mode(DirHandle const& dir, std::string_view name_view, std::string_view bytes,
                                           mode_t mode) {
    std::string const name(name_view);
    stdfs::path const path = dir.path() / name;
    if (!single_name(name)) return std::unexpected(system_error(EINVAL, path));
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(system_error(errno, path));
    auto const fail = [&](int err) {
        fd.reset();
        ::unlinkat(dir.fd(), name.c_str(), 0);
        return std::unexpected(system_error(err, path));
    };
    // The creation mode passed through the umask; set the exact bits.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno);
    return {};
}

}  // namespace

OwnResult<void> write_new_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes) {
    return write_new_own_file_of_mode(dir, name, bytes, 0600);
}

namespace {

// Puts the own file `from` of dir in name's place in one step. With
// moved_aside a stranger at name is moved aside and noted there; without it
// a stranger stays at its name and the move is refused. A failure leaves
// `from` where it stands unless it is a temporary the caller drops with it.
OwnResult<void> place_own(DirHandle const& dir, std::string const& from, std::string const& name,
                          std::vector<MovedAside>* moved_aside, bool drop_from_on_failure, FsCalls const& calls) {
    stdfs::path const path = dir.path() / name;
    auto const fail = [&](int err, stdfs::path at) {
        if (drop_from_on_failure) ::unlinkat(dir.fd(), from.c_str(), 0);
        return std::unexpected(system_error(err, std::move(at)));
    };
    // The own file stands at name: its folder is flushed so the name lasts.
    auto const placed = [&]() -> OwnResult<void> {
        if (::fsync(dir.fd()) != 0 && errno != EINVAL) return std::unexpected(system_error(errno, path));
        return {};
    };
    // Moves a stranger at `at` aside whole, as the name it stood at.
    auto const set_aside = [&](std::string const& at, std::string why) -> OwnResult<void> {
        auto aside = move_aside(dir, at, why, name);
        if (!aside) return std::unexpected(OwnEntryError{path, std::move(why), std::move(aside.error())});
        if (moved_aside) moved_aside->push_back(std::move(*aside));
        return {};
    };
    for (int look = 0; look < kLooks; ++look) {
        auto exchanged = exchange_entries({dir, from}, {dir, name}, calls);
        if (exchanged) {
            // What left name stands under `from` now, where it is judged:
            // the own file goes (one with another name too loses this name
            // alone), a stranger is moved aside whole (or, where strangers
            // stay, exchanged back, the move refused).
            struct ::stat left {};
            auto const there = look_at(dir, from, left);
            if (!there) return std::unexpected(system_error(there.error(), dir.path() / from));
            if (!*there) return placed();
            if (auto why = not_an_own_file_to_read(left)) {
                if (!moved_aside) {
                    if (exchange_entries({dir, from}, {dir, name}, calls)) {
                        if (drop_from_on_failure) ::unlinkat(dir.fd(), from.c_str(), 0);
                        return std::unexpected(OwnEntryError{path, std::move(*why), {}});
                    }
                    // It cannot go back: it is kept whole beside its name.
                    auto aside = move_aside(dir, from, *why, name);
                    if (!aside) return std::unexpected(OwnEntryError{path, std::move(*why), std::move(aside.error())});
                    return std::unexpected(OwnEntryError{
                        path, fmt::format("{}; it was moved aside to {}", *why, path_text(aside->to)), {}});
                }
                TRY_VOID(set_aside(from, std::move(*why)));
            } else if (::unlinkat(dir.fd(), from.c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(system_error(errno, dir.path() / from));
            }
            return placed();
        }
        bool const no_exchange = rename_flag_unsupported(exchanged.error());
        if (!no_exchange && !exchanged.error().is(ENOENT)) return fail(exchanged.error().code, path);
        struct ::stat st {};
        auto const present = look_at(dir, name, st);
        if (!present) return fail(present.error(), path);
        if (!*present) {
            auto moved = move_to_free_name({dir, from}, {dir, name}, FreeNameCheck::UnderLock, calls);
            if (moved) return placed();
            if (moved.error().is(EEXIST)) continue;  // made meanwhile: looked at again
            return fail(moved.error().code, moved.error().path);
        }
        if (!no_exchange) {
            // Both names stand now, or `from` is the one gone.
            struct ::stat own {};
            auto const still = look_at(dir, from, own);
            if (!still) return fail(still.error(), dir.path() / from);
            if (!*still) return std::unexpected(system_error(ENOENT, dir.path() / from));
            continue;  // made meanwhile: exchanged with
        }
        // No exchange on this file system: a stranger is moved aside first
        // (or stays, the move refused), and the own file found there
        // renamed over.
        if (auto why = not_an_own_file_to_read(st)) {
            if (!moved_aside) {
                if (drop_from_on_failure) ::unlinkat(dir.fd(), from.c_str(), 0);
                return std::unexpected(OwnEntryError{path, std::move(*why), {}});
            }
            if (auto dealt = set_aside(name, std::move(*why)); !dealt) {
                if (drop_from_on_failure) ::unlinkat(dir.fd(), from.c_str(), 0);
                return std::unexpected(std::move(dealt.error()));
            }
            continue;
        }
        if (::renameat(dir.fd(), from.c_str(), dir.fd(), name.c_str()) != 0) return fail(errno, path);
        return placed();
    }
    return fail(EAGAIN, path);
}

// replace_own_file's one body: the bytes written whole under a temporary
// name, which place_own puts in name's place.
OwnResult<void> replace_own(DirHandle const& dir, std::string const& name, std::string_view bytes, mode_t mode,
                            std::vector<MovedAside>* moved_aside, FsCalls const& calls) {
    stdfs::path const path = dir.path() / name;
    if (!single_name(name)) return std::unexpected(system_error(EINVAL, path));
    if (!moved_aside) {
        // Refused before anything is written where a stranger stands already.
        struct ::stat st {};
        auto const present = look_at(dir, name, st);
        if (!present) return std::unexpected(system_error(present.error(), path));
        if (*present)
            if (auto why = not_an_own_file_to_read(st)) return std::unexpected(OwnEntryError{path, std::move(*why), {}});
    }
    std::string const temp = temporary_name_for(name);
    TRY_VOID(write_new_own_file_of_mode(dir, temp, bytes, mode));
    return place_own(dir, temp, name, moved_aside, /*drop_from_on_failure=*/true, calls);
}

}  // namespace

OwnResult<void> move_own_file_into_place(DirHandle const& dir, std::string_view from_view, std::string_view name_view,
                                         std::vector<MovedAside>& moved_aside, FsCalls const& calls) {
    std::string const from(from_view);
    std::string const name(name_view);
    if (!single_name(from) || !single_name(name) || from == name)
        return std::unexpected(system_error(EINVAL, dir.path() / name));
    struct ::stat st {};
    auto const present = look_at(dir, from, st);
    if (!present) return std::unexpected(system_error(present.error(), dir.path() / from));
    if (!*present) return std::unexpected(system_error(ENOENT, dir.path() / from));
    if (auto why = not_an_own_file(st)) return std::unexpected(OwnEntryError{dir.path() / from, std::move(*why), {}});
    return place_own(dir, from, name, &moved_aside, /*drop_from_on_failure=*/false, calls);
}

OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes,
                                 FsCalls const& calls) {
    return replace_own(dir, std::string(name), bytes, 0600, nullptr, calls);
}

OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes,
                                 std::vector<MovedAside>& moved_aside, FsCalls const& calls) {
    return replace_own(dir, std::string(name), bytes, 0600, &moved_aside, calls);
}

OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes, mode_t mode,
                                 std::vector<MovedAside>& moved_aside, FsCalls const& calls) {
    return replace_own(dir, std::string(name), bytes, mode, &moved_aside, calls);
}

OwnResult<std::string> read_own_file(DirHandle const& dir, std::string_view name) {
    auto file = TRY(open_own_file(dir, name, O_RDONLY, {.missing = Missing::Fail, .stranger = Stranger::Leave}));
    auto bytes = read_to_end(file.fd.get());
    if (!bytes) return std::unexpected(system_error(bytes.error(), dir.path() / std::string(name)));
    return std::move(*bytes);
}

OwnResult<std::string> read_own_file(stdfs::path const& path) {
    auto dir = DirHandle::open(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
    if (!dir) return std::unexpected(OwnEntryError{dir.error().path, std::nullopt, dir.error().text(), dir.error().code});
    return read_own_file(*dir, path.filename().native());
}

}  // namespace ravel
