/*
 * Lets git work on a private copy of a checkout's index and then swaps that copy in. index_place
 * opens the folder of the locked index, index_seed reads its bytes and times, IndexCopy::seed
 * writes them under another name, run_on points git at that file, and place() renames it over the
 * index if the index still matches the seed. An IndexCopy keeps only a reference to its DirHandle,
 * so the handle must outlive it. When the index is read, a missing file is a value without bytes,
 * not an error.
 */
#include "git/index_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/output_text.h"

namespace ravel::git::index_copy {

namespace fs = std::filesystem;

std::expected<IndexSeed, std::string> index_seed(DirHandle const& dir, std::string const& name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO; the
    // S_ISREG test below then refuses it.
    auto opened = dir.open_file(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (opened.error().is(ENOENT)) return IndexSeed{};
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(dir.path() / name), opened.error().text()));
    }
    struct stat st {};
    // Asked of the open descriptor, not of the name, so times and bytes come from the same file
    // even if another index is renamed into place meanwhile.
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("couldn't inspect {}", path_text(dir.path() / name)));
    auto bytes = read_to_end(opened->get());
    if (!bytes)
        return std::unexpected(fmt::format("couldn't read {}: {}", path_text(dir.path() / name), os_error_text(bytes.error())));
    IndexSeed seed;
    seed.bytes = std::move(*bytes);
    // Access time first, modification time second: the order utimensat expects when the seed is
    // copied.
    seed.times[0] = st.st_atim;
    seed.times[1] = st.st_mtim;
    return seed;
}

// Two layers of answer: the outer error means the read failed, an empty optional inside means
// there is no such file.
std::expected<std::optional<std::string>, std::string> index_bytes(DirHandle const& dir, std::string const& name) {
    auto read = dir.read_file(name);
    if (read) return std::optional<std::string>(std::move(*read));
    if (read.error().is(ENOENT)) return std::optional<std::string>();
    return std::unexpected(fmt::format("couldn't read {}: {}", path_text(dir.path() / name), read.error().text()));
}

