// Private copies of a checkout's index: made beside the index under a
// temporary name of this process (or a name the caller gives), read and
// written by git as GIT_INDEX_FILE, and renamed over the index whole while
// the index still holds what the copy started from. The pieces the index
// lock's reads and the judgement and settlement of a write cut short share.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dir_handle.h"
#include "git/checkout_index_lock.h"
#include "git/git_runner.h"

namespace ravel::git::index_copy {

/// The name of the index file a private copy is made for (the subject of
/// its temporary name).
inline constexpr std::string_view kIndexSubject = "index";

/// The index a copy starts from: its bytes (none: no index file) and its
/// times. git tells a file changed in the second the index was written
/// ("racily clean") by the index file's own time, so a copy keeps it.
using IndexSeed = LockedIndex;

/// The index named in dir, read without blocking: its bytes and times.
std::expected<IndexSeed, std::string> index_seed(DirHandle const& dir, std::string const& name);

/// The index's bytes (none: there is no index file).
std::expected<std::optional<std::string>, std::string> index_bytes(DirHandle const& dir, std::string const& name);

/// A copy of the index beside it that git reads and writes as
/// GIT_INDEX_FILE. It goes, with the lock git takes beside it, when dropped,
/// unless it was placed as the index.
class IndexCopy {
public:
    /// A copy of `from` under `named` (empty: a temporary name of this
    /// process), with from's times.
    static std::expected<IndexCopy, std::string> seed(DirHandle const& dir, IndexSeed const& from,
                                                         std::string const& named = {});

    IndexCopy(IndexCopy&& other) noexcept;
    IndexCopy& operator=(IndexCopy&&) = delete;
    ~IndexCopy();

    std::filesystem::path path() const { return dir_.path() / name_; }

    /// Renames the copy over the index, while the index still holds
    /// expected (placing told right before), and checks after the swap that
    /// the index holds what the copy held.
    std::expected<void, std::string> place(std::string const& index_name, IndexSeed const& expected,
                                           IndexPlacing const& placing = {});

private:
    IndexCopy(DirHandle const& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    DirHandle const& dir_;
    std::string name_;
};

/// git in the checkout's top folder against a private index file, as git
/// applies the repository's configuration for the command; input on its
/// standard input.
GitResult<GitProcessOutput> run_on(std::filesystem::path const& top, std::filesystem::path const& index,
                                   std::vector<std::string> const& args, std::string input = {});

/// The same as one run's outcome.
GitRun run_full_on(std::filesystem::path const& top, std::filesystem::path const& index,
                   std::vector<std::string> const& args, std::string input = {});

/// The index and the folder it lives in, as the lock names them.
struct IndexPlace {
    DirHandle dir;
    std::string name;
};

std::expected<IndexPlace, std::string> index_place(CheckoutIndexLock const& lock);

/// git's listing of an index's intent-to-add entries (`git add -N`): the
/// only entries its comparison of the index with the working tree shows as
/// added; and the paths of such a listing.
std::vector<std::string> intent_to_add_listing();
std::vector<std::string> listed_paths(std::string_view nul_listing);

/// The paths of an index file's intent-to-add entries, as git lists them.
std::expected<std::vector<std::string>, std::string> intent_to_add_paths(std::filesystem::path const& top,
                                                                         std::filesystem::path const& index);

}  // namespace ravel::git::index_copy
