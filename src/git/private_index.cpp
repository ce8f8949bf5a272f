#include "git/private_index.h"

#include <fmt/format.h>

#include "core/temp_folder.h"

namespace ravel::git {

std::expected<PrivateIndexFile, std::string> PrivateIndexFile::make(std::string_view purpose) {
    auto folder = make_private_scratch_folder(fmt::format("ravelthorn-{}.index", purpose));
    if (!folder) return std::unexpected(fmt::format("couldn't make a private index: {}", folder.error().text()));
    std::filesystem::path path = folder->path() / "index";
    return PrivateIndexFile{std::move(*folder), std::move(path)};
}

}  // namespace ravel::git
