#include "git/worktree_snapshot_plain.h"

#include <algorithm>
#include <future>

#include "git/git_runner.h"
#include "git/index_paths.h"
#include "git/object_format.h"
#include "git/worktree_snapshot_index.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The plain way: HEAD's tree read into a private index, then the add command
// and write-tree.

namespace {

// The path of each "ls-tree -r -z" line ("<mode> <type> <id>\t<path>"), when
// every object id is a whole one (of either object format).
std::optional<std::vector<std::string>> tree_paths(std::string_view listing) {
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t const nul = listing.find('\0', at);
        if (nul == std::string_view::npos) return std::nullopt;
        std::string_view const line = listing.substr(at, nul - at);
        at = nul + 1;
        std::size_t const tab = line.find('\t');
        std::size_t const space = line.rfind(' ', tab);
        if (tab == std::string_view::npos || space == std::string_view::npos ||
            !format_of_object_id(line.substr(space + 1, tab - space - 1)))
            return std::nullopt;
        paths.emplace_back(line.substr(tab + 1));
    }
    return paths;
}

// "add -A" run on a copy of the repository's index gives the same index as
// on HEAD's tree read into that copy, when the copy tracks exactly HEAD's
// paths with plain stage-0 entries: "add -A" then sets every entry from the
// working file (or drops it) and adds the same untracked files, whichever
// content the entry held before. That saves the "read-tree" pass over the
// whole index. head_listing is the output of "ls-tree -r -z --full-tree HEAD".
bool copy_stands_for_head(std::string_view index_bytes, std::optional<GitProcessOutput> const& head_listing) {
    if (!head_listing || !head_listing->success()) return false;
    auto tracked = plain_index_paths(index_bytes);
    if (!tracked) return false;
    auto head_paths = tree_paths(head_listing->stdout_bytes);
    if (!head_paths || head_paths->size() != tracked->size()) return false;
    std::sort(tracked->begin(), tracked->end());
    std::sort(head_paths->begin(), head_paths->end());
    return *tracked == *head_paths;
}

// What the in-process reading tells of an index for the snapshot.
enum class IndexKind {
    // No entry carries a flag that changes what "add" does with its file,
    // and the index is neither sparse nor split: the private index may start
    // from HEAD's tree.
    Plain,
    // An entry is assume-unchanged, skip-worktree or intent-to-add, or the
    // index is sparse or split: "add" must act on a copy of it.
    Flagged,
    // The reading does not know the file: a copy of it is set to HEAD's tree
    // by a one-way merge, which keeps the flags of the entries HEAD holds as
    // they are.
    Unread,
};

// The index of either object format.
IndexKind kind_for_add(std::string_view index_bytes) {
    for (std::size_t const oid_bytes : {std::size_t{20}, std::size_t{32}})
        if (auto steers = index_steers_add(index_bytes, oid_bytes))
            return *steers ? IndexKind::Flagged : IndexKind::Plain;
    return IndexKind::Unread;
}

// A private-index run of the copied index: git writes it whole even where
// the repository's index is split, so no shared index file is written into
// the repository's folder.
std::vector<std::string> unsplit(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "core.splitIndex=false"});
    return args;
}

}  // namespace

// The plain way; real_index is the repository's index file when known. A
// query, when given, runs against the private index beside "write-tree".
SnapshotQuery snapshot_by_adding(fs::path const& checkout, std::vector<std::string> const& add_args,
                                 std::optional<fs::path> real_index, std::vector<std::string> const* query_args) {
    auto index = private_index_path();
    if (!index) return {};
    RemoveAfter remove_after{*index};

    // A plain index: the private index starts from HEAD's tree. Seeded from
    // the real index, "read-tree -m" keeps the stat data of entries that
    // match HEAD, so "add" does not have to hash every file again; the
    // content is the same. For the whole checkout the copy is used as it is
    // when it stands for HEAD's tree; HEAD's paths are listed while the index
    // is found and copied.
    //
    // An index whose entries tell git to leave files alone (skip-worktree,
    // assume-unchanged, a sparse checkout's entries and folders) or to take
    // a file it does not yet track (intent-to-add), or whose entries are not
    // all in the file (a split index): the private index is a copy of it, so
    // that "add" leaves alone and takes exactly what it would on the real
    // index. For the whole checkout that copy is what "git add -A" starts
    // from; for other add arguments, and for an index the reading does not
    // know, its entries are first set to HEAD's ("read-tree -m" keeps their
    // flags), so that the paths the add command does not name keep HEAD's
    // content.
    bool const whole_tree = add_args == std::vector<std::string>{"add", "-A"};
    std::future<std::optional<GitProcessOutput>> head_listing;
    if (!real_index) {
        if (auto path = run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"}))
            real_index = fs::path(*path);
    }
    std::optional<IndexFileRead> read;
    if (real_index) read = read_index_file(*real_index);
    bool const present = read && read->bytes;
    IndexKind const kind = present ? kind_for_add(*read->bytes) : IndexKind::Plain;
    if (whole_tree && kind == IndexKind::Plain)
        head_listing = std::async(std::launch::async, [&]() -> std::optional<GitProcessOutput> {
            auto listed = run_git_output_read_only(checkout, {"ls-tree", "-r", "-z", "--full-tree", "HEAD"});
            if (!listed) return std::nullopt;
            return std::move(*listed);
        });
    bool const copied = present && seed_private_index(*read->bytes, read->mtime, *index);
    bool const as_copied = copied && kind != IndexKind::Plain;
    auto run_args = [as_copied](std::vector<std::string> args) { return as_copied ? unsplit(std::move(args)) : args; };
    auto start_empty_from_head = [&] {
        std::error_code ec;
        fs::remove(*index, ec);
        // Without a HEAD commit the private index simply starts empty.
        (void)run_git_with_index(checkout, *index, {"read-tree", "HEAD"});
    };
    if (as_copied) {
        bool const from_head = !whole_tree || kind == IndexKind::Unread;
        if (from_head && !run_git_with_index(checkout, *index, run_args({"read-tree", "-m", "-i", "HEAD"})))
            start_empty_from_head();
    } else {
        bool stands_for_head = false;
        if (head_listing.valid()) stands_for_head = copied && copy_stands_for_head(*read->bytes, head_listing.get());
        if (!stands_for_head) {
            bool const seeded = copied && run_git_with_index(checkout, *index, {"read-tree", "-m", "-i", "HEAD"});
            if (!seeded) start_empty_from_head();
        }
    }
    if (head_listing.valid()) (void)head_listing.get();
    if (!run_git_with_index(checkout, *index, run_args(add_args))) return {};
    SnapshotQuery result;
    // The query only reads the private index; it ends before the index is
    // removed.
    std::future<std::optional<std::string>> query;
    if (query_args)
        query =
            std::async(std::launch::async, [&] { return run_git_capture_with_index(checkout, *index, *query_args); });
    auto tree = run_git_with_index(checkout, *index, run_args({"write-tree"}));
    if (query.valid()) result.output = query.get();
    if (tree && !tree->empty()) result.tree = std::move(tree);
    return result;
}

}  // namespace ravel::git::snapshot_parts
