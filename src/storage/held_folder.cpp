#include "storage/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/text.h"

namespace ravel::storage {

namespace {

constexpr char kHeldVfsName[] = "ravel-held-folder";
constexpr std::string_view kDescriptorPrefix = "/proc/self/fd/";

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
// (its folder, name and log tag), another file in one, or none of those.
struct HeldName {
    enum class Kind { Elsewhere, HeldFile, Companion, UnknownFolder } kind = Kind::Elsewhere;
    std::shared_ptr<DirHandle const> folder;
    std::string name;
    std::string log_tag;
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
    out.kind = is_companion_name(name) ? HeldName::Kind::Companion : HeldName::Kind::HeldFile;
    if (out.kind != HeldName::Kind::Companion) return out;
    out.name = std::string(name);
    auto& folders = held_folders();
    std::lock_guard lock(folders.mutex);
    for (auto const& entry : folders.entries) {
        if (entry.fd != fd) continue;
        if (auto folder = entry.folder.lock()) {
            out.folder = std::move(folder);
            out.log_tag = entry.log_tag;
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

void log_moved_aside(std::string const& log_tag, MovedAside const& moved) {
    spdlog::warn("{} SQLite's file {} {}; it was moved aside to {}", log_tag, debug_quote(moved.from.native()),
                 moved.why, debug_quote(moved.to.native()));
}

// Moves the stranger at the companion's name aside whole and names it; false
// when it could not be moved. errno is kept as it was.
bool move_stranger_aside(HeldName const& held, std::string why) {
    int const saved = errno;
    auto moved = move_aside(*held.folder, held.name, why);
    if (moved)
        log_moved_aside(held.log_tag, *moved);
    else
        spdlog::warn("{} SQLite's file {} {}; it could not be moved aside ({}) and is left as it is", held.log_tag,
                     debug_quote((held.folder->path() / held.name).native()), why, moved.error());
    errno = saved;
    return moved.has_value();
}

// Looks at the companion's name: ENOENT for nothing there, and for a stranger,
// which is moved aside first; 0 with st filled for an own file.
int look_at_companion(HeldName const& held, struct ::stat& st) {
    if (::fstatat(held.folder->fd(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (auto why = not_an_own_file(st)) {
        move_stranger_aside(held, std::move(*why));
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int held_open(char const* path, int flags, int mode) {
    auto const held = held_name(path);
    switch (held.kind) {
    case HeldName::Kind::Elsewhere: return held_vfs().open(path, flags, mode);
    case HeldName::Kind::UnknownFolder: errno = EACCES; return -1;
    case HeldName::Kind::HeldFile: {
        // Never waited on: a pipe at the database's name answers at once.
        int const fd = held_vfs().open(path, flags | O_NONBLOCK, mode);
        if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
            int const now = ::fcntl(fd, F_GETFL);
            if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
        }
        return fd;
    }
    case HeldName::Kind::Companion: break;
    }
    // An exclusive creation meets nothing but a free name.
    if (flags & O_EXCL)
        return ::openat(held.folder->fd(), held.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        static_cast<mode_t>(mode));
    auto file = open_own_file(*held.folder, held.name, flags & ~(O_CREAT | O_EXCL | O_TRUNC),
                              {.missing = (flags & O_CREAT) ? Missing::Create : Missing::Fail,
                               .stranger = Stranger::MoveAside});
    int const saved = errno;
    if (file && file->moved_aside) log_moved_aside(held.log_tag, *file->moved_aside);
    if (!file) {
        if (file.error().stranger)
            spdlog::warn("{} SQLite's file {}; it is left as it is", held.log_tag, file.error().with_path());
        errno = file.error().code != 0 ? file.error().code : EACCES;
        return -1;
    }
    errno = saved;
    return file->fd.release();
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

// SQLite removes a companion it is done with: only the application's own file
// goes; a stranger is moved aside whole, which frees the name all the same.
int held_unlink(char const* path) {
    auto const held = held_name(path);
    if (auto done = unless_companion(held, [&] { return held_vfs().unlink(path); })) return *done;
    auto removed = remove_own_file(*held.folder, held.name);
    if (!removed) {
        errno = removed.error().code != 0 ? removed.error().code : EIO;
        return -1;
    }
    if (removed->left) {
        if (move_stranger_aside(held, std::move(*removed->left))) return 0;
        errno = EACCES;
        return -1;
    }
    if (!removed->removed) {
        errno = ENOENT;
        return -1;
    }
    return 0;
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

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '~';
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool register_held_folder_vfs() { return held_vfs().registered; }

bool is_companion_name(std::string_view name) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    constexpr std::size_t kSuperJournalDigits = 9;
    constexpr std::string_view kSuperJournal = "-mj";
    if (name.size() <= kSuperJournal.size() + kSuperJournalDigits) return false;
    std::string_view const tail = name.substr(name.size() - kSuperJournal.size() - kSuperJournalDigits);
    if (!tail.starts_with(kSuperJournal)) return false;
    for (char c : tail.substr(kSuperJournal.size()))
        if (!is_upper_hex(c)) return false;
    return true;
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
    return HeldDatabaseFile{share_held_folder(std::move(*folder), log_tag), file.filename().string()};
}

}  // namespace ravel::storage
