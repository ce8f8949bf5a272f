#include "app/data_dir_migration.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/own_files.h"
#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel {

namespace fs = std::filesystem;

Result<void> copy_dir_all(DirHandle const& from, DirHandle const& to) {
    auto fail = [](FsError const& error) { return std::unexpected(AppError::io(error.text())); };
    auto names = from.names();
    if (!names) return fail(names.error());
    for (auto const& name : *names) {
        auto kind = from.entry_kind(name);
        if (!kind) return fail(kind.error());
        if (!*kind) continue;  // gone since the listing
        switch (**kind) {
            case EntryKind::Link: {
                // The link itself, as it reads, never what it names.
                std::string target(PATH_MAX, '\0');
                ssize_t const n = ::readlinkat(from.fd(), name.c_str(), target.data(), target.size());
                if (n < 0) return fail(FsError::system(errno, from.path() / name));
                target.resize(static_cast<std::size_t>(n));
                if (::symlinkat(target.c_str(), to.fd(), name.c_str()) != 0)
                    return fail(FsError::system(errno, to.path() / name));
                break;
            }
            case EntryKind::Folder: {
                auto sub = from.folder(name);
                if (!sub) return fail(sub.error());
                auto made = to.folder(name, Missing::Create);
                if (!made) return fail(made.error());
                TRY_VOID(copy_dir_all(*sub, *made));
                break;
            }
            case EntryKind::File:
            case EntryKind::Other:
                // A regular file whole, with its permission bits; anything
                // else (a pipe, a device) stops the copy, never waited on.
                if (auto copied = from.place_copy(name, to, name); !copied) return fail(copied.error());
                break;
        }
    }
    return {};
}

void migrate_legacy_dir(fs::path const& source, fs::path const& target,
                        std::function<void(std::string const&)> const& print) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return;
    // The folders that hold the two are the user's, reached as the system
    // resolves them; below them every step goes through the folder held and
    // nothing is followed: the legacy folder (a link to one too, as the user
    // set it) moves to the new name only while nothing stands there.
    auto from_parent = DirHandle::open(source.parent_path());
    auto to_parent = DirHandle::open(target.parent_path());
    if (!from_parent || !to_parent) return;
    std::string const from_name = source.filename().native(), to_name = target.filename().native();
    auto standing = to_parent->entry_kind(to_name);
    if (!standing || *standing) return;
    print(fmt::format("[migration] Moving data from {} to {}", debug_quote(source.string()),
                      debug_quote(target.string())));
    auto moved = move_to_free_name({*from_parent, from_name}, {*to_parent, to_name}, FreeNameCheck::Exclusive);
    if (moved) return;
    if (moved.error().is(EEXIST)) {
        print(fmt::format("WARNING: Could not migrate data directory: {} appeared meanwhile. Old data remains at {}",
                          debug_quote(target.string()), debug_quote(source.string())));
        return;
    }
    print(fmt::format("[migration] rename failed ({}), trying copy fallback", os_error_text(moved.error().code)));

    // Copy beside the target and move into place only when complete, so a
    // half-copied tree is never taken for the data directory; private from
    // the first file on, as the data folder is.
    std::string const staging = to_name + ".migrating-" + random_alnum(6);
    Result<void> copied;
    {
        auto const made = open_own_folder(*to_parent, staging, {.missing = Missing::Create, .stranger = Stranger::Leave});
        auto const legacy = DirHandle::open(source);
        if (!made)
            copied = std::unexpected(AppError::io(made.error().text()));
        else if (!legacy)
            copied = std::unexpected(AppError::io(legacy.error().text()));
        else
            copied = copy_dir_all(*legacy, made->dir);
    }
    if (copied) {
        if (auto placed = move_to_free_name({*to_parent, staging}, {*to_parent, to_name}, FreeNameCheck::Exclusive);
            !placed)
            copied = std::unexpected(AppError::io(placed.error().text()));
    }
    if (!copied) {
        (void)to_parent->remove_tree(staging);
        print(fmt::format("WARNING: Could not migrate data directory: {}. Old data remains at {}",
                          copied.error().text(), debug_quote(source.string())));
        return;
    }
    // What is left of the legacy tree is harmless; through descriptors only
    // the application's own entries go, never what a link names.
    auto left = remove_own_tree(*from_parent, from_name);
    if (!left) {
        print(fmt::format("[migration] Could not remove the old data directory {}: {}", debug_quote(source.string()),
                          left.error().text()));
        return;
    }
    for (auto const& entry : *left)
        print(fmt::format("[migration] Left {} of the old data directory as it is: it {}",
                          debug_quote((source.parent_path() / entry.name).string()), entry.why));
}

std::array<LegacyDataDirMove, 2> legacy_data_dir_moves(fs::path const& user_data_dir) {
    std::string const former(kFormerAppIdentifier), current(kAppIdentifier);
    return {LegacyDataDirMove{user_data_dir / former, user_data_dir / current},
            LegacyDataDirMove{user_data_dir / (former + ".dev"), user_data_dir / (current + ".dev")}};
}

void migrate_legacy_data_dirs(fs::path const& user_data_dir, std::function<void(std::string const&)> const& print) {
    for (auto const& move : legacy_data_dir_moves(user_data_dir)) migrate_legacy_dir(move.source, move.target, print);
}

}  // namespace ravel
