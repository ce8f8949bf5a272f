#include "git/worktree_snapshot_second_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "core/file_stamps.h"
#include "git/file_times.h"
#include "git/in_chunks.h"
#include "git/output_text.h"
#include "git/worktree_snapshot_derive.h"
#include "git/worktree_snapshot_racy.h"
#include "git/worktree_snapshot_refresh.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

namespace {

// The records of a status listing, each with its path, when it holds only
// changed tracked entries ("1") and untracked paths ("?"): renames, whose
// pairs git finds among the paths it looks at, and unmerged entries are not
// among them.
struct ListingRecord {
    std::string_view path;
    std::string_view text;
};
struct ListingRecords {
    std::vector<ListingRecord> tracked;
    std::vector<ListingRecord> untracked;
};

std::optional<ListingRecords> simple_listing_records(std::string_view listing) {
    if (!listing.empty() && listing.back() != '\0') return std::nullopt;
    ListingRecords out;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t const nul = listing.find('\0', at);
        std::string_view const rec = listing.substr(at, nul - at);
        at = nul + 1;
        if (rec.starts_with("1 ")) {
            auto f = split_fields(rec, ' ', 9);
            if (f.size() != 9 || f[8].empty()) return std::nullopt;
            out.tracked.push_back({f[8], rec});
        } else if (rec.starts_with("? ") && rec.size() > 2) {
            out.untracked.push_back({rec.substr(2), rec});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The listing git's status of the whole checkout gives, from an earlier one
// and git's status of paths alone (sorted), when every other path is as the
// earlier listing found it: git lists the changed tracked entries, then the
// untracked paths, each sorted by path, and what it lists of a path (other
// than a rename's pair) depends on that path alone. Nothing when either
// listing holds other records, or the later one a path not among paths.
std::optional<std::string> listing_with(std::string_view earlier, std::string_view of_paths,
                                        std::vector<std::string> const& paths) {
    auto was = simple_listing_records(earlier);
    auto now = simple_listing_records(of_paths);
    if (!was || !now) return std::nullopt;
    auto among = [&](std::string_view path) { return std::binary_search(paths.begin(), paths.end(), path); };
    for (auto const* records : {&now->tracked, &now->untracked})
        for (auto const& r : *records)
            if (!among(r.path)) return std::nullopt;
    std::string out;
    out.reserve(earlier.size() + of_paths.size());
    auto put = [&](std::vector<ListingRecord> const& kept, std::vector<ListingRecord> const& fresh) {
        std::vector<ListingRecord> all;
        for (auto const& r : kept)
            if (!among(r.path)) all.push_back(r);
        all.insert(all.end(), fresh.begin(), fresh.end());
        std::stable_sort(all.begin(), all.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].path == all[i - 1].path) return false;
        for (auto const& r : all) {
            out.append(r.text);
            out += '\0';
        }
        return true;
    };
    if (!put(was->tracked, now->tracked) || !put(was->untracked, now->untracked)) return std::nullopt;
    return out;
}

// Whether a listed path is still what the snapshot took, judged from a look
// at it (whether it was there, with its stat data, else the look's error): an
// entry's file has the stat data git recorded when it hashed it, a path left
// out is still missing, still a folder, or still there to be left out by the
// ignore rules with the stat data it had (what git lists of a staged file
// the rules leave out depends on its bytes).
bool still_as_taken_by(ListedPath const& listed, bool present, int error, struct stat const& st,
                       timespec const& index_time) {
    if (listed.taken) return present && matches_recorded_stat_of(st, *listed.taken, index_time);
    switch (listed.seen) {
    case ListedPath::Seen::Missing: return !present && (error == ENOENT || error == ENOTDIR);
    case ListedPath::Seen::Directory: return present && S_ISDIR(st.st_mode);
    case ListedPath::Seen::Present:
        if (!present || S_ISDIR(st.st_mode)) return false;
        return !listed.stat || same_stat_before(st, *listed.stat, index_time);
    }
    return false;
}

// Indexes with fewer entries than this are checked on one thread.
constexpr std::size_t kEntriesPerStatThread = 1024;

// A folder that holds a tracked file or a listed path ("" is the top), and
// the names in it that the index or the listing names: a file, or a folder
// above one (sorted, each once).
struct KnownFolder {
    std::string_view path;
    std::vector<std::string_view> names;
};

// The known folders of paths (sorted, each once; their text outlives the
// folders), every folder above a path among them, in the order of paths.
void gather_known_folders(std::span<std::string_view const> paths, std::size_t skip, std::string_view folder,
                          std::vector<KnownFolder>& out) {
    std::size_t const at = out.size();
    out.push_back(KnownFolder{folder, {}});
    for (std::size_t i = 0; i < paths.size();) {
        std::string_view const rest = paths[i].substr(skip);
        std::size_t const slash = rest.find('/');
        if (slash == std::string_view::npos) {
            out[at].names.push_back(rest);
            ++i;
            continue;
        }
        // The paths below this folder come one after another.
        std::string_view const prefix = paths[i].substr(0, skip + slash + 1);
        std::size_t j = i + 1;
        while (j < paths.size() && paths[j].starts_with(prefix)) ++j;
        out[at].names.push_back(rest.substr(0, slash));
        gather_known_folders(paths.subspan(i, j - i), prefix.size(), prefix.substr(0, prefix.size() - 1), out);
        i = j;
    }
    auto& names = out[at].names;
    if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The walk stops short of working trees whose folders hold more unlisted
// paths than this (left to git's status on every look).
constexpr std::size_t kMaxUnlistedPaths = 50000;

// Reads folders (below top, with the names in each to pass over) on several
// threads side by side: their stat data into walked, in order, and the paths
// of the other entries into unlisted. False when a folder cannot be read or
// changed since looked_at, or when more than room paths are found.
bool read_folders(fs::path const& top, std::vector<KnownFolder> const& folders, timespec const& looked_at,
                  std::size_t room, std::vector<std::pair<std::string, struct stat>>& walked,
                  std::vector<std::string>& unlisted) {
    std::size_t const threads = std::clamp<std::size_t>(folders.size() / 32, 1, kMaxStatThreads);
    std::size_t const chunk = (folders.size() + threads - 1) / threads;
    std::vector<std::vector<std::pair<std::string, struct stat>>> walked_by(threads);
    std::vector<std::vector<std::string>> unlisted_by(threads);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> found{0};
    in_chunks(folders.size(), threads, [&](std::size_t from, std::size_t to) {
        std::size_t const part = chunk == 0 ? 0 : from / chunk;
        for (std::size_t i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
            KnownFolder const& folder = folders[i];
            fs::path const path = folder.path.empty() ? top : top / folder.path;
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                failed = true;
                return;
            }
            struct stat st {};
            // A folder changed within the file system's time step of the look
            // may change again unseen in its stat data.
            if (::fstat(fd, &st) != 0 || !stamped_before(st.st_mtim, looked_at) ||
                !stamped_before(st.st_ctim, looked_at)) {
                ::close(fd);
                failed = true;
                return;
            }
            walked_by[part].emplace_back(std::string(folder.path), st);
            DIR* d = ::fdopendir(fd);
            if (!d) {
                ::close(fd);
                failed = true;
                return;
            }
            std::size_t added = 0;
            while (dirent* entry = ::readdir(d)) {
                std::string_view const name = entry->d_name;
                if (name == "." || name == ".." || name == ".git") continue;
                if (std::binary_search(folder.names.begin(), folder.names.end(), name)) continue;
                unlisted_by[part].push_back(folder.path.empty() ? std::string(name)
                                                                : fmt::format("{}/{}", folder.path, name));
                ++added;
            }
            ::closedir(d);
            if (found.fetch_add(added) + added > room) {
                failed = true;
                return;
            }
        }
    });
    if (failed) return false;
    for (auto& part : walked_by)
        for (auto& w : part) walked.push_back(std::move(w));
    for (auto& part : unlisted_by)
        for (auto& u : part) unlisted.push_back(std::move(u));
    return true;
}

// Which of entries are at one of paths (sorted): an index's entries come
// sorted by path as git writes them, and are walked beside the paths; in
// any other order each is looked up.
std::vector<char> entries_at(std::vector<IndexEntry> const& entries, std::vector<std::string_view> const& paths) {
    std::vector<char> at(entries.size());
    std::size_t j = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view const path = entries[i].path;
        if (i > 0 && !(std::string_view(entries[i - 1].path) < path)) {
            std::unordered_set<std::string_view> const lookup(paths.begin(), paths.end());
            for (std::size_t k = 0; k < entries.size(); ++k) at[k] = lookup.contains(entries[k].path);
            return at;
        }
        while (j < paths.size() && paths[j] < path) ++j;
        at[i] = j < paths.size() && paths[j] == path;
    }
    return at;
}

// What a second look found of one path: as the earlier look recorded it, a
// file that differs (for git to look at again), or past what a second look
// judges by itself.
enum class PathFound { AsRecorded, Differs, Beyond };

// The indices below count found to differ (judge(cursor, i), each thread
// looking paths up from top with a cursor of its own), in order, at most
// limit; many looked at on several threads side by side. Nothing past the
// limit, or where one is beyond.
template <typename Judge>
std::optional<std::vector<std::size_t>> differing_indices(fs::path const& top, std::size_t count, std::size_t limit,
                                                          Judge const& judge) {
    std::size_t const threads = std::clamp<std::size_t>(count / kEntriesPerStatThread, 1, kMaxStatThreads);
    std::size_t const chunk = (count + threads - 1) / threads;
    std::vector<std::vector<std::size_t>> differing_by(threads);
    std::atomic<std::size_t> found{0};
    std::atomic<bool> beyond{false};
    in_chunks(count, threads, [&](std::size_t from, std::size_t to) {
        std::size_t const part = chunk == 0 ? 0 : from / chunk;
        // Each path is looked up from its folder, opened once for the run of
        // paths it holds (they come sorted).
        FolderCursor cursor(top);
        for (std::size_t i = from; i < to && !beyond.load(std::memory_order_relaxed); ++i) {
            PathFound const verdict = judge(cursor, i);
            if (verdict == PathFound::AsRecorded) continue;
            if (verdict == PathFound::Beyond || found.fetch_add(1) + 1 > limit) {
                beyond = true;
                break;
            }
            differing_by[part].push_back(i);
        }
    });
    if (beyond) return std::nullopt;
    std::vector<std::size_t> differing;
    for (auto& part : differing_by) differing.insert(differing.end(), part.begin(), part.end());
    std::sort(differing.begin(), differing.end());
    return differing;
}

// The entries of the index not marked listed whose files have not the stat
// data it records (indices into its entries, in order), at most limit; the
// files looked at side by side as git's own status does for a large index.
// Nothing past the limit, or where such an entry is not a file or link still
// there (a submodule, whose commit its stat data do not tell; a file gone,
// whose folder changed too) or its folder cannot be opened.
std::optional<std::vector<std::size_t>> unlisted_files_differing(fs::path const& top, IndexState const& index,
                                                                 timespec const& index_time,
                                                                 std::vector<char> const& listed, std::size_t limit) {
    auto const& entries = index.contents.entries;
    return differing_indices(top, entries.size(), limit, [&](FolderCursor& cursor, std::size_t i) {
        auto const& e = entries[i];
        if (listed[i]) return PathFound::AsRecorded;
        auto const place = cursor.at(e.path);
        struct stat st {};
        if (place.fd < 0 || ::fstatat(place.fd, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return PathFound::Beyond;
        if (matches_recorded_stat_of(st, e, index_time)) return PathFound::AsRecorded;
        return same_kind(st, e) ? PathFound::Differs : PathFound::Beyond;
    });
}

// Whether two indexes hold the same entries (path, mode, object id, stage
// and flags; not the stat data) once those marked listed are left out.
bool same_unlisted_entries(std::vector<IndexEntry> const& a, std::vector<char> const& a_listed,
                           std::vector<IndexEntry> const& b, std::vector<char> const& b_listed) {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a_listed[i]) ++i;
        while (j < b.size() && b_listed[j]) ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        IndexEntry const& x = a[i++];
        IndexEntry const& y = b[j++];
        if (x.path != y.path || x.mode != y.mode || x.oid != y.oid || (x.flags & 0xf000u) != (y.flags & 0xf000u) ||
            x.extended_flags != y.extended_flags)
            return false;
    }
}

// Whether two indexes hold the same paths among those marked listed, with
// the same modes (which "add" keeps where core.fileMode or core.symlinks is
// off).
bool same_listed_paths(std::vector<IndexEntry> const& a, std::vector<char> const& a_listed,
                       std::vector<IndexEntry> const& b, std::vector<char> const& b_listed) {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && !a_listed[i]) ++i;
        while (j < b.size() && !b_listed[j]) ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        IndexEntry const& x = a[i++];
        IndexEntry const& y = b[j++];
        if (x.path != y.path || x.mode != y.mode) return false;
    }
}

