#include "core/temp_folder.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/private_folders.h"
#include "core/fs.h"

namespace ravel {

std::filesystem::path system_temp_folder() {
    for (char const* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (char const* dir = std::getenv(name); dir && *dir) return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

OwnResult<DirHandle> open_temporaries_folder() {
    std::filesystem::path const shared = system_temp_folder();
    auto temp = DirHandle::open(shared);
    if (!temp) return std::unexpected(OwnEntryError{shared, std::nullopt, temp.error().text(), temp.error().code});
    auto judged = judge_shared_folder(*temp);
    if (judged) return std::move(*temp);
    // Where other users may rename what the user keeps in the system's
    // folder, the application keeps its temporaries in a folder of its own.
    auto const data = app_data_dir();
    if (!data) return std::unexpected(std::move(judged.error()));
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
