#include "git/worktree_snapshot_derive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/in_chunks.h"
#include "git/output_text.h"
#include "git/worktree_snapshot_racy.h"
#include "git/worktree_snapshot_second_look.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The derived way: git's status of the checkout names every path whose
// working file differs from the repository's index (or whose entry differs
// from HEAD's) or is untracked and not left out by the ignore rules; every
// other entry of the index matches its working file. So the snapshot, the
// tree "git add -A" stages on the index, is a copy of that index with the
// listed paths taken from the working tree again as "add -A" takes them:
// each path the index holds from its file (or removed, where the file is
// gone), whatever the ignore rules say of it, and each path the index does
// not hold only where git's status lists it untracked. A file the index
// holds though the ignore rules leave it out (added with "git add -f")
// stays in; one the user removed from the index that the rules leave out
// stays out.

namespace {

bool octal_mode(std::string_view m) {
    return m.size() == 6 && std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '7'; });
}
// The entries set here in-process hold SHA-1 ids (status prints them as 40
// digits): a SHA-256 repository's snapshot is taken the plain way.
bool sha1_hex(std::string_view h) {
    return h.size() == 40 &&
           std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the status listing asks of the snapshot.
struct StatusPlan {
    std::vector<std::string> order;      ///< every listed path, once, in listing order
    std::set<std::string> repositories;  ///< folders git names whole: repositories of their own
    std::set<std::string> untracked;     ///< paths of untracked records (some in HEAD as well)
};

// Nothing for a listing that is not only changed entries and untracked paths
// (an unmerged entry, say).
std::optional<StatusPlan> plan_from_status(std::string_view status) {
    StatusPlan plan;
    std::set<std::string> seen;
    auto note = [&](std::string_view path) {
        if (path.empty() || path.front() == '/') return false;
        if (seen.emplace(path).second) plan.order.emplace_back(path);
        return true;
    };
    auto const records = split_nul(status);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view const rec = records[i];
        if (rec.starts_with("# ")) continue;
        if (rec.starts_with("1 ")) {
            auto f = split_fields(rec, ' ', 9);
            if (f.size() != 9 || !octal_mode(f[3]) || !octal_mode(f[4]) || !sha1_hex(f[6])) return std::nullopt;
            if (!note(f[8])) return std::nullopt;
            // A tracked path whose working copy is now a repository of its
            // own is taken as one, as "add" does.
            if (f[5] == "160000") plan.repositories.emplace(f[8]);
        } else if (rec.starts_with("2 ")) {
            auto f = split_fields(rec, ' ', 10);
            if (f.size() != 10 || i + 1 >= records.size() || !octal_mode(f[3]) || !sha1_hex(f[6])) return std::nullopt;
            if (!note(f[9]) || !note(records[++i])) return std::nullopt;
        } else if (rec.starts_with("? ")) {
            std::string_view path = rec.substr(2);
            bool const folder = path.ends_with('/');
            if (folder) path.remove_suffix(1);
            if (!note(path)) return std::nullopt;
            if (folder) plan.repositories.emplace(path);
            plan.untracked.emplace(path);
        } else {
            return std::nullopt;
        }
    }
    return plan;
}

// The entries of an index by path: looked up in order where they are sorted
// as git writes them, else through a map.
class IndexLookup {
public:
    explicit IndexLookup(std::vector<IndexEntry> const& entries) : entries_(entries) {
        auto by_path = [](IndexEntry const& a, IndexEntry const& b) { return a.path < b.path; };
        if (!std::is_sorted(entries.begin(), entries.end(), by_path))
            for (auto const& e : entries) unsorted_.emplace(e.path, &e);
    }

    IndexEntry const* at(std::string_view path) const {
        if (!unsorted_.empty()) {
            auto it = unsorted_.find(path);
            return it == unsorted_.end() ? nullptr : it->second;
        }
        auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](IndexEntry const& e, std::string_view p) { return std::string_view(e.path) < p; });
        return it != entries_.end() && it->path == path ? &*it : nullptr;
    }

private:
    std::vector<IndexEntry> const& entries_;
    std::unordered_map<std::string_view, IndexEntry const*> unsorted_;
};