// Whether every folder git's status walks is as the look found it (the same
// inode, type and times: no entry added, removed or renamed since), many
// looked at on several threads side by side.
bool folders_as_walked(ReadingBasis const& previous) {
    auto const& folders = previous.folders;
    std::atomic<bool> differs{false};
    in_chunks(folders.size(), std::clamp<std::size_t>(folders.size() / 64, 1, kMaxStatThreads),
              [&](std::size_t from, std::size_t to) {
                  for (std::size_t i = from; i < to && !differs.load(std::memory_order_relaxed); ++i) {
                      auto const& [folder, was] = folders[i];
                      struct stat st {};
                      fs::path const at = folder.empty() ? previous.top : previous.top / folder;
                      if (::lstat(at.c_str(), &st) != 0 || st.st_ino != was.st_ino || st.st_mode != was.st_mode ||
                          !same_time(st.st_mtim, was.st_mtim) || !same_time(st.st_ctim, was.st_ctim))
                          differs = true;
                  }
              });
    return !differs;
}

// The listed paths not as the snapshot took them (indices into the listed
// paths, in order), at most limit, many looked at side by side. Nothing past
// the limit, or where such a path is not a file taken from the working tree
// and still there (a path gone or made a folder: its folder changed too).
std::optional<std::vector<std::size_t>> listed_not_as_taken(ReadingBasis const& previous, std::size_t limit) {
    auto const& listed = previous.listed;
    return differing_indices(previous.top, listed.size(), limit, [&](FolderCursor& cursor, std::size_t i) {
        auto const place = cursor.at(listed[i].path);
        // A folder that cannot be opened leaves the path with the open's
        // error, judged as a failed look at it.
        struct stat st {};
        bool present = false;
        int error = place.error;
        if (place.fd >= 0) {
            present = ::fstatat(place.fd, place.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            error = present ? 0 : errno;
        }
        if (still_as_taken_by(listed[i], present, error, st, previous.looked_at)) return PathFound::AsRecorded;
        // A file taken within the clock tick of the look, its stat data
        // unchanged, is as taken when its bytes are.
        auto const& taken = listed[i].taken;
        if (taken && present && has_recorded_stat(st, *taken) && holds_taken_bytes(place.fd, place.name, st, *taken))
            return PathFound::AsRecorded;
        bool const file = present && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
        bool const was_file = taken || listed[i].seen == ListedPath::Seen::Present;
        return was_file && file ? PathFound::Differs : PathFound::Beyond;
    });
}

// Adds to changed (sorted) the listed paths an attributes file among them
// can match: those in its folder and below.
void with_paths_attributes_can_match(ReadingBasis const& previous, std::vector<std::string>& changed) {
    std::vector<std::string> folders;
    for (auto const& path : changed) {
        if (path == ".gitattributes") folders.emplace_back();
        else if (path.ends_with("/.gitattributes")) folders.push_back(path.substr(0, path.size() - 14));
    }
    if (folders.empty()) return;
    for (auto const& listed : previous.listed)
        for (auto const& folder : folders)
            if (folder.empty() || listed.path.starts_with(folder)) {
                changed.push_back(listed.path);
                break;
            }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
}

}  // namespace

