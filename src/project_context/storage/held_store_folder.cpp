#include "project_context/storage/held_store_folder.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/fs.h"

namespace ravel::project_context::storage {

namespace {

constexpr char kHeldVfs[] = "ravel-held-folder";
constexpr std::string_view kDescriptorPrefix = "/proc/self/fd/";

// The system's VFS under another name, the full path of a descriptor path
// kept as it is; registered once, for the life of the process.
struct HeldVfs {
    sqlite3_vfs* base = nullptr;
    sqlite3_vfs held{};
    bool registered = false;
};

int held_full_pathname(sqlite3_vfs* vfs, char const* name, int size, char* out);

HeldVfs& held_vfs() {
    static HeldVfs vfs;
    // Registered where it lives: SQLite keeps the pointer.
    static bool const once = [] {
        vfs.base = sqlite3_vfs_find("unix");
        if (vfs.base == nullptr) return false;
        vfs.held = *vfs.base;
        vfs.held.zName = kHeldVfs;
        vfs.held.pNext = nullptr;
        vfs.held.xFullPathname = held_full_pathname;
        vfs.registered = sqlite3_vfs_register(&vfs.held, /*makeDflt=*/0) == SQLITE_OK;
        return vfs.registered;
    }();
    (void)once;
    return vfs;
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

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '~';
}

struct FolderKey {
    dev_t dev;
    ino_t ino;
    bool operator<(FolderKey const& o) const { return std::pair(dev, ino) < std::pair(o.dev, o.ino); }
};

// The folders shared now, by identity; an entry whose folder is no longer
// shared is taken over by the next one.
struct SharedFolders {
    std::mutex mutex;
    std::map<FolderKey, std::weak_ptr<DirHandle const>> folders;
};

SharedFolders& shared_folders() {
    static SharedFolders shared;
    return shared;
}

}  // namespace

std::shared_ptr<DirHandle const> share_store_folder(DirHandle folder) {
    struct ::stat st {};
    if (::fstat(folder.fd(), &st) != 0) return std::make_shared<DirHandle const>(std::move(folder));
    FolderKey const key{st.st_dev, st.st_ino};
    auto& shared = shared_folders();
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.folders.begin(); it != shared.folders.end();)
        it = it->second.expired() ? shared.folders.erase(it) : std::next(it);
    if (auto it = shared.folders.find(key); it != shared.folders.end())
        if (auto held = it->second.lock()) return held;
    auto held = std::make_shared<DirHandle const>(std::move(folder));
    shared.folders[key] = held;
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
    uri += kHeldVfs;
    return uri;
}

}  // namespace ravel::project_context::storage
