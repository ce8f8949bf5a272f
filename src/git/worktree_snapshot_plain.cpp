#include "git/worktree_snapshot_plain.h"

#include <future>

#include "git/git_runner.h"
#include "git/index_paths.h"
#include "git/worktree_snapshot_basis.h"
#include "git/worktree_snapshot_index.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The plain way: the add command and write-tree in a private index.

namespace {

// What the in-process reading tells of an index for the snapshot.
enum class IndexKind {
    // No entry carries a flag that changes what "add" does with its file,
    // and the index is neither sparse nor split.
    Plain,
    // An entry is assume-unchanged, skip-worktree or intent-to-add, or the
    // index is sparse or split.
    Flagged,
    // The reading does not know the file (another format version).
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
                                 std::optional<fs::path> real_index, std::vector<std::string> const* query_args,
                                 ConfiguredPrograms programs) {
    auto scratch = make_private_index(real_index ? room_for_index_like(*real_index) : room_for_index_of(checkout));
    if (!scratch) return {};
    fs::path const* index = &scratch->path;
    auto with_index = [&](std::vector<std::string> args) {
        return trimmed_success(run_in(checkout, std::move(args), {{"GIT_INDEX_FILE", index->string()}}, {}, programs));
    };

    // The whole checkout: "git add -A" on a copy of the repository's index,
    // which takes and leaves out exactly what it does on the index itself:
    // a file the index holds though the ignore rules leave it out (added
    // with "git add -f") stays in, one the user removed from the index that
    // the rules leave out stays out, a file the user keeps out of commits (a
    // local setting behind skip-worktree or assume-unchanged, a file outside
    // the sparse cone) keeps the index's content whatever the working file
    // holds, and what the user never deleted is never taken as deleted. The
    // copy keeps the entries' flags, sparse folders, format and stat data
    // (so "add" hashes only the files whose stat data changed); a split one
    // is written unsplit. Without an index file git starts from an empty
    // index, and so does the copy.
    //
    // Narrower add arguments (the source changes of a sub-folder) start from
    // HEAD's tree, so that the paths the add does not name keep HEAD's
    // content: seeded from the repository's index, "read-tree -m -i" keeps
    // the stat data of entries that match HEAD and the flags of the entries
    // HEAD holds.
    bool const whole_tree = add_args == std::vector<std::string>{"add", "-A"};
    if (!real_index) {
        auto path = read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
        if (path && !path->empty()) real_index = fs::path(*path);
    }
    std::optional<IndexFileRead> read;
    if (real_index) read = read_index_file(*real_index);
    if (whole_tree && !read) return {};
    bool const present = read && read->bytes;
    IndexKind const kind = present ? kind_for_add(*read->bytes) : IndexKind::Plain;
    bool const copied = present && seed_private_index(*read->bytes, read->mtime, *index);
    if (whole_tree && present && !copied) return {};
    bool const as_copied = copied && kind != IndexKind::Plain;
    auto run_args = [as_copied](std::vector<std::string> args) { return as_copied ? unsplit(std::move(args)) : args; };
    if (!whole_tree) {
        bool const seeded = copied && with_index(run_args({"read-tree", "-m", "-i", "HEAD"}));
        if (!seeded) {
            std::error_code ec;
            fs::remove(*index, ec);
            // Without a HEAD commit the private index simply starts empty.
            (void)with_index({"read-tree", "HEAD"});
        }
    }
    if (!with_index(run_args(add_args))) return {};
    SnapshotQuery result;
    // The query only reads the private index; it ends before the index is
    // removed.
    std::future<std::optional<std::string>> query;
    if (query_args)
        query =
            std::async(std::launch::async, [&] { return private_index_query(checkout, *index, *query_args); });
    auto tree = with_index(run_args({"write-tree"}));
    if (query.valid()) result.output = query.get();
    if (tree && !tree->empty()) result.tree = std::move(tree);
    return result;
}

}  // namespace ravel::git::snapshot_parts
