// Placing a new database file whole: an unnamed file in the target's folder
// receives the image and is synced before it gets a name, and the name is
// given with link, which never replaces what is there.
#include "storage/new_file_schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel::storage {

namespace {

AppError placing_error(std::string_view what, std::string const& path, int err) {
    return AppError::io(fmt::format("{} for {}: {}", what, path, os_error_text(err)));
}

// Whether path names nothing, not even a dangling link.
bool names_nothing(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<bool> place_database_image(std::string const& path, std::string_view image) {
    std::filesystem::path const target(path);
    std::filesystem::path const folder = target.has_parent_path() ? target.parent_path() : ".";
    // Unnamed until linked: a crash before the link leaves nothing behind.
    // The user's alone; SQLite gives the journal and log the same mode.
    int const raw = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(placing_error("Cannot create the new database file", path, errno));
    UniqueFd const file(raw);
    if (!write_all_bytes(file.get(), image))
        return std::unexpected(placing_error("Cannot write the new database file", path, errno));
    if (::fdatasync(file.get()) != 0)
        return std::unexpected(placing_error("Cannot sync the new database file", path, errno));
    std::string const self = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(placing_error("Cannot name the new database file", path, errno));
    }
    // The name is made durable too. The file is whole already; should the
    // sync fail, SQLite syncs the folder again before its first commit.
    if (auto synced = fsync_directory(folder); !synced)
        spdlog::warn("[database] the folder of the new file {} could not be synced: {}", path,
                     synced.error().message());
    return true;
}

Result<std::shared_ptr<Database>> open_main_database(std::string const& path, NewDatabaseFile const& new_file,
                                                     std::span<StoreMigration const> store_migrations) {
    if (new_file.image && sqlite::names_plain_file(path) && names_nothing(path)) {
        if (auto placed = place_database_image(path, new_file.image()); !placed)
            spdlog::warn("[database] the new file's image was not placed ({}); SQLite creates the file",
                         placed.error().message());
    }
    return open_with_new_schema(path, new_file.statements, store_migrations);
}

}  // namespace ravel::storage