// ---------------------------------------------------------------------------
// Taking listed paths in-process: the blobs hashed and written here and the
// entries set in memory, as "update-index --add --replace --remove" would set
// them, where git would take the files' bytes as they are.

bool path_exists(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether an attributes file of the working tree could apply to one of paths.
bool attributes_beside(fs::path const& top, std::vector<std::string> const& paths) {
    std::set<std::string_view> looked;
    for (std::string_view path : paths) {
        for (;;) {
            std::size_t const slash = path.rfind('/');
            std::string_view const folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            if (!looked.insert(folder).second) break;
            fs::path const at = folder.empty() ? top : top / folder;
            if (path_exists(at / ".gitattributes")) return true;
            if (folder.empty()) break;
            path = folder;
        }
    }
    return false;
}

// A path taken from the working tree: its entry, none for a missing path,
// or failed where git must take it (a folder, a special file, a read error).
struct TakenPath {
    bool failed = false;
    std::optional<IndexEntry> entry;
};

IndexStat index_stat_of(struct stat const& st) {
    return IndexStat{static_cast<std::uint32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                     static_cast<std::uint32_t>(st.st_dev),         static_cast<std::uint32_t>(st.st_ino),
                     static_cast<std::uint32_t>(st.st_uid),         static_cast<std::uint32_t>(st.st_gid),
                     static_cast<std::uint32_t>(st.st_size)};
}

// Whether a folder above path (below top) is a link, which would lead the
// path out of the working tree.
bool link_above(fs::path const& top, std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        struct stat st {};
        fs::path const folder = top / path.substr(0, slash);
        if (::lstat(folder.c_str(), &st) != 0) return false;  // nothing below it either
        if (S_ISLNK(st.st_mode)) return true;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return false;
}

TakenPath take_path(ObjectStore const& store, fs::path const& top, std::string const& path) {
    TakenPath out;
    fs::path const at = top / path;
    struct stat st {};
    // A path beyond a link is git's to refuse.
    if (link_above(top, path)) {
        out.failed = true;
        return out;
    }
    if (::lstat(at.c_str(), &st) != 0) {
        out.failed = errno != ENOENT && errno != ENOTDIR;
        return out;
    }
    out.failed = true;
    std::optional<std::string> body;
    IndexEntry e;
    if (S_ISLNK(st.st_mode)) {
        if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxBlobInProcess) return out;
        body = link_of_size(AT_FDCWD, at.c_str(), static_cast<std::size_t>(st.st_size));
        e.mode = 0120000;
    } else if (S_ISREG(st.st_mode)) {
        UniqueFd fd(::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::size_t>(st.st_size) > kMaxBlobInProcess)
            return out;
        body = bytes_of_size(fd.get(), static_cast<std::size_t>(st.st_size));
        e.mode = (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
    } else {
        return out;
    }
    if (!body) return out;  // changed meanwhile
    auto oid = write_object(store, "blob", *body);
    if (!oid) return out;
    e.path = path;
    e.oid = *oid;
    e.flags = static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), 0xfff));
    e.stat = index_stat_of(st);
    out.failed = false;
    out.entry = std::move(e);
    return out;
}

// Paths taken on several threads side by side when there are many.
constexpr std::size_t kTakesPerThread = 64;

// The entries an earlier look took from the working tree, by path, with the
// time that look began: a path whose file still has the stat data recorded
// then, last changed before that time, is the same file, and its entry (and
// blob) stand.
struct EarlierTakes {
    std::unordered_map<std::string_view, IndexEntry const*> entries;
    timespec taken_before{};
    bool blobs_stand = false;  ///< the earlier look's loose objects are all still there
};

EarlierTakes earlier_takes_of(ReadingBasis const* previous, bool blobs_stand) {
    EarlierTakes out;
    out.blobs_stand = blobs_stand;
    // What a look took through git (attributes or conversions applied) is
    // not what taking the bytes as they are gives.
    if (!previous || !previous->taken_as_is) return out;
    out.taken_before = previous->looked_at;
    for (auto const& listed : previous->listed)
        if (listed.taken) out.entries.emplace(listed.path, &*listed.taken);
    return out;
}