std::expected<IndexCopy, std::string> IndexCopy::seed(DirHandle const& dir, IndexSeed const& from,
                                                            std::string const& named) {
    std::string name = named.empty() ? temporary_name_for(kIndexSubject) : named;
    // No index file is an empty index to git; so is no copy.
    if (!from.bytes) return IndexCopy(dir, std::move(name));
    if (auto written = dir.write_new_file(name, *from.bytes, 0666); !written)
        return std::unexpected(fmt::format("couldn't copy the index: {}", written.error().text()));
    // Built only once the write has succeeded. A failed write therefore unlinks nothing under that
    // name, while a failure to set the times below drops the copy and removes its file.
    IndexCopy copy(dir, std::move(name));
    // With a later time of its own, the copy could make git take a file changed in the same second
    // as the original index for unchanged.
    if (::utimensat(dir.fd(), copy.name_.c_str(), from.times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fmt::format("couldn't give the index's copy its time: {}", os_error_text(errno)));
    return copy;
}

// A moved-from string need not be empty, so the name is exchanged for an empty one; otherwise both
// objects could unlink the same file.
IndexCopy::IndexCopy(IndexCopy&& other) noexcept : dir_(other.dir_), name_(std::exchange(other.name_, {})) {}

IndexCopy::~IndexCopy() {
    // Empty after a move or a successful rename: nothing is left to remove. The unlink results are
    // ignored, because either file may never have been made.
    if (name_.empty()) return;
    ::unlinkat(dir_.fd(), name_.c_str(), 0);
    ::unlinkat(dir_.fd(), (name_ + ".lock").c_str(), 0);
}

// The order matters: flush the copy, compare the live index, tell the caller, rename, then check.
// An error before the rename leaves the index as it was found.
std::expected<void, std::string> IndexCopy::place(std::string const& index_name, IndexSeed const& expected,
                                                     IndexPlacing const& placing) {
    auto const made = index_bytes(dir_, name_);
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(std::string("git left no index to place"));
    {
        // Durable before it takes the index's name.
        auto opened = dir_.open_file(name_, O_RDONLY);
        if (!opened) return std::unexpected(fmt::format("couldn't open the new index: {}", opened.error().text()));
        if (::fsync(opened->get()) != 0)
            return std::unexpected(fmt::format("couldn't flush the new index: {}", os_error_text(errno)));
    }
    auto const live = index_bytes(dir_, index_name);
    if (!live) return std::unexpected(live.error());
    // Compares whole contents, not times. An index that was missing at the start must still be
    // missing, as two empty optionals are equal.
    if (*live != expected.bytes)
        return std::unexpected(std::string("the index was changed while the move held its lock; it was left as "
                                           "it is"));
    // Gets the bytes about to be placed while the old index is still there; an error from it stops
    // the rename.
    if (placing.told)
        if (auto told = placing.told(**made); !told) return std::unexpected(told.error());
    if (auto renamed = dir_.rename(name_, dir_, index_name); !renamed)
        return std::unexpected(fmt::format("couldn't place the new index: {}", renamed.error().text()));
    // Cleared before anything else can return, since the copy's old name is no longer this
    // object's to unlink.
    name_.clear();
    // Only a warning: the rename has already happened, and an error would read as if the old index
    // were still in place.
    if (auto synced = fsync_directory(dir_.path()); !synced)
        spdlog::warn("[git] the new index of {} is in place, but its folder could not be flushed: {}",
                     path_text(dir_.path()), synced.error().message());
    // An error from here on comes after the swap, so a caller can't take it to mean that the index
    // is unchanged.
    auto const now = index_bytes(dir_, index_name);
    if (!now || *now != *made) return std::unexpected(std::string("the index was replaced right after the move placed it"));
    return {};
}

GitResult<GitProcessOutput> run_on(fs::path const& top, fs::path const& index, std::vector<std::string> const& args,
                                   std::string input) {
    // git both reads and writes the file named by GIT_INDEX_FILE, and locks it as that name plus
    // ".lock", which is why ~IndexCopy unlinks that name too.
    PreparedCommand cmd{"git", args, top, {{"GIT_INDEX_FILE", index.string()}}, std::move(input)};
    return command_output_with_timeout(cmd, kSnapshotDeadline, args);
}

GitRun run_full_on(fs::path const& top, fs::path const& index, std::vector<std::string> const& args,
                   std::string input) {
    return to_git_run(run_on(top, index, args, std::move(input)));
}

std::expected<IndexPlace, std::string> index_place(CheckoutIndexLock const& lock) {
    // Splits the path for calls relative to the folder: /r/.git/index becomes a handle on /r/.git
    // and the name "index".
    auto dir = DirHandle::open(lock.index_path().parent_path());
    if (!dir) return std::unexpected(fmt::format("couldn't open the index's folder: {}", dir.error().text()));
    return IndexPlace{std::move(*dir), lock.index_path().filename().string()};
}

std::vector<std::string> intent_to_add_listing() {
    // --no-renames keeps an added entry from being paired with a deleted one and so escaping the
    // filter; -z gives the paths unquoted.
    return {"diff-files", "-z", "--name-only", "--no-renames", "--ignore-submodules=all", "--diff-filter=A"};
}

std::vector<std::string> listed_paths(std::string_view nul_listing) {
    std::vector<std::string> paths;
    // "a", NUL, "b", NUL gives a and b; an empty piece, as after the last NUL, is no path. The
    // paths are copied, so they outlive the listing.
    for (auto const path : split_nul(nul_listing))
        if (!path.empty()) paths.emplace_back(path);
    return paths;
}

std::expected<std::vector<std::string>, std::string> intent_to_add_paths(fs::path const& top, fs::path const& index) {
    auto out = run_on(top, index, intent_to_add_listing());
    if (!out) return std::unexpected(out.error().message());
    // A run that ended with a failing status is told apart from one that gave no output at all;
    // only the former has git's own words to quote.
    if (!out->success())
        return std::unexpected(fmt::format("git diff-files failed: {}", trim(utf8_lossy(out->stderr_bytes))));
    return listed_paths(out->stdout_bytes);
}

}  // namespace ravel::git::index_copy
