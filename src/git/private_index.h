// A private index file for git: reached by git through its path, in a folder
// of its own that no other user can rename, replace or plant anything in.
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


#include <string_view>

#include "core/temporary_files.h"

namespace ravel::git {

/// A private index file git is handed by its path: "index" in a 0700 folder
/// of its own made in the temporaries folder (core's
/// make_private_scratch_folder, at
/// temporary_name_for("ravelthorn-{purpose}.index")), where no other user
/// can rename, replace or plant anything, so git reads only what the
/// application put there. The folder goes, with the index and any lock git
/// left beside it, when this is dropped; one a crash leaves is swept at the
/// next start.
struct PrivateIndexFile {
    /// A new one; the error says why its folder could not be made.
    static std::expected<PrivateIndexFile, std::string> make(std::string_view purpose);

    TemporaryFolder folder;      ///< the index's own folder
    std::filesystem::path path;  ///< the index in it, made by whoever writes it first
};

}  // namespace ravel::git

namespace ravel::git::private_index {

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
class PrivateIndex {
public:
    /// A copy of `from` under `named` (empty: a temporary name of this
    /// process), with from's times.
    static std::expected<PrivateIndex, std::string> seed(DirHandle const& dir, IndexSeed const& from,
                                                         std::string const& named = {});

    PrivateIndex(PrivateIndex&& other) noexcept;
    PrivateIndex& operator=(PrivateIndex&&) = delete;
    ~PrivateIndex();

    std::filesystem::path path() const { return dir_.path() / name_; }

    /// Renames the copy over the index, while the index still holds
    /// expected (placing told right before), and checks after the swap that
    /// the index holds what the copy held.
    std::expected<void, std::string> place(std::string const& index_name, IndexSeed const& expected,
                                           IndexPlacing const& placing = {});

private:
    PrivateIndex(DirHandle const& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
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

}  // namespace ravel::git::private_index