bool loose_object_present(ObjectStore const& store, std::array<unsigned char, 20> const& oid) {
    std::string const hex = object_id_hex(oid.data(), oid.size());
    fs::path const file = store.objects / hex.substr(0, 2) / hex.substr(2);
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
}

// The paths taken; seen holds, for each, its stat data as just looked at
// (none when it could not be read).
std::optional<std::vector<TakenPath>> take_paths(ObjectStore const& store, fs::path const& top,
                                                 std::vector<std::string> const& paths,
                                                 std::vector<std::optional<struct stat>> const& seen,
                                                 EarlierTakes const& earlier) {
    std::vector<TakenPath> out(paths.size());
    std::size_t const threads = std::clamp<std::size_t>(paths.size() / kTakesPerThread, 1, kMaxStatThreads);
    std::atomic<bool> failed{false};
    auto run = [&](std::size_t from, std::size_t to) {
        // Whether a link leads out of the folder of the last path asked
        // about: paths come sorted, so a folder's files come one after
        // another.
        std::string_view folder_asked;
        bool folder_linked = false;
        bool asked = false;
        auto link_on_the_way = [&](std::string_view path) {
            std::size_t const slash = path.rfind('/');
            std::string_view const folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            if (!asked || folder != folder_asked) {
                folder_linked = !folder.empty() && link_above(top, path);
                folder_asked = folder;
                asked = true;
            }
            return folder_linked;
        };
        for (std::size_t i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
            auto const& path = paths[i];
            // A folder moved away and linked back still leads to the very
            // file hashed before, stat data and all, but git reads nothing
            // beyond a link: there the path is gone.
            // (and a prune may have removed the blob the earlier look wrote)
            if (auto it = earlier.entries.find(path);
                it != earlier.entries.end() && seen[i] &&
                matches_recorded_stat_of(*seen[i], *it->second, earlier.taken_before) && !link_on_the_way(path) &&
                (earlier.blobs_stand || loose_object_present(store, it->second->oid))) {
                out[i] = TakenPath{false, *it->second};
                continue;
            }
            if ((out[i] = take_path(store, top, path)).failed) failed = true;
        }
    };
    in_chunks(paths.size(), threads, run);
    if (failed) return std::nullopt;
    return out;
}

// The entries of base (sorted, stage 0) after the updates, in order: each
// set entry replaces what conflicts with it as a file or folder; each
// removed path leaves. Sorted as an index is.
class EntryEdits {
public:
    void set(IndexEntry e) {
        for (std::size_t slash = e.path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = e.path.rfind('/', slash - 1))
            edits_[e.path.substr(0, slash)].reset();
        std::string prefix = e.path + '/';
        for (auto it = edits_.lower_bound(prefix); it != edits_.end() && it->first.starts_with(prefix); ++it)
            it->second.reset();
        prefixes_.push_back(std::move(prefix));
        std::string path = e.path;
        edits_[std::move(path)] = std::move(e);
    }
    void remove(std::string const& path) { edits_[path].reset(); }

    // The entries, of base and of the edits (which must outlive them).
    std::vector<IndexEntry const*> apply(std::vector<IndexEntry> const& base) const {
        auto by_path = [](IndexEntry const& e, std::string_view p) { return std::string_view(e.path) < p; };
        std::vector<bool> gone(base.size());
        for (auto const& prefix : prefixes_)
            for (auto it = std::lower_bound(base.begin(), base.end(), std::string_view(prefix), by_path);
                 it != base.end() && it->path.starts_with(prefix); ++it)
                gone[static_cast<std::size_t>(it - base.begin())] = true;
        for (auto const& [path, edit] : edits_)
            if (auto it = std::lower_bound(base.begin(), base.end(), std::string_view(path), by_path);
                it != base.end() && it->path == path)
                gone[static_cast<std::size_t>(it - base.begin())] = true;
        std::vector<IndexEntry const*> out;
        out.reserve(base.size() + edits_.size());
        auto edit = edits_.begin();
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (; edit != edits_.end() && edit->first < base[i].path; ++edit)
                if (edit->second) out.push_back(&*edit->second);
            if (!gone[i]) out.push_back(&base[i]);
        }
        for (; edit != edits_.end(); ++edit)
            if (edit->second) out.push_back(&*edit->second);
        return out;
    }

