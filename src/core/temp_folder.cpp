#include "core/temp_folder.h"

#include <string>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/environment_paths.h"
#include "core/private_folders.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel {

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

OwnResult<DirHandle> open_temporaries_folder() {
    auto shared = find_system_temp_folder();
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto temp = open_judged_folder(*shared);
    if (temp) return std::move(*temp);
    if (!temp.error().stranger) return std::unexpected(std::move(temp.error()));
    // Where other users may rename what the user keeps in the system's
    // folder, or any folder on the way to it, or re-point a link on the way,
    // the application keeps its temporaries in a folder of its own.
    // The data folder's path is absolute, as every path from the environment.
    auto const data = app_data_dir();
    if (!data) return std::unexpected(std::move(temp.error()));
    auto root = open_private_root(*data);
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
