#include "core/temp_folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/environment_paths.h"
#include "core/private_folders.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel {

namespace {

// Why a folder the user may keep things in cannot hold them, as the folder
// itself tells: not writable, or no block or file left. The error code
// stands for the failure a making there would meet.
struct Unusable {
    int code = 0;
    std::string why;
};

std::optional<Unusable> unusable_held(DirHandle const& folder) {
    if (::faccessat(folder.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == EROFS) return Unusable{EROFS, "is read-only"};
        if (errno == EACCES || errno == EPERM) return Unusable{EACCES, "may not be written"};
    }
    struct statvfs st {};
    if (::fstatvfs(folder.fd(), &st) != 0) return std::nullopt;
    if (st.f_flag & ST_RDONLY) return Unusable{EROFS, "is read-only"};
    // A file system that counts no files (f_files 0) sets no limit on them.
    if (st.f_bavail == 0 || (st.f_files != 0 && st.f_favail == 0)) return Unusable{ENOSPC, "is full"};
    return std::nullopt;
}

std::optional<Unusable> unusable_opening(OwnEntryError const& error) {
    if (error.stranger || !folder_cannot_hold(error.code)) return std::nullopt;
    if (error.code == ENOENT) return Unusable{ENOENT, "is missing"};
    if (error.code == ENOTDIR) return Unusable{ENOTDIR, "is not a folder"};
    if (error.code == EACCES) return Unusable{EACCES, "may not be reached"};
    return Unusable{error.code, "cannot be opened: " + (error.system.empty() ? os_error_text(error.code) : error.system)};
}

// The temporaries folder, and where it is the data folder's stand-in, the
// system's folder and why it was passed over.
struct TemporariesFolder {
    DirHandle dir;
    bool stand_in = false;
    std::filesystem::path system;
    std::string system_why;
};

OwnResult<TemporariesFolder> open_folder_for_temporaries() {
    auto shared = find_system_temp_folder();
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto temp = open_judged_folder(*shared);
    std::string why;
    if (temp) {
        auto const unusable = unusable_held(*temp);
        if (!unusable) return TemporariesFolder{std::move(*temp), false, *shared, {}};
        why = unusable->why;
        // Without a data folder the making goes where it would have gone,
        // and fails with the system's words.
        if (!app_data_dir()) return TemporariesFolder{std::move(*temp), false, *shared, {}};
    } else {
        auto const unusable = unusable_opening(temp.error());
        // Where other users may rename what the user keeps in the system's
        // folder, or any folder on the way to it, or re-point a link on the
        // way, the application keeps its temporaries in a folder of its own;
        // so it does where the system's folder cannot hold them.
        if (!temp.error().stranger && !unusable) return std::unexpected(std::move(temp.error()));
        if (!app_data_dir()) return std::unexpected(std::move(temp.error()));
        why = unusable ? unusable->why : temp.error().text();
    }
    auto stand_in = open_temporaries_stand_in();
    if (!stand_in) return std::unexpected(std::move(stand_in.error()));
    return TemporariesFolder{std::move(*stand_in), true, *shared, std::move(why)};
}

std::string failure_text(FsError const& error) {
    if (error.kind != FsError::Kind::System || error.path.empty()) return error.text();
    return fmt::format("{}: {}", path_text(error.path), error.text());
}

AppError neither_holds(std::filesystem::path const& system, std::string const& system_why,
                       std::filesystem::path const& stand_in, std::string const& stand_in_why) {
    return AppError::io(fmt::format(
        "neither the system's temporaries folder {} nor the data folder's own {} could hold it ({}: {}; {}: {})",
        path_text(system), path_text(stand_in), path_text(system), system_why, path_text(stand_in), stand_in_why));
}

// The data folder's stand-in's path, for a message where it could not be
// opened.
std::filesystem::path stand_in_path() {
    auto const data = app_data_dir();
    return data ? *data / kPrivateTemporariesFolder : std::filesystem::path(kPrivateTemporariesFolder);
}

}  // namespace

OwnResult<std::filesystem::path> find_system_temp_folder() {
    for (char const* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        auto found = find_environment_path(name);
        if (!found)
            return std::unexpected(
                OwnEntryError{found.error().written, std::nullopt, found.error().text(), found.error().code});
        if (*found) return std::move(**found);
    }
    return std::filesystem::path("/tmp");
}

