#include "app/data_dir_migration.h"

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel {

namespace fs = std::filesystem;

Result<void> copy_dir_all(fs::path const& source, fs::path const& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(AppError::io(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(AppError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(AppError::io(ec));
        fs::path const& from = it->path();
        fs::path to = target / from.filename();
        auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(AppError::io(ec));
        if (fs::is_symlink(status)) {
            fs::copy_symlink(from, to, ec);
        } else if (fs::is_directory(status)) {
            TRY_VOID(copy_dir_all(from, to));
            continue;
        } else {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) return std::unexpected(AppError::io(ec));
    }
    if (ec) return std::unexpected(AppError::io(ec));
    return {};
}

void migrate_legacy_dir(fs::path const& source, fs::path const& target,
                        std::function<void(std::string const&)> const& print) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
    print(fmt::format("[migration] Moving data from {} to {}", debug_quote(source.string()),
                      debug_quote(target.string())));
    fs::rename(source, target, ec);
    if (!ec) return;
    print(fmt::format("[migration] rename failed ({}), trying copy fallback", os_error_text(ec)));

    // Copy beside the target and rename into place only when complete, so a
    // half-copied tree is never taken for the data directory.
    fs::path staging = target;
    staging += ".migrating-" + random_alnum(6);
    // Private from the first file on, as the data folder is.
    auto copied = create_private_directory(staging);
    if (copied) copied = copy_dir_all(source, staging);
    if (copied) {
        fs::rename(staging, target, ec);
        if (ec) copied = std::unexpected(AppError::io(ec));
    }
    if (!copied) {
        if (auto parent = DirHandle::open(staging.parent_path())) (void)parent->remove_tree(staging.filename().native());
        print(fmt::format("WARNING: Could not migrate data directory: {}. Old data remains at {}",
                          copied.error().text(), debug_quote(source.string())));
        return;
    }
    // What is left of the legacy tree is harmless; through descriptors only
    // the application's own entries go, never what a link names.
    auto parent = DirHandle::open(source.parent_path());
    auto left = parent ? remove_own_tree(*parent, source.filename().native()) : std::unexpected(parent.error());
    if (!left) {
        print(fmt::format("[migration] Could not remove the old data directory {}: {}", debug_quote(source.string()),
                          left.error().text()));
        return;
    }
    for (auto const& entry : *left)
        print(fmt::format("[migration] Left {} of the old data directory as it is: it {}",
                          debug_quote((source.parent_path() / entry.name).string()), entry.why));
}

void migrate_legacy_data_dirs(fs::path const& user_data_dir, std::function<void(std::string const&)> const& print) {
    std::string former(kFormerAppIdentifier), current(kAppIdentifier);
    migrate_legacy_dir(user_data_dir / former, user_data_dir / current, print);
    migrate_legacy_dir(user_data_dir / (former + ".dev"), user_data_dir / (current + ".dev"), print);
}

}  // namespace ravel
