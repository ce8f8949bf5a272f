// What one look at a checkout's working tree keeps for the looks after it
// (the basis a second look compares with), where the checkout's top and
// index are, and the small helpers the parts of the snapshot share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/index_paths.h"
#include "git/worktree_snapshot.h"
#include "git/worktree_snapshot_index.h"

namespace ravel::git {

// One path the snapshot took from the working tree (or left out), as it took
// it: what the path was just before git looked at it, and its entry in the
// snapshot's index.
struct ListedPath {
    enum class Seen { Missing, Directory, Present };
    std::string path;
    Seen seen = Seen::Missing;
    std::optional<IndexEntry> taken;
    /// The stat data of a file there that the snapshot left out (one the
    /// index does not hold that the ignore rules leave out), as the look
    /// found it.
    std::optional<struct stat> stat;
};

/// A file outside the working tree a look's answer depends on, with its stat
/// data as the look found it (none: it was not there).
struct FencedFile {
    std::filesystem::path path;
    std::optional<struct stat> stat;
};

/// What a look compares at a later look (see worktree_snapshot.h).
struct ReadingBasis {
    std::filesystem::path top;
    std::filesystem::path index;
    std::string index_digest;
    std::string status;
    /// Untracked listed paths that existed: the ignore rules left them in,
    /// and must still.
    std::vector<std::string> untracked;
    /// Listed files there that the index does not hold and the listing does
    /// not name untracked (a staged deletion): the ignore rules left them out
    /// (listing_ignored, sorted), and must still, or git would list them
    /// untracked and "add -A" take them.
    std::vector<std::string> listing_candidates;
    std::vector<std::string> listing_ignored;
    std::vector<ListedPath> listed;
    /// Every folder of the working tree git's status walks (those holding
    /// tracked or listed files, and the others the ignore rules leave in),
    /// with their stat data.
    std::vector<std::pair<std::string, struct stat>> folders;
    /// What those folders hold besides tracked and listed paths: each left
    /// out by the ignore rules, sorted.
    std::vector<std::string> ignored_unlisted;
    /// The file system's clock before git read the status: a file changed at
    /// or after it may have changed again since within the same clock tick,
    /// unseen in its stat data.
    timespec looked_at{};
    std::string tree;
    std::optional<std::string> index_tree;
    /// The repository's index as the look read it (for a later look whose
    /// index file holds the same bytes, and whose entries at the paths not
    /// listed must be these).
    std::shared_ptr<IndexState const> index_state;
    /// git's refresh of that index in the look's private copy (the same
    /// entries, their stat data brought up to the files'), where git
    /// refreshed anything: it stands for index_state while the repository's
    /// index holds index_state's bytes (worktree_snapshot_refresh.h).
    std::shared_ptr<IndexState const> refreshed;
    /// The configuration, attributes, ignore and sparse-checkout files and
    /// the pack folder, as the look found them; proven when none of them
    /// changed within the file system's time step of the look.
    std::vector<FencedFile> fence;
    bool fence_proven = false;
    /// Where the snapshot's own objects were loose files (a prune removes
    /// them): their fan-out folders, or the files of a folder written within
    /// the file system's time step.
    std::vector<FencedFile> object_folders;
    std::vector<std::filesystem::path> loose_objects;
    /// Whether the look took the listed files' bytes as they are (no
    /// attributes or conversion applied), so that a later look taking them
    /// the same way may keep what it took.
    bool taken_as_is = false;
};

namespace snapshot_parts {

/// Where the checkout's top folder and index file are.
struct Located {
    std::filesystem::path top;
    std::filesystem::path index;
};

// The entries set back to HEAD's go on the update's command line (the paths
// it takes from the working tree on its standard input); more than this is
// left to the plain way.
constexpr std::size_t kMaxUpdateArgBytes = 256 * 1024;

/// Work on many files is spread over at most this many threads.
constexpr std::size_t kMaxStatThreads = 16;

/// git run in dir for the snapshot (its deadline; the repository's programs
/// never started, unless programs is ConfiguredPrograms::AsGit: the snapshot
/// a write takes runs the repository's filters as git add runs them).
/// Its output is held within the bound of every read; answers are the exits
/// other than 0 it takes for git's answer.
GitRead<GitReply> run_in(std::filesystem::path const& dir, std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env = {}, std::string input = {},
                         ConfiguredPrograms programs = ConfiguredPrograms::Never,
                         std::vector<GitExitAnswer> const& answers = {});
/// What a snapshot's own runs start of the repository's programs:
/// ConfiguredPrograms::AsGit stays, any other is Never.
ConfiguredPrograms snapshot_programs(ConfiguredPrograms asked);
/// Paths as git's "-z --stdin" reads them.
std::string nul_terminated(std::vector<std::string> const& paths);
/// What a query run against a private index printed (decoded, not trimmed)
/// where git answered; nothing where it gave no answer.
std::optional<std::string> private_index_query(std::filesystem::path const& dir,
                                               std::filesystem::path const& index_file,
                                               std::vector<std::string> const& args);
/// git's standard output, trimmed, when it exited 0.
std::optional<std::string> trimmed_success(GitRead<GitReply> const& out);
/// What is at path now: nothing, a folder or something else.
ListedPath::Seen seen_at(std::filesystem::path const& path);
/// Of paths (relative to top), the ones the ignore rules leave out, sorted;
/// nothing when git could not answer.
std::optional<std::vector<std::string>> ignored_of(std::filesystem::path const& top,
                                                   std::vector<std::string> const& paths);
/// The listed paths of a look, sorted.
std::vector<std::string_view> sorted_listed_paths(ReadingBasis const& basis);
/// The reading a look's basis gives.
WorktreeReading reading_of(std::shared_ptr<ReadingBasis const> basis, ReadingOptions options);

// Looks up paths below top from their folders: the folder of a path is
// opened only when it is not the last path's, so a sorted run of paths in
// one folder opens it once and the kernel walks one name per path, not the
// whole path.
class FolderCursor {
public:
    explicit FolderCursor(std::filesystem::path const& top) : top_(top) {}

    // Where a path stands: its folder open (fd, or -1 with the open's errno
    // in error) and its name within that folder (valid until the next call).
    struct Place {
        int fd;
        int error;
        char const* name;
    };

    Place at(std::string_view path) {
        std::size_t const slash = path.rfind('/');
        std::string_view const folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (!opened_ || folder != folder_) {
            std::filesystem::path const in = folder.empty() ? top_ : top_ / folder;
            fd_ = UniqueFd(::open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            error_ = fd_.valid() ? 0 : errno;
            folder_.assign(folder);
            opened_ = true;
        }
        name_.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
        return Place{fd_.get(), error_, name_.c_str()};
    }

private:
    std::filesystem::path const& top_;
    std::string folder_;
    UniqueFd fd_;
    int error_ = 0;
    bool opened_ = false;
    std::string name_;
};

}  // namespace snapshot_parts
}  // namespace ravel::git