std::optional<WalkedFolders> walk_folders(fs::path const& top, IndexContents const& contents,
                                          std::vector<std::string> const& listed,
                                          std::vector<std::string> const& listed_folders, timespec const& looked_at) {
    // The index's paths come sorted (as git writes them); the listed ones
    // are sorted in.
    std::vector<std::string_view> paths;
    paths.reserve(contents.entries.size() + listed.size());
    for (auto const& e : contents.entries) paths.emplace_back(e.path);
    if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
    std::size_t const tracked = paths.size();
    paths.insert(paths.end(), listed.begin(), listed.end());
    std::sort(paths.begin() + static_cast<std::ptrdiff_t>(tracked), paths.end());
    std::inplace_merge(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(tracked), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::vector<KnownFolder> batch;
    gather_known_folders(paths, 0, "", batch);
    // A listed path that is a folder (a tracked file replaced by one, say)
    // holds no listed path when it is empty or its files are ignored; git's
    // status still walks it, and so does the walk.
    {
        std::vector<std::string_view> known;
        known.reserve(batch.size());
        for (auto const& f : batch) known.push_back(f.path);
        std::sort(known.begin(), known.end());
        for (auto const& folder : listed_folders)
            if (!std::binary_search(known.begin(), known.end(), std::string_view(folder)))
                batch.push_back(KnownFolder{folder, {}});
    }
    WalkedFolders out;
    // Texts the later batches' folders are named by.
    std::vector<std::string> later;
    while (!batch.empty()) {
        std::vector<std::string> unlisted;
        if (!read_folders(top, batch, looked_at, kMaxUnlistedPaths - out.ignored.size(), out.folders, unlisted))
            return std::nullopt;
        batch.clear();
        auto ignored = ignored_of(top, unlisted);
        if (!ignored) return std::nullopt;
        std::vector<std::string> folders;
        for (auto& path : unlisted) {
            if (std::binary_search(ignored->begin(), ignored->end(), path)) {
                out.ignored.push_back(std::move(path));
                continue;
            }
            if (seen_at(top / path) != ListedPath::Seen::Directory) return std::nullopt;
            folders.push_back(std::move(path));
        }
        // Nothing in a folder found beside the known ones is tracked or listed.
        later = std::move(folders);
        for (auto const& path : later) batch.push_back(KnownFolder{path, {}});
    }
    std::sort(out.ignored.begin(), out.ignored.end());
    return out;
}

// Whether every listed path is as the snapshot took it.
bool listed_as_taken(ReadingBasis const& previous) {
    auto const differing = listed_not_as_taken(previous, 0);
    return differing && differing->empty();
}

// What the snapshot stands on that changed since the look that took it,
// judged in-process from stat data: nothing (a look's own tree stands) when
// the index holds the same entries for every path not listed, each of their
// files has the stat data the index records, every listed path is as the
// snapshot took it, and no folder git's status walks gained, lost or renamed
// an entry; else, where only some files differ (the index holding exactly
// the entries it held, no more than limit files), those files' paths,
// sorted. Nothing when anything else changed. (The ignore rules' verdicts are
// asked again by the caller.)
bool index_moved(ReadingBasis const& previous, IndexState const& now) {
    if (now.digest != previous.index_digest) return true;
    if (!previous.index_state || &now == previous.index_state.get()) return false;
    // The same entries; what git lists of a listed path also depends on the
    // stat data its entry records (a size git compares before the bytes, or
    // none at all after a read-tree).
    auto const listed_paths = sorted_listed_paths(previous);
    auto const& was = previous.index_state->contents.entries;
    auto const& is = now.contents.entries;
    auto const was_listed = entries_at(was, listed_paths);
    auto const is_listed = entries_at(is, listed_paths);
    std::vector<IndexEntry const*> a, b;
    for (std::size_t i = 0; i < was.size(); ++i)
        if (was_listed[i]) a.push_back(&was[i]);
    for (std::size_t i = 0; i < is.size(); ++i)
        if (is_listed[i]) b.push_back(&is[i]);
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i]->path != b[i]->path || !(a[i]->stat == b[i]->stat)) return true;
    return false;
}