private:
    std::map<std::string, std::optional<IndexEntry>> edits_;
    std::vector<std::string> prefixes_;
};

}  // namespace

// The tree of an index's entries: written in-process where the repository
// allows it, else by git from a private copy of the index.
std::optional<std::string> tree_of_index(Located const& at, IndexState const& index) {
    if (auto store = object_store_of_index(at.index))
        if (auto tree = write_tree(*store, index.contents.entries)) return tree;
    auto scratch = make_private_index(room_for_index(index.file.bytes ? index.file.bytes->size() : 0));
    if (!scratch) return std::nullopt;
    fs::path const* copy = &scratch->path;
    // Without an index file, git writes the empty tree of the repository's
    // own format.
    if (index.file.bytes && !seed_private_index(*index.file.bytes, index.file.mtime, *copy)) return std::nullopt;
    return trimmed_success(run_in(at.top, {"write-tree"}, {{"GIT_INDEX_FILE", copy->string()}}));
}

ObjectsOfLook objects_of_look(Located const& at) {
    ObjectsOfLook out{object_store_of_index(at.index), {}};
    out.rules = std::async(std::launch::async, [top = at.top, git_dir = at.index.parent_path(),
                                                store = out.store.has_value()] {
        return look_rules(top, git_dir, store);
    });
    return out;
}

