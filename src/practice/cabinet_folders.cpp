/*
 * Opens folders below a cabinet root and turns full paths into the root-relative form that
 * cabinet_folder takes.
 */
#include "practice/cabinet_folders.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

FsResult<DirHandle> cabinet_folder(stdfs::path const& root, stdfs::path const& relative, Missing missing) {
    auto cabinet = missing == Missing::Create ? DirHandle::open_creating(root) : DirHandle::open(root);
    if (!cabinet) return std::unexpected(std::move(cabinet.error()));
    return cabinet->folder_at(relative, missing);
}

std::optional<stdfs::path> below_root(stdfs::path const& root, stdfs::path const& path) {
    stdfs::path const relative = path.lexically_relative(root);
    if (relative.empty() || relative == "." || relative.is_absolute()) return std::nullopt;
    // Leading ".." parts mean path lies outside root: root /a/b with path /a/c gives ../c, hence
    // none.
    for (auto const& part : relative)
        if (part == "..") return std::nullopt;
    return relative;
}

}  // namespace ravel::practice
