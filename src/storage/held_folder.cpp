#include "storage/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "storage/database.h"
#include "storage/held_companions.h"
#include "storage/sqlite_file_locks.h"

namespace ravel::storage {

namespace {

constexpr char kHeldVfsName[] = "ravel-held-folder";
constexpr std::string_view kDescriptorPrefix = "/proc/self/fd/";
// An entry that changes under each look is not waited for without end.
constexpr int kLooks = 4;

// The folders shared now. An entry whose folder is no longer shared is taken
// over by the next one.
struct HeldFolderEntry {
    std::weak_ptr<DirHandle const> folder;
    dev_t dev;
    ino_t ino;
    int fd;
    std::string log_tag;
};

struct HeldFolders {
    std::mutex mutex;
    std::vector<HeldFolderEntry> entries;
    // How many companions that may hold what their database needs were set
    // aside, by the folder's device and inode and the database's name.
    std::map<std::tuple<dev_t, ino_t, std::string>, std::uint64_t> set_aside;
    // Another user's companions that hold what their database needs, named
    // in the log already (by device, inode and change time), so each is
    // named once.
    std::set<std::tuple<dev_t, ino_t, time_t, long>> refused;
};

HeldFolders& held_folders() {
    static HeldFolders folders;
    return folders;
}

// The system calls of SQLite's own file layer that name a file, as they were
// before the held folders' took their place.
using OpenCall = int (*)(char const*, int, int);
using StatCall = int (*)(char const*, struct ::stat*);
using AccessCall = int (*)(char const*, int);
using UnlinkCall = int (*)(char const*);

struct HeldVfs {
    sqlite3_vfs* base = nullptr;
    sqlite3_vfs held{};
    OpenCall open = nullptr;
    StatCall stat = nullptr;
    AccessCall access = nullptr;
    UnlinkCall unlink = nullptr;
    bool registered = false;
};

HeldVfs& held_vfs();

// What a name SQLite hands its file layer is: a companion in a held folder
// (its folder, name, kind and database, and log tag), another file in one, or
// none of those.
struct HeldName {
    enum class Kind { Elsewhere, HeldFile, Companion, UnknownFolder } kind = Kind::Elsewhere;
    std::shared_ptr<DirHandle const> folder;
    std::string name;
    std::string log_tag;
    CompanionName companion{CompanionKind::Log, {}};
    dev_t dev = 0;
    ino_t ino = 0;
};

HeldName held_name(char const* path) {
    std::string_view text(path);
    if (!text.starts_with(kDescriptorPrefix)) return {};
    text.remove_prefix(kDescriptorPrefix.size());
    std::size_t digits = 0;
    int fd = 0;
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
        fd = fd * 10 + (text[digits++] - '0');
    if (digits == 0 || digits >= text.size() || text[digits] != '/') return {};
    std::string_view const name = text.substr(digits + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    HeldName out;
    auto companion = companion_name(name);
    out.kind = companion ? HeldName::Kind::Companion : HeldName::Kind::HeldFile;
    if (!companion) return out;
    out.name = std::string(name);
    out.companion = std::move(*companion);
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    for (auto const& entry : folders.entries) {
        if (entry.fd != fd) continue;
        if (auto folder = entry.folder.lock()) {
            out.folder = std::move(folder);
            out.log_tag = entry.log_tag;
            out.dev = entry.dev;
            out.ino = entry.ino;
            return out;
        }
    }
    // A descriptor path of no folder shared now (a connection outliving its
    // folder): nothing there is looked at, made or removed.
    out.kind = HeldName::Kind::UnknownFolder;
    return out;
}

// What a call naming a file comes to where the name is no companion in a
// held folder: the system's own call for a name elsewhere or another file of
// a held folder, ENOENT for one in a folder no longer shared; none for a
// companion, which is the held folder's to answer.
template <class Call>
std::optional<int> unless_companion(HeldName const& held, Call&& call) {
    switch (held.kind) {
    case HeldName::Kind::Elsewhere:
    case HeldName::Kind::HeldFile: return call();
    case HeldName::Kind::UnknownFolder: errno = ENOENT; return -1;
    case HeldName::Kind::Companion: break;
    }
    return std::nullopt;
}

// A line of the held folders' in the log; on standard error while no log
// exists (before the first logger, or once the last one has ended).
void warn(std::string const& line) {
    if (auto* logger = spdlog::default_logger_raw())
        logger->warn(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

void log_moved_aside(std::string const& log_tag, MovedAside const& moved) {
    warn(fmt::format("{} SQLite's file {} {}; it was moved aside to {}", log_tag, debug_quote(moved.from.native()),
                     moved.why, debug_quote(moved.to.native())));
}

std::string companion_text(HeldName const& held) { return debug_quote((held.folder->path() / held.name).native()); }

// Whether a companion of kind may hold what its database needs.
bool may_hold_data(CompanionKind kind) { return kind != CompanionKind::SharedMemory; }

// Notes that a companion of the database that may hold what it needs was set
// aside (companions_set_aside).
void count_set_aside(HeldName const& held) {
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    ++folders.set_aside[{held.dev, held.ino, held.companion.database}];
}

// Moves the stranger at the companion's name aside whole and names it; false
// when it could not be moved. errno is kept as it was.
bool move_stranger_aside(HeldName const& held, std::string why) {
    int const saved = errno;
    auto moved = move_aside(*held.folder, held.name, why);
    if (moved)
        log_moved_aside(held.log_tag, *moved);
    else
        warn(fmt::format("{} SQLite's file {} {}; it could not be moved aside ({}) and is left as it is", held.log_tag,
                         companion_text(held), why, moved.error()));
    errno = saved;
    return moved.has_value();
}

bool same_file(struct ::stat const& a, struct ::stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What st describes at the companion's name is to SQLite: why it is no file
// SQLite may use there as it is, as not_an_own_file says it (none when it is
// one), whether it would be one but for a second name, and the owner of
// another user's file. A file of the database file's owner is the
// database's own, as SQLite makes it (run as root, it gives what it makes to
// that owner). A file with a second name is used as it is only where this
// process has it open already: a connection of its own uses it.
struct CompanionVerdict {
    std::optional<std::string> why;
    bool second_name = false;
    std::optional<uid_t> other_owner;
};

CompanionVerdict judge_companion(HeldName const& held, struct ::stat const& st) {
    if (S_ISLNK(st.st_mode)) return {"is a symbolic link"};
    if (!S_ISREG(st.st_mode)) return {"is not a regular file"};
    if (st.st_uid != ::geteuid()) {
        struct ::stat database {};
        if (::fstatat(held.folder->fd(), held.companion.database.c_str(), &database, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(database.st_mode) || database.st_uid != st.st_uid)
            return {"is not the user's own", false, st.st_uid};
    }
    if (st.st_nlink != 1 && !open_in_this_process(st)) return {"has another name too", true};
    return {};
}

// Whether another user's file at the companion's name (st as it was looked
// at) holds what its database needs: read where it can be, else judged by
// its size (may_hold_what_its_database_needs). None when the name changed
// meanwhile.
std::optional<bool> others_companion_holds_data(HeldName const& held, struct ::stat const& st) {
    if (!may_hold_data(held.companion.kind)) return false;
    UniqueFd fd(
        ::openat(held.folder->fd(), held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;
        return may_hold_what_its_database_needs(st, held.companion.kind);
    }
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return true;
    if (!same_file(opened, st)) return std::nullopt;
    return holds_what_its_database_needs(fd.get(), held.companion.kind);
}

// What keeps another user's companion that holds what its database needs
// from being used or set aside.
std::string others_companion_text(HeldName const& held, uid_t owner) {
    return fmt::format("SQLite's file {} belongs to another user (uid {}) and holds what its database needs",
                       companion_text(held), owner);
}

// Names another user's companion that holds what its database needs once in
// the log; it is left as it is.
void log_others_companion(HeldName const& held, struct ::stat const& st, uid_t owner) {
    auto& folders = held_folders();
    {
        std::lock_guard lock(folders.mutex);
        if (!folders.refused.insert({st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec}).second) return;
    }
    warn(fmt::format("{} {}; it is left as it is, and the database cannot be opened until the file is the user's "
                     "again",
                     held.log_tag, others_companion_text(held, owner)));
}

// What a look at a companion's name found.
struct CompanionLook {
    bool present = false;  ///< a file SQLite may use stands there (else nothing does)
    struct ::stat st {};
};

// Why a companion's name cannot be used: the errno, and whether a file the
// database needs stands there all the same (never hidden from SQLite, whose
// opening of it then fails).
struct CompanionRefusal {
    int code = EACCES;
    bool kept_there = false;
};

// The file with a second name at name of folder (open at fd, st as it was
// looked at) taken over by a copy of the application's own, which takes the
// name; what was done is logged under log_tag, and so is a failure, whose
// text is answered.
std::expected<TakenOver, std::string> take_over_logged(DirHandle const& folder, std::string const& name, int fd,
                                                       struct ::stat const& st, std::string_view log_tag) {
    std::string const shown = debug_quote((folder.path() / name).native());
    auto taken = take_over_by_copy(folder, name, fd, st);
    if (!taken)
        warn(fmt::format("{} SQLite's file {} has another name too and holds what its database needs; it could not be "
                         "copied ({}) and is left as it is",
                         log_tag, shown, taken.error()));
    else if (*taken == TakenOver::Done)
        warn(fmt::format("{} SQLite's file {} has another name too; its bytes were copied into a file of the "
                         "application's own, which took its name, and the other name keeps its file as it was",
                         log_tag, shown));
    return taken;
}

// An own file takes the bytes of the file with a second name at the
// companion's name, and its name (unless the name changed meanwhile); the
// name is looked at again either way.
std::expected<void, CompanionRefusal> take_over(HeldName const& held, int fd, struct ::stat const& st) {
    if (!take_over_logged(*held.folder, held.name, fd, st, held.log_tag))
        return std::unexpected(CompanionRefusal{EIO, true});
    return {};
}

// Settles what stands at the companion's name before SQLite looks at it,
// opens it or makes it: a stranger is moved aside whole; a file with a second
// name that holds what its database needs is never set aside but taken over
// by a copy of its own (the other name keeps the file), and another user's
// that does is left and refused. Answers what stands there then.
std::expected<CompanionLook, CompanionRefusal> settle_companion(HeldName const& held) {
    for (int look = 0; look < kLooks; ++look) {
        CompanionLook out;
        if (::fstatat(held.folder->fd(), held.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return out;
            return std::unexpected(CompanionRefusal{errno});
        }
        auto verdict = judge_companion(held, out.st);
        if (!verdict.why) {
            out.present = true;
            return out;
        }
        // Another user's file that holds what the database needs is never
        // set aside: the database is not opened with it, as SQLite refuses it.
        if (verdict.other_owner) {
            auto const holds = others_companion_holds_data(held, out.st);
            if (!holds) continue;  // changed meanwhile
            if (*holds) {
                log_others_companion(held, out.st, *verdict.other_owner);
                return std::unexpected(CompanionRefusal{EACCES, true});
            }
        }
        if (verdict.second_name && may_hold_data(held.companion.kind)) {
            UniqueFd fd(::openat(held.folder->fd(), held.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct ::stat opened {};
            if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, out.st)) {
                if (!fd && errno != ENOENT && errno != ELOOP && errno != ENXIO)
                    return std::unexpected(CompanionRefusal{errno, true});
                continue;  // changed meanwhile
            }
            if (holds_what_its_database_needs(fd.get(), held.companion.kind)) {
                TRY_VOID(take_over(held, fd.get(), out.st));
                continue;
            }
        }
        if (may_hold_data(held.companion.kind)) count_set_aside(held);
        if (!move_stranger_aside(held, std::move(*verdict.why))) return std::unexpected(CompanionRefusal{EACCES});
    }
    return std::unexpected(CompanionRefusal{EAGAIN});
}

// Blocking as asked: a descriptor opened without waiting on a pipe.
void block_as_asked(int fd, int flags) {
    if ((flags & O_NONBLOCK) != 0) return;
    int const now = ::fcntl(fd, F_GETFL);
    if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
}

// Opens the companion's name as SQLite asks, once settled: the file SQLite
// may use, never through a link nor waiting on a pipe, or a new one made
// exclusively 0600.
int open_companion(HeldName const& held, int flags, int mode) {
    int const access = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    for (int look = 0; look < kLooks; ++look) {
        auto settled = settle_companion(held);
        if (!settled) {
            errno = settled.error().code;
            return -1;
        }
        if (!settled->present) {
            if ((flags & O_CREAT) == 0) {
                errno = ENOENT;
                return -1;
            }
            int const fd = ::openat(held.folder->fd(), held.name.c_str(),
                                    access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
            if (fd < 0) {
                if (errno == EEXIST) continue;  // made meanwhile: looked at again
                return -1;
            }
            // The creation mode passed through the umask; set the exact bits.
            if (::fchmod(fd, 0600) != 0) {
                int const err = errno;
                ::close(fd);
                ::unlinkat(held.folder->fd(), held.name.c_str(), 0);
                errno = err;
                return -1;
            }
            return fd;
        }
        int const fd = ::openat(held.folder->fd(), held.name.c_str(),
                                access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
            return -1;
        }
        struct ::stat opened {};
        if (::fstat(fd, &opened) != 0 || !same_file(opened, settled->st)) {
            ::close(fd);
            continue;  // changed meanwhile
        }
        block_as_asked(fd, flags);
        return fd;
    }
    errno = EAGAIN;
    return -1;
}

int held_open(char const* path, int flags, int mode) {
    auto const held = held_name(path);
    switch (held.kind) {
    case HeldName::Kind::Elsewhere: return held_vfs().open(path, flags, mode);
    case HeldName::Kind::UnknownFolder: errno = EACCES; return -1;
    case HeldName::Kind::HeldFile: {
        // Never waited on: a pipe at the database's name answers at once.
        int const fd = held_vfs().open(path, flags | O_NONBLOCK, mode);
        if (fd >= 0) block_as_asked(fd, flags);
        return fd;
    }
    case HeldName::Kind::Companion: break;
    }
    // An exclusive creation meets nothing but a free name.
    if (flags & O_EXCL)
        return ::openat(held.folder->fd(), held.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        static_cast<mode_t>(mode));
    int const saved = errno;
    int const fd = open_companion(held, flags, mode);
    if (fd >= 0) errno = saved;
    return fd;
}

// What a look at a companion's name answers: the file SQLite may use, or the
// one it needs that could not be made usable (whose opening then fails).
int look_at_companion(HeldName const& held, struct ::stat& st) {
    auto settled = settle_companion(held);
    if (!settled) {
        if (settled.error().kept_there &&
            ::fstatat(held.folder->fd(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        errno = settled.error().code;
        return -1;
    }
    if (!settled->present) {
        errno = ENOENT;
        return -1;
    }
    st = settled->st;
    return 0;
}

int held_stat(char const* path, struct ::stat* st) {
    auto const held = held_name(path);
    if (auto done = unless_companion(held, [&] { return held_vfs().stat(path, st); })) return *done;
    return look_at_companion(held, *st);
}

int held_access(char const* path, int mode) {
    auto const held = held_name(path);
    if (auto done = unless_companion(held, [&] { return held_vfs().access(path, mode); })) return *done;
    struct ::stat st {};
    if (look_at_companion(held, st) != 0) return -1;
    return ::faccessat(held.folder->fd(), held.name.c_str(), mode, 0);
}

// SQLite removes a companion it is done with: only the database's own file
// goes (while the same file still stands there); a stranger, a file with a
// second name among them, is moved aside whole, which frees the name all the
// same, but another user's that holds what its database needs stays.
int held_unlink(char const* path) {
    auto const held = held_name(path);
    if (auto done = unless_companion(held, [&] { return held_vfs().unlink(path); })) return *done;
    struct ::stat st {};
    if (::fstatat(held.folder->fd(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    auto verdict = judge_companion(held, st);
    if (verdict.other_owner) {
        auto const holds = others_companion_holds_data(held, st);
        if (!holds || *holds) {
            if (holds) log_others_companion(held, st, *verdict.other_owner);
            errno = holds ? EACCES : ENOENT;
            return -1;
        }
    }
    std::optional<std::string> why = std::move(verdict.why);
    if (!why && st.st_nlink != 1) why = "has another name too";
    if (why) {
        if (move_stranger_aside(held, std::move(*why))) return 0;
        errno = EACCES;
        return -1;
    }
    struct ::stat now {};
    if (::fstatat(held.folder->fd(), held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!same_file(now, st)) {
        errno = ENOENT;  // gone since: what came there stays
        return -1;
    }
    return ::unlinkat(held.folder->fd(), held.name.c_str(), 0);
}

// A descriptor path is the full path of its file already: resolving it would
// trade the held folder for whatever stands at the folder's path now.
int held_full_pathname(sqlite3_vfs*, char const* name, int size, char* out) {
    std::string_view const text(name);
    if (text.starts_with(kDescriptorPrefix)) {
        if (static_cast<int>(text.size()) >= size) return SQLITE_CANTOPEN;
        sqlite3_snprintf(size, out, "%s", name);
        return SQLITE_OK;
    }
    sqlite3_vfs* base = held_vfs().base;
    return base->xFullPathname(base, name, size, out);
}

// The system's VFS under another name, the full path of a descriptor path kept
// as it is, and the system calls of SQLite's file layer that name a file
// taking the held folders' rules (a name outside them goes on as before).
// Registered once, for the life of the process: SQLite keeps the pointers.
HeldVfs& held_vfs() {
    static HeldVfs vfs;
    static bool const once = [] {
        vfs.base = sqlite3_vfs_find("unix");
        if (vfs.base == nullptr || vfs.base->iVersion < 3) return false;
        sqlite3_vfs* base = vfs.base;
        vfs.open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
        vfs.stat = reinterpret_cast<StatCall>(base->xGetSystemCall(base, "stat"));
        vfs.access = reinterpret_cast<AccessCall>(base->xGetSystemCall(base, "access"));
        vfs.unlink = reinterpret_cast<UnlinkCall>(base->xGetSystemCall(base, "unlink"));
        if (!vfs.open || !vfs.stat || !vfs.access || !vfs.unlink) return false;
        struct Override {
            char const* name;
            sqlite3_syscall_ptr call;
        };
        Override const overrides[] = {
            {"open", reinterpret_cast<sqlite3_syscall_ptr>(&held_open)},
            {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&held_stat)},
            {"access", reinterpret_cast<sqlite3_syscall_ptr>(&held_access)},
            {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(&held_unlink)},
        };
        for (auto const& o : overrides)
            if (base->xSetSystemCall(base, o.name, o.call) != SQLITE_OK) {
                for (auto const& put_back : overrides) (void)base->xSetSystemCall(base, put_back.name, nullptr);
                return false;
            }
        vfs.held = *base;
        vfs.held.zName = kHeldVfsName;
        vfs.held.pNext = nullptr;
        vfs.held.xFullPathname = held_full_pathname;
        vfs.registered = sqlite3_vfs_register(&vfs.held, /*makeDflt=*/0) == SQLITE_OK;
        return vfs.registered;
    }();
    (void)once;
    return vfs;
}

// How long a take-over by copy waits for SQLite's lock on a database file
// that another process holds for a moment (a transaction in rollback-journal
// mode); one that has the database open in write-ahead-log mode holds it
// for as long as it keeps it open.
constexpr auto kTakeOverLockWait = std::chrono::milliseconds(1000);

// The log tag of the folder shared with fd's descriptor, or the database's.
std::string log_tag_of(DirHandle const& folder) {
    std::string log_tag(kDatabaseLogTag);
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    for (auto const& entry : folders.entries)
        if (entry.fd == folder.fd() && !entry.folder.expired()) log_tag = entry.log_tag;
    return log_tag;
}

// A file of a database's with a second name, as it was looked at.
struct SharedFile {
    std::string name;
    std::optional<CompanionKind> kind;  // none for the database file
    struct ::stat st {};
};

// The database file of a name in a folder, and those of its files that a
// take-over copies: the database file, its log and its journal where they
// have a second name and no descriptor of this process has them open (the
// shared memory and a super-journal are the held folder's to settle when
// SQLite reaches them). Another user's companion is not among them.
struct SharedFiles {
    struct ::stat database {};
    std::vector<SharedFile> files;
};

SharedFiles shared_files(DirHandle const& folder, std::string const& name) {
    SharedFiles out;
    if (::fstatat(folder.fd(), name.c_str(), &out.database, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(out.database.st_mode))
        return {};  // anything else there is the opening's to judge
    std::pair<std::string, std::optional<CompanionKind>> const names[] = {
        {name, std::nullopt}, {name + "-wal", CompanionKind::Log}, {name + "-journal", CompanionKind::Journal}};
    for (auto const& [member, kind] : names) {
        SharedFile file{member, kind};
        if (!kind)
            file.st = out.database;
        else if (::fstatat(folder.fd(), member.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(file.st.st_mode) || file.st.st_nlink == 1) continue;
        if (kind && file.st.st_uid != ::geteuid() && file.st.st_uid != out.database.st_uid) continue;
        out.files.push_back(std::move(file));
    }
    // A connection of this process uses the database file: its files are
    // used as they are.
    if (out.files.empty() || open_in_this_process(out.database)) return {};
    std::erase_if(out.files, [](SharedFile const& file) { return open_in_this_process(file.st); });
    return out;
}

// Who other than this process has the shared memory beside the database
// name mapped through that name (and so reads and writes its log): none
// where no one does, or where no shared memory of this user's stands there.
std::expected<std::optional<LockHolder>, std::string> shared_memory_user(DirHandle const& folder,
                                                                        std::string const& name) {
    std::string const shm = name + "-shm";
    struct ::stat st {};
    if (::fstatat(folder.fd(), shm.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        open_in_this_process(st))
        return std::optional<LockHolder>{};
    UniqueFd fd(::openat(folder.fd(), shm.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct ::stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return std::optional<LockHolder>{};
    return shared_memory_lock_holder(fd.get());
}

// Why a database's files were not taken as its own: the file another process
// has the database open under (through another name of it) and that
// process, or the system's text.
struct TakeOverRefusal {
    std::optional<std::string> in_use;
    LockHolder holder;
    std::string text;
};

// What keeps a file with a second name from being taken over.
std::string in_use_text(DirHandle const& folder, std::string const& name, LockHolder const& holder) {
    return fmt::format("SQLite's file {} has another name too, under which {} has the database open",
                       debug_quote((folder.path() / name).native()), holder_text(holder));
}

// Takes the database name's files of folder with a second name (shared_files)
// into files of the application's own, each by a copy that takes its name,
// all under SQLite's exclusive lock on the database file, so no other
// process writes any of them meanwhile. Where another process has the
// database open under another name of them (it holds SQLite's lock on the
// file, or has the shared memory beside it mapped), nothing is copied. A
// companion that holds nothing its database needs is left for the held
// folder to move aside.
std::expected<void, TakeOverRefusal> take_database_files(DirHandle const& folder, std::string const& name) {
    std::string const log_tag = log_tag_of(folder);
    for (int look = 0; look < kLooks; ++look) {
        auto const shared = shared_files(folder, name);
        if (shared.files.empty()) return {};
        auto const in_use = [&](LockHolder holder) {
            return std::unexpected(TakeOverRefusal{shared.files.front().name, holder, {}});
        };
        auto const failed = [](std::string text) { return std::unexpected(TakeOverRefusal{{}, {}, std::move(text)}); };
        auto user = shared_memory_user(folder, name);
        if (!user) return failed(std::move(user.error()));
        if (*user) return in_use(**user);
        // The lock is taken through a descriptor of the database file's own
        // (one for writing where the file allows it), which no descriptor of
        // this process shares: none has the file open.
        bool writable = true;
        UniqueFd database(
            ::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!database && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            writable = false;
            database.reset(
                ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        }
        struct ::stat opened {};
        if (!database) {
            if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
            return failed(os_error_text(errno));
        }
        if (::fstat(database.get(), &opened) != 0) return failed(os_error_text(errno));
        if (!same_file(opened, shared.database)) continue;  // changed meanwhile
        auto locked = lock_database_exclusively(database.get(), writable, kTakeOverLockWait);
        if (!locked) {
            if (locked.error().holder) return in_use(*locked.error().holder);
            return failed(std::move(locked.error().text));
        }
        bool changed = false;
        for (auto const& file : shared.files) {
            UniqueFd fd(
                ::openat(folder.fd(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct ::stat now {};
            if (!fd || ::fstat(fd.get(), &now) != 0 || !same_file(now, file.st)) {
                changed = true;
                break;
            }
            if (file.kind && !holds_what_its_database_needs(fd.get(), *file.kind)) continue;
            auto taken = take_over_logged(folder, file.name, fd.get(), file.st, log_tag);
            if (!taken) return failed(std::move(taken.error()));
            if (*taken == TakenOver::Changed) {
                changed = true;
                break;
            }
        }
        if (!changed) return {};
    }
    return {};
}

// Another user's companion of the database name in folder that holds what
// the database needs (its log, its journal, a super-journal): why the
// database is not opened as its files stand; none where there is none.
std::optional<std::string> others_companion(std::shared_ptr<DirHandle const> const& folder, std::string const& name,
                                            std::string const& log_tag) {
    std::vector<std::string> names{name + "-wal", name + "-journal"};
    if (auto entries = folder->names())
        for (auto& entry : *entries)
            if (auto companion = companion_name(entry);
                companion && companion->kind == CompanionKind::SuperJournal && companion->database == name)
                names.push_back(std::move(entry));
    for (auto const& companion : names) {
        HeldName held;
        held.kind = HeldName::Kind::Companion;
        held.folder = folder;
        held.name = companion;
        held.companion = *companion_name(companion);
        held.log_tag = log_tag;
        for (int look = 0; look < kLooks; ++look) {
            struct ::stat st {};
            if (::fstatat(folder->fd(), companion.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            auto const verdict = judge_companion(held, st);
            if (!verdict.other_owner) break;
            auto const holds = others_companion_holds_data(held, st);
            if (!holds) continue;  // changed meanwhile
            if (*holds) return others_companion_text(held, *verdict.other_owner);
            break;
        }
    }
    return std::nullopt;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '~';
}

}  // namespace

bool register_held_folder_vfs() { return held_vfs().registered; }

bool is_companion_name(std::string_view name) { return companion_name(name).has_value(); }

std::uint64_t companions_set_aside(DirHandle const& folder, std::string_view name) {
    struct ::stat st {};
    if (::fstat(folder.fd(), &st) != 0) return 0;
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    auto const found = folders.set_aside.find({st.st_dev, st.st_ino, std::string(name)});
    return found == folders.set_aside.end() ? 0 : found->second;
}

std::shared_ptr<DirHandle const> share_held_folder(DirHandle folder, std::string_view log_tag) {
    struct ::stat st {};
    if (::fstat(folder.fd(), &st) != 0) return std::make_shared<DirHandle const>(std::move(folder));
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    std::erase_if(folders.entries, [](HeldFolderEntry const& e) { return e.folder.expired(); });
    for (auto const& entry : folders.entries)
        if (entry.dev == st.st_dev && entry.ino == st.st_ino)
            if (auto held = entry.folder.lock()) return held;
    auto held = std::make_shared<DirHandle const>(std::move(folder));
    folders.entries.push_back({held, st.st_dev, st.st_ino, held->fd(), std::string(log_tag)});
    return held;
}

std::expected<std::string, std::string> held_database_uri(DirHandle const& folder, std::string_view name) {
    if (!held_vfs().registered) return std::unexpected(std::string("SQLite refused the held-folder file system"));
    std::string const through = fmt::format("{}{}", kDescriptorPrefix, folder.fd());
    // Where no process file system shows the descriptor, nothing is opened.
    struct ::stat held {};
    struct ::stat shown {};
    if (::fstat(folder.fd(), &held) != 0) return std::unexpected(os_error_text(errno));
    if (::stat(through.c_str(), &shown) != 0 || shown.st_dev != held.st_dev || shown.st_ino != held.st_ino)
        return std::unexpected(fmt::format("{} cannot be reached through its descriptor", path_text(folder.path())));
    std::string uri = "file:" + through + "/";
    for (unsigned char c : name) {
        if (unreserved(c))
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
    uri += "?vfs=";
    uri += kHeldVfsName;
    return uri;
}

std::expected<void, std::string> own_database_file(DirHandle const& folder, std::string_view name) {
    auto taken = take_database_files(folder, std::string(name));
    if (taken) return {};
    if (taken.error().in_use)
        return std::unexpected(fmt::format("{} has the database open under its other name",
                                           holder_text(taken.error().holder)));
    return std::unexpected(std::move(taken.error().text));
}

Result<HeldDatabaseFile> hold_database_file(std::filesystem::path const& path, std::string_view log_tag) {
    std::filesystem::path file = path;
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (!ec) file = std::move(real);
    }
    auto folder = DirHandle::open(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
    if (!folder) return std::unexpected(AppError::io(folder.error().text()));
    HeldDatabaseFile held{share_held_folder(std::move(*folder), log_tag), file.filename().string()};
    if (auto refused = others_companion(held.folder, held.name, log_tag_of(*held.folder)))
        return std::unexpected(AppError::database(
            fmt::format("{}. Nothing was changed; the database can be opened once the file is the user's again.",
                        *refused)));
    if (auto taken = take_database_files(*held.folder, held.name); !taken) {
        if (auto const& in_use = taken.error().in_use)
            return std::unexpected(AppError::database(
                fmt::format("{}. Nothing was changed; the database can be opened once that process has ended.",
                            in_use_text(*held.folder, *in_use, taken.error().holder))));
        return std::unexpected(AppError::io(fmt::format("{} has another name too and could not be copied ({})",
                                                        path_text(held.folder->path() / held.name),
                                                        taken.error().text)));
    }
    return held;
}

}  // namespace ravel::storage