std::optional<Derived> derive(Located const& at, std::string status, std::shared_ptr<IndexState const> index_state,
                              timespec looked_at, ReadingOptions options, std::vector<std::string> const* query_args,
                              bool for_rereads, std::optional<ObjectStore> const& store, LookRules const& rules,
                              ReadingBasis const* previous, bool previous_folders_stand,
                              bool previous_objects_stand, ConfiguredPrograms programs) {
    bool const as_is = rules.as_is;
    IndexState const& index = *index_state;
    auto plan = plan_from_status(status);
    if (!plan) return std::nullopt;

    auto basis = std::make_shared<ReadingBasis>();
    basis->top = at.top;
    basis->index = at.index;
    basis->index_digest = index.digest;
    basis->status = std::move(status);

    // What each listed path is now.
    // (in the listing's order; many paths are looked at on several threads)
    std::vector<ListedPath::Seen> seen(plan->order.size());
    std::vector<std::optional<struct stat>> seen_stat(plan->order.size());
    in_chunks(plan->order.size(), std::clamp<std::size_t>(plan->order.size() / kTakesPerThread, 1, kMaxStatThreads),
              [&](std::size_t from, std::size_t to) {
                  // Each path is looked up from its folder, opened once for
                  // the run of paths it holds.
                  FolderCursor cursor(at.top);
                  for (std::size_t i = from; i < to; ++i) {
                      auto const place = cursor.at(plan->order[i]);
                      // A path whose folder cannot be opened is missing.
                      struct stat st {};
                      if (place.fd < 0 || ::fstatat(place.fd, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                          seen[i] = ListedPath::Seen::Missing;
                          continue;
                      }
                      seen[i] = S_ISDIR(st.st_mode) ? ListedPath::Seen::Directory : ListedPath::Seen::Present;
                      seen_stat[i] = st;
                  }
              });
    // What the index holds at each listed path, and what git's status
    // depends on of the ignore rules: the untracked paths it lists stay in,
    // and a file there that the index does not hold and the listing does not
    // name (a staged deletion of a file the rules leave out) stays out.
    IndexLookup const in_index(index.contents.entries);
    std::vector<IndexEntry const*> entry_of(plan->order.size());
    for (std::size_t i = 0; i < plan->order.size(); ++i) {
        auto const& path = plan->order[i];
        entry_of[i] = in_index.at(path);
        if (seen[i] == ListedPath::Seen::Missing) continue;
        // (a path git lists untracked may be in HEAD as well: a staged
        // deletion and the file left in its place)
        if (plan->untracked.contains(path))
            basis->untracked.push_back(path);
        else if (!entry_of[i])
            basis->listing_candidates.push_back(path);
    }
    auto listing_ignored = ignored_of(at.top, basis->listing_candidates);
    if (!listing_ignored) return std::nullopt;
    basis->listing_ignored = std::move(*listing_ignored);

    // One update: the listed paths taken from the working tree as "add -A"
    // takes them (an entry whose file is now a folder dropped).
    std::vector<std::string> drops, takes;
    std::vector<std::optional<struct stat>> takes_seen;
    bool takes_folders = false;
    std::vector<std::string> walked_listed;
    for (std::size_t i = 0; i < plan->order.size(); ++i) {
        auto const& path = plan->order[i];
        bool const folder = seen[i] == ListedPath::Seen::Directory;
        bool const repository = plan->repositories.contains(path);
        bool const gitlink = entry_of[i] && entry_of[i]->mode == 0160000;
        // A path the index does not hold is taken only where git lists it
        // untracked.
        if (!entry_of[i] && !plan->untracked.contains(path)) continue;
        // An entry whose file is now a folder leaves; the folder is only
        // taken as a repository of its own, otherwise its files are listed
        // one by one, and git's status walks it.
        if (folder && entry_of[i] && !gitlink) drops.push_back(path);
        if (folder && !repository && !gitlink) {
            walked_listed.push_back(path);
            continue;
        }
        takes_folders = takes_folders || folder;
        takes.push_back(path);
        takes_seen.push_back(seen_stat[i]);
    }

    bool const changes = !plan->order.empty();
    // The tree of the repository's index as read: the same entries as the
    // snapshot's before the update.
    std::future<std::optional<std::string>> index_tree;
    // The folders a later look compares, walked while the paths are taken.
    // A look that no later look compares with needs none of them.
    // Folders a second look found as the earlier look walked them, holding
    // the same entries' and listed paths' names, are not walked again.
    std::future<std::optional<WalkedFolders>> walked;
    if (for_rereads && previous_folders_stand) {
        basis->folders = previous->folders;
        basis->ignored_unlisted = previous->ignored_unlisted;
    } else if (for_rereads)
        walked = std::async(std::launch::async,
                            [&] { return walk_folders(at.top, index.contents, plan->order, walked_listed, looked_at); });
    // An earlier look at an index of the same entries has its tree.
    bool const same_index = previous && previous->index_tree && previous->index_digest == index.digest;
    if (options.index_tree && changes && !same_index)
        index_tree = std::async(std::launch::async, [&] { return tree_of_index(at, index); });

    // The paths are taken in-process where git would take the files' bytes
    // as they are (a repository's commit is git's to read); else by git in
    // a private copy of the index. A query needs that private index.
    bool in_process = false;
    // The snapshot's entries in order: of the private index read back, or
    // of the repository's index and the edits.
    std::optional<IndexContents> taken_contents;
    EntryEdits edits;
    std::optional<std::vector<IndexEntry const*>> taken_entries;
    if (changes && store && as_is && !query_args && !takes_folders && !attributes_beside(at.top, takes)) {
        auto const earlier = earlier_takes_of(previous, previous_objects_stand);
        if (auto taken = take_paths(*store, at.top, takes, takes_seen, earlier)) {
            for (auto const& d : drops) edits.remove(d);
            for (std::size_t i = 0; i < takes.size(); ++i) {
                if ((*taken)[i].entry)
                    edits.set(std::move(*(*taken)[i].entry));
                else
                    edits.remove(takes[i]);
            }
            taken_entries = edits.apply(index.contents.entries);
            in_process = true;
        }
    }

    bool const needs_private = !in_process && (changes || query_args || !store);
    std::optional<PrivateIndexFile> scratch =
        needs_private ? make_private_index(room_for_index(index.file.bytes ? index.file.bytes->size() : 0)) : std::nullopt;
    if (needs_private && !scratch) return std::nullopt;
    std::optional<fs::path> private_index;
    if (scratch) private_index = scratch->path;
    if (private_index && index.file.bytes && !seed_private_index(*index.file.bytes, index.file.mtime, *private_index))
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> env;
    if (private_index) env = {{"GIT_INDEX_FILE", private_index->string()}};

    if (changes && !in_process) {
        std::vector<std::string> args = {"update-index", "--add", "--replace"};
        if (!drops.empty()) {
            args.push_back("--force-remove");
            for (auto const& d : drops) args.push_back("./" + d);
            args.push_back("--no-force-remove");
        }
        args.insert(args.end(), {"--remove", "-z", "--stdin"});
        std::size_t arg_bytes = 0;
        for (auto const& a : args) arg_bytes += a.size() + 1;
        if (arg_bytes > kMaxUpdateArgBytes) return std::nullopt;
        auto updated = run_in(at.top, args, env, nul_terminated(takes), programs);
        if (!updated) return std::nullopt;
        // The snapshot's trees are written in-process from the private
        // index's entries where the repository allows it.
        if (for_rereads || store)
            if (auto taken = read_index_file(*private_index); taken && taken->bytes)
                if ((taken_contents = parse_index_file(*taken->bytes))) {
                    taken_entries.emplace();
                    for (auto const& e : taken_contents->entries) taken_entries->push_back(&e);
                }
    }
    if (changes && for_rereads) {
        if (!taken_entries) return std::nullopt;
        auto const& entries = *taken_entries;
        // The snapshot's index is sorted by path as git writes one.
        bool const sorted = std::is_sorted(entries.begin(), entries.end(),
                                           [](IndexEntry const* a, IndexEntry const* b) { return a->path < b->path; });
        std::unordered_map<std::string_view, IndexEntry const*> by_path;
        if (!sorted)
            for (auto const* e : entries) by_path.emplace(e->path, e);
        auto entry_at = [&](std::string const& path) -> IndexEntry const* {
            if (!sorted) {
                auto it = by_path.find(path);
                return it == by_path.end() ? nullptr : it->second;
            }
            auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                       [](IndexEntry const* e, std::string const& p) { return e->path < p; });
            return it != entries.end() && (*it)->path == path ? *it : nullptr;
        };
        for (std::size_t i = 0; i < plan->order.size(); ++i) {
            auto const& path = plan->order[i];
            ListedPath listed{path, seen[i], std::nullopt};
            if (auto const* e = entry_at(path))
                listed.taken = *e;
            else if (seen[i] == ListedPath::Seen::Present)
                listed.stat = seen_stat[i];
            basis->listed.push_back(std::move(listed));
        }
    }

    // What a later look compares in-process.
    if (for_rereads) basis->index_state = index_state;
    basis->looked_at = looked_at;
    basis->taken_as_is = in_process;

    Derived out;
    std::future<std::optional<std::string>> query;
    if (query_args)
        query = std::async(std::launch::async,
                           [&] { return private_index_query(at.top, *private_index, *query_args); });
    std::optional<std::string> tree;
    if (store && !changes) tree = write_tree(*store, index.contents.entries);
    if (store && changes && taken_entries) tree = write_tree(*store, *taken_entries);
    if (!tree && private_index) tree = trimmed_success(run_in(at.top, {"write-tree"}, env));
    // (the folders were walked while the tree was written)
    if (walked.valid()) {
        if (auto folders = walked.get()) {
            basis->folders = std::move(folders->folders);
            basis->ignored_unlisted = std::move(folders->ignored);
        }
    }
    if (query.valid()) out.query_output = query.get();
    if (index_tree.valid()) basis->index_tree = index_tree.get();
    if (options.index_tree && changes && same_index) basis->index_tree = previous->index_tree;
    if (!tree || tree->empty()) return std::nullopt;
    basis->tree = std::move(*tree);
    if (options.index_tree && !changes) basis->index_tree = basis->tree;
    if (options.index_tree && !basis->index_tree) return std::nullopt;
    if (for_rereads) {
        // git reads an attributes file the ignore rules leave out all the same.
        std::vector<fs::path> fenced = rules.files;
        for (auto const& path : basis->ignored_unlisted)
            if (path == ".gitattributes" || path.ends_with("/.gitattributes")) fenced.push_back(at.top / path);
        bool proven = false;
        basis->fence = fence_of(fenced, looked_at, proven);
        basis->fence_proven = rules.known && proven;
        note_loose_objects(*basis, at.index.parent_path());
    }
    out.basis = std::move(basis);
    return out;
}

}  // namespace ravel::git::snapshot_parts
