/*
 * Makes a folder for an index git reaches by path, and estimates the room that index needs. Both
 * factories give make_private_scratch_folder a callback that proves the room or writes the seed,
 * and made() turns the outcome into a PrivateIndexFile or an error text. The room functions all
 * end in room_for_index.
 */
#include "git/private_index.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/temp_folder.h"
#include "git/repository_programs.h"

namespace ravel::git {

namespace {

constexpr std::string_view kIndexName = "index";

std::expected<PrivateIndexFile, std::string> made(Result<TemporaryFolder> folder) {
    if (!folder) return std::unexpected(fmt::format("couldn't make a private index: {}", folder.error().text()));
    // Built before the folder is moved from in the return below.
    std::filesystem::path path = folder->path() / std::string(kIndexName);
    return PrivateIndexFile{std::move(*folder), std::move(path)};
}

std::string folder_name(std::string_view purpose) { return fmt::format("ravelthorn-{}.index", purpose); }

}  // namespace

std::expected<PrivateIndexFile, std::string> PrivateIndexFile::make(std::string_view purpose, std::uint64_t room) {
    return made(make_private_scratch_folder(folder_name(purpose), [room](TemporaryFolder const& folder) -> FsResult<void> {
        // A folder without an open handle fails as EBADF, so the handle is never dereferenced
        // empty.
        if (!folder.dir()) return std::unexpected(FsError::system(EBADF, folder.path()));
        return prove_room(*folder.dir(), room);
    }));
}

std::expected<PrivateIndexFile, std::string> PrivateIndexFile::make_seeded(
    std::string_view purpose, std::function<FsResult<void>(DirHandle const& folder, std::string const& name)> const& seed) {
    return made(make_private_scratch_folder(folder_name(purpose), [&](TemporaryFolder const& folder) -> FsResult<void> {
        if (!folder.dir()) return std::unexpected(FsError::system(EBADF, folder.path()));
        return seed(*folder.dir(), std::string(kIndexName));
    }));
}

// A size of 10000 gives 28192 bytes, and a size of 0 still gives the margin of 8192.
std::uint64_t room_for_index(std::uint64_t size) {
    constexpr std::uint64_t kMargin = 8 * 1024;
    return 2 * size + kMargin;
}

std::uint64_t room_for_index_like(std::filesystem::path const& like) {
    struct stat st {};
    // stat follows links, so a linked index counts by its target's size; an empty path, a failed
    // stat or a non-regular file gets the margin alone.
    if (like.empty() || ::stat(like.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return room_for_index(0);
    return room_for_index(static_cast<std::uint64_t>(st.st_size));
}

std::uint64_t room_for_index_of(std::filesystem::path const& checkout) {
    auto const index = index_file_of_run(checkout, std::nullopt);
    return index ? room_for_index_like(*index) : room_for_index(0);
}

}  // namespace ravel::git