std::filesystem::path system_temp_folder() {
    auto found = find_system_temp_folder();
    if (!found) return found.error().path;
    return std::move(*found);
}

bool folder_cannot_hold(int code) {
    switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EROFS:
    case EACCES:
    case ENOSPC:
    case EDQUOT: return true;
    default: return false;
    }
}

std::optional<std::string> system_temporaries_unusable() {
    auto shared = find_system_temp_folder();
    if (!shared) return std::nullopt;
    auto temp = open_judged_folder(*shared);
    auto const unusable = temp ? unusable_held(*temp) : unusable_opening(temp.error());
    if (!unusable) return std::nullopt;
    return unusable->why;
}

OwnResult<DirHandle> open_temporaries_folder() {
    auto opened = open_folder_for_temporaries();
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->dir);
}

OwnResult<DirHandle> open_temporaries_stand_in() {
    // The data folder's path is absolute, as every path from the environment.
    auto const data = app_data_dir();
    if (!data) return std::unexpected(OwnEntryError{{}, std::nullopt, os_error_text(ENOENT), ENOENT});
    auto root = open_private_root(*data);
    if (!root) return std::unexpected(std::move(root.error()));
    return open_private_folder_in(*root, kPrivateTemporariesFolder);
}

Result<void> make_in_temporaries(TemporaryMaking const& make) {
    auto opened = open_folder_for_temporaries();
    if (!opened) return std::unexpected(AppError::io(opened.error().with_path()));
    auto first = make(opened->dir);
    if (first) return {};
    if (!folder_cannot_hold(first.error().code)) return std::unexpected(AppError::io(failure_text(first.error())));
    if (opened->stand_in)
        return std::unexpected(neither_holds(opened->system, opened->system_why, opened->dir.path(), first.error().text()));
    // The system's folder seemed able to hold it and was not: the data
    // folder's stands in for this making.
    auto stand_in = open_temporaries_stand_in();
    if (!stand_in) {
        if (!app_data_dir()) return std::unexpected(AppError::io(failure_text(first.error())));
        return std::unexpected(neither_holds(opened->system, first.error().text(), stand_in_path(), stand_in.error().cause()));
    }
    auto second = make(*stand_in);
    if (second) return {};
    if (!folder_cannot_hold(second.error().code)) return std::unexpected(AppError::io(failure_text(second.error())));
    return std::unexpected(neither_holds(opened->system, first.error().text(), stand_in->path(), second.error().text()));
}

Result<TemporaryFolder> make_private_scratch_folder(std::string_view name, ScratchFilling const& fill) {
    std::optional<TemporaryFolder> made;
    auto const done = make_in_temporaries([&](DirHandle const& folder) -> FsResult<void> {
        auto folder_made = TemporaryFolder::make_in(folder, temporary_name_for(name));
        if (!folder_made) return std::unexpected(std::move(folder_made.error()));
        // A folder that cannot hold what goes in it goes at once.
        if (fill)
            if (auto filled = fill(*folder_made); !filled) return std::unexpected(std::move(filled.error()));
        made.emplace(std::move(*folder_made));
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*made);
}

FsResult<void> prove_room(DirHandle const& folder, std::uint64_t bytes) {
    if (bytes == 0) return {};
    std::string const name = temporary_name_for("room");
    auto file = folder.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return std::unexpected(std::move(file.error()));
    int failed = 0;
    if (::fallocate(file->get(), 0, 0, static_cast<off_t>(bytes)) != 0) {
        failed = errno;
        if (failed == EOPNOTSUPP || failed == ENOSYS || failed == EINVAL) {
            // Where nothing can be reserved, one block written still tells a
            // full file system.
            std::string const block(std::min<std::uint64_t>(bytes, 4096), '\0');
            failed = ::write(file->get(), block.data(), block.size()) == static_cast<ssize_t>(block.size()) ? 0
                     : errno                                                                         ? errno
                                                                                                     : ENOSPC;
        }
    }
    file->reset();
    auto removed = folder.remove_file(name);
    if (failed) return std::unexpected(FsError::system(failed, folder.path()));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

}  // namespace ravel