std::optional<std::vector<std::string>> changed_since(ReadingBasis const& previous, IndexState const& now,
                                                      bool index_moved, timespec const& index_time,
                                                      std::size_t limit) {
    if (previous.folders.empty() || !previous.index_state) return std::nullopt;
    auto const listed_paths = sorted_listed_paths(previous);
    auto const listed = entries_at(now.contents.entries, listed_paths);
    // The same index as the look's holds the same entries.
    if (&now != previous.index_state.get()) {
        auto const& was = previous.index_state->contents.entries;
        auto const was_listed = entries_at(was, listed_paths);
        if (!same_unlisted_entries(now.contents.entries, listed, was, was_listed)) return std::nullopt;
        // "add -A" takes a listed path the index holds whatever the ignore
        // rules say of it, and one it does not hold only where they leave it
        // in: an index that came to hold other listed paths (a file added
        // with "git add -f", one removed with "git rm --cached") may change
        // the tree.
        if (index_moved && !same_listed_paths(now.contents.entries, listed, was, was_listed)) return std::nullopt;
    }
    // An index changed in listed paths leaves only the unchanged tree to stand.
    if (index_moved) limit = 0;
    // The listed paths first: an edit since the look is most often there.
    auto const listed_changed = listed_not_as_taken(previous, limit);
    if (!listed_changed) return std::nullopt;
    // The files' stat data are judged by git's refresh of this index where
    // the look kept one.
    IndexState const& judged = judged_index(previous, now);
    timespec const judged_time = &judged == &now ? index_time : judged.file.mtime;
    auto const unlisted_changed =
        unlisted_files_differing(previous.top, judged, judged_time, listed, limit - listed_changed->size());
    if (!unlisted_changed || !folders_as_walked(previous)) return std::nullopt;
    std::vector<std::string> paths;
    for (std::size_t i : *listed_changed) paths.push_back(previous.listed[i].path);
    for (std::size_t i : *unlisted_changed) paths.push_back(now.contents.entries[i].path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// A second look that found only some files changed (changed, sorted; the
// index holding exactly the entries the earlier look read): git's status of
// those paths alone, merged into the earlier listing, is the listing of the
// whole checkout (every other path is as the earlier look found it, and the
// ignore rules give the verdicts they gave), and the snapshot is derived from
// it as from git's status of the whole checkout (or the earlier look
// stands, when git finds none of them changed after all). Nothing when
// git's answer does not merge (a rename, say), a verdict changed, or the
// index's entries changed meanwhile.
std::shared_ptr<ReadingBasis const> narrowed_look(Located const& at, std::shared_ptr<ReadingBasis const> const& previous,
                                                  std::shared_ptr<IndexState const> const& now,
                                                  std::vector<std::string> changed, timespec looked_at,
                                                  ReadingOptions options, bool for_rereads,
                                                  std::function<bool()> const& verdicts_stand) {
    // What git lists of a path whose stat data no longer match its entry
    // depends on the attributes that match it: a changed attributes file
    // asks again about every listed path it can match.
    with_paths_attributes_can_match(*previous, changed);
    // The paths are named from the top (git's listing names them so), each
    // literally. Where all of them are tracked, git need not look for
    // untracked files: none of theirs can be.
    // (a path git listed as untracked may be tracked as well: a staged
    // deletion and the file left in its place)
    std::vector<std::string> untracked = previous->untracked;
    if (auto records = simple_listing_records(previous->status))
        for (auto const& r : records->untracked) untracked.emplace_back(r.path);
    std::sort(untracked.begin(), untracked.end());
    bool const all_tracked = std::none_of(changed.begin(), changed.end(), [&](std::string const& path) {
        return std::binary_search(untracked.begin(), untracked.end(), path);
    });
    std::vector<std::string> args = {"status", "--porcelain=v2", "-z",
                                     all_tracked ? "--untracked-files=no" : "--untracked-files=all", "--"};
    std::size_t arg_bytes = 0;
    for (auto const& path : changed) {
        arg_bytes += path.size() + 1;
        args.push_back(path);
    }
    if (arg_bytes > kMaxUpdateArgBytes) return nullptr;
    std::vector<std::pair<std::string, std::string>> env = {{"GIT_LITERAL_PATHSPECS", "1"}};
    // git refreshes a private copy of the index (worktree_snapshot_refresh.h)
    // where a file the look judges by its entry's stat data is among the
    // paths asked (a listed path is judged by what the snapshot took of it).
    auto const listed = sorted_listed_paths(*previous);
    bool const none_listed = std::none_of(changed.begin(), changed.end(), [&](std::string const& path) {
        return std::binary_search(listed.begin(), listed.end(), std::string_view(path));
    });
    bool const any_unlisted = std::any_of(changed.begin(), changed.end(), [&](std::string const& path) {
        return !std::binary_search(listed.begin(), listed.end(), std::string_view(path));
    });
    std::optional<RefreshCopy> const copy =
        for_rereads && any_unlisted ? RefreshCopy::of(refresh_seed(previous.get(), *now)) : std::nullopt;
    if (copy) {
        auto const& config = RefreshCopy::config_args();
        args.insert(args.begin(), config.begin(), config.end());
        auto const more = copy->env();
        env.insert(env.end(), more.begin(), more.end());
    }
    auto status_run = std::async(std::launch::async, [&] { return run_in(at.top, args, env); });
    auto objects = objects_of_look(at);
    bool const verdicts = verdicts_stand();
    auto status = status_run.get();
    LookRules const rules = objects.look_rules();
    if (!verdicts || !status) return nullptr;
    auto listing = listing_with(previous->status, status->out, changed);
    if (!listing) return nullptr;
    // The user's git may have changed the index meanwhile; the entries must
    // be the ones the look compared.
    auto after_file = read_index_file_against(at.index, &now->file.bytes);
    if (!after_file) return nullptr;
    auto const after = index_state_of(std::move(*after_file), now);
    if (!after || after->digest != now->digest) return nullptr;
    // What stands for the index at later looks: this look's refresh, else
    // the one it was seeded from.
    std::shared_ptr<IndexState const> refreshed = copy ? copy->refreshed(*after) : nullptr;
    if (!refreshed && &judged_index(*previous, *now) != now.get()) refreshed = previous->refreshed;
    // Files git finds unchanged after all (only their stat data moved, or
    // the index's record of them is too close to its own writing to tell),
    // none of them listed: the earlier look stands.
    if (none_listed && *listing == previous->status) return with_refreshed(previous, after, std::move(refreshed));
    auto derived = derive(at, std::move(*listing), after, looked_at, options, nullptr, for_rereads, objects.store,
                          rules, previous.get(), /*previous_folders_stand=*/true,
                          /*previous_objects_stand=*/true);
    if (!derived) return nullptr;
    if (derived->basis->index_state == after) derived->basis->refreshed = std::move(refreshed);
    return std::move(derived->basis);
}

}  // namespace ravel::git::snapshot_parts
