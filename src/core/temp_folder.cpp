#include "core/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/private_folders.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel {

OwnResult<std::filesystem::path> find_system_temp_folder() {
    for (char const* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        char const* dir = std::getenv(name);
        if (!dir || !*dir) continue;
        std::filesystem::path const written(dir);
        if (written.is_absolute()) return written;
        // Taken against the folder the application started in (it never
        // changes its working folder), once: every path made below it is
        // then the same wherever the program handed it runs.
        std::error_code ec;
        std::filesystem::path const start = std::filesystem::current_path(ec);
        if (ec || !start.is_absolute())
            return std::unexpected(OwnEntryError{
                written, std::nullopt,
                fmt::format("{} is a relative path and the working folder it is relative to cannot be found: {}", name,
                            os_error_text(ec ? ec.value() : ENOENT)),
                ec ? ec.value() : ENOENT});
        return start / written;
    }
    return std::filesystem::path("/tmp");
}

std::filesystem::path system_temp_folder() {
    auto found = find_system_temp_folder();
    if (!found) return found.error().path;
    return std::move(*found);
}

OwnResult<DirHandle> open_temporaries_folder() {
    auto shared = find_system_temp_folder();
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto temp = open_judged_folder(*shared);
    if (temp) return std::move(*temp);
    if (!temp.error().stranger) return std::unexpected(std::move(temp.error()));
    // Where other users may rename what the user keeps in the system's
    // folder, or any folder on the way to it, or re-point a link on the way,
    // the application keeps its temporaries in a folder of its own.
    auto const data = app_data_dir();
    if (!data) return std::unexpected(std::move(temp.error()));
    std::error_code ec;
    std::filesystem::path const absolute = std::filesystem::absolute(*data, ec);
    if (ec) return std::unexpected(OwnEntryError{*data, std::nullopt, os_error_text(ec), ec.value()});
    auto root = open_private_root(absolute);
    if (!root) return std::unexpected(std::move(root.error()));
    return open_private_folder_in(*root, kPrivateTemporariesFolder);
}

Result<TemporaryFolder> make_private_scratch_folder(std::string_view name) {
    auto folder = open_temporaries_folder();
    if (!folder) return std::unexpected(AppError::io(folder.error().with_path()));
    auto made = TemporaryFolder::make_in(*folder, temporary_name_for(name));
    if (!made)
        return std::unexpected(AppError::io(fmt::format("{}: {}", path_text(made.error().path), made.error().text())));
    return std::move(*made);
}

}  // namespace ravel
