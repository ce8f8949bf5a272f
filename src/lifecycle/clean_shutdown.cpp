#include "lifecycle/clean_shutdown.h"

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"

namespace ravel {

std::filesystem::path clean_shutdown_marker_path(std::filesystem::path const& database_path) {
    std::filesystem::path p = database_path;
    p += ".clean";
    return p;
}

StartupFlags take_clean_shutdown_marker(std::filesystem::path const& marker_path) {
    StartupFlags flags;
    flags.marker_path = marker_path;
    std::error_code ec;
    if (std::filesystem::symlink_status(marker_path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        std::filesystem::remove(marker_path, ec);
        flags.previous_run_clean = !ec;
    }
    return flags;
}

StartupFlags read_startup_flags(std::filesystem::path const& database_path) {
    // Only a file known to be missing counts as none; an entry that cannot be
    // looked at is taken for an earlier database.
    std::error_code ec;
    bool const had_database =
        std::filesystem::symlink_status(database_path, ec).type() != std::filesystem::file_type::not_found;
    StartupFlags flags = take_clean_shutdown_marker(clean_shutdown_marker_path(database_path));
    flags.first_start = !had_database && !flags.previous_run_clean;
    return flags;
}

bool write_clean_shutdown_marker(std::filesystem::path const& marker_path) {
    auto r = atomic_write_file(marker_path, "1", AtomicWriteOptions{.mode = 0600});  // as all of the data folder
    if (!r) {
        spdlog::warn("[exit] clean-shutdown marker: {}", r.error().message());
        return false;
    }
    return true;
}

}  // namespace ravel
