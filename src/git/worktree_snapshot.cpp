#include "git/worktree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/percent_encoding.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/file_times.h"
#include "git/git_runner.h"
#include "git/in_chunks.h"
#include "git/index_paths.h"
#include "git/output_text.h"
#include "git/tree_writer.h"

namespace ravel::git {

namespace fs = std::filesystem;

// One path the snapshot took from the working tree (or left out), as it took
// it: what the path was just before git looked at it, and its entry in the
// snapshot's index.
struct ListedPath {
    enum class Seen { Missing, Directory, Present };
    std::string path;
    Seen seen = Seen::Missing;
    std::optional<IndexEntry> taken;
};

// The repository's index file: its bytes (none when there is no file) and
// its modification time.
struct IndexFileRead {
    std::optional<std::string> bytes;
    timespec mtime{};
};

// The repository's index as one look read it.
struct IndexState {
    IndexFileRead file;
    IndexContents contents;
    std::string digest;
};

struct ReadingBasis {
    fs::path top;
    fs::path index;
    std::string index_digest;
    std::string status;
    std::vector<std::string> ignore_candidates;  ///< listed paths not in HEAD that existed
    /// Untracked listed paths that existed: the ignore rules left them in,
    /// and must still.
    std::vector<std::string> untracked;
    std::vector<std::string> ignored;            ///< of those, the ones the ignore rules leave out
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
};

namespace {

std::vector<std::string> const kStatusArgs = {"status", "--porcelain=v2", "-z", "--untracked-files=all"};
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// The entries set back to HEAD's go on the update's command line (the paths
// it takes from the working tree on its standard input); more than this is
// left to the plain way.
constexpr std::size_t kMaxUpdateArgBytes = 256 * 1024;

std::optional<fs::path> private_index_path() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    fs::path path = dir / temporary_name_for("ravelthorn-snap.index");
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path;
}

// Removes a private file when the snapshot is done with it.
struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

GitResult<GitProcessOutput> run_in(fs::path const& dir, std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}, std::string input = {}) {
    PreparedCommand cmd{"git", std::move(args), dir, std::move(env), std::move(input), ConfiguredPrograms::Never};
    return command_output_with_timeout(cmd, kSnapshotDeadline, cmd.args);
}

// Paths as git's "-z --stdin" reads them.
std::string nul_terminated(std::vector<std::string> const& paths) {
    std::string text;
    for (auto const& p : paths) {
        text += p;
        text += '\0';
    }
    return text;
}

std::optional<std::string> trimmed_success(GitResult<GitProcessOutput> const& out) {
    if (!out || !out->success()) return std::nullopt;
    return std::string(trim(utf8_lossy(out->stdout_bytes)));
}

// ---------------------------------------------------------------------------
// The plain way: HEAD's tree read into a private index, then the add command
// and write-tree.

// Copies the repository's index beside the private one with its timestamps,
// so the private index can keep the stat data of unchanged entries.
bool seed_private_index(std::string const& bytes, timespec mtime, fs::path const& private_index) {
    int fd = ::open(private_index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    UniqueFd dst(fd);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(dst.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    timespec times[2] = {mtime, mtime};
    ::futimens(dst.get(), times);
    return true;
}

// The repository's index file read, beside the bytes a read before found
// when known is given (an empty optional there: there was no file): same,
// and the bytes not kept, when it holds exactly those. Nothing when it
// cannot be read.
struct IndexFileAgain {
    IndexFileRead file;  ///< its bytes unless same
    bool same = false;
};

std::optional<IndexFileAgain> read_index_file_against(fs::path const& path,
                                                      std::optional<std::string> const* known) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return IndexFileAgain{IndexFileRead{}, known && !*known};
        return std::nullopt;
    }
    UniqueFd src(fd);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    IndexFileAgain out;
    out.file.mtime = st.st_mtim;
    std::string_view const was = known && *known ? std::string_view(**known) : std::string_view();
    // Whether every byte read so far is known's, and how many were read.
    bool matching = known && known->has_value();
    std::size_t done = 0;
    std::string bytes;
    if (!matching) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(src.get(), buf, sizeof buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        std::string_view const chunk(buf, static_cast<std::size_t>(r));
        if (matching && done + chunk.size() <= was.size() && was.substr(done, chunk.size()) == chunk) {
            done += chunk.size();
            continue;
        }
        if (matching) {
            bytes.reserve(static_cast<std::size_t>(st.st_size));
            bytes.assign(was.substr(0, done));
            matching = false;
        }
        bytes.append(chunk);
    }
    if (matching && done == was.size()) {
        out.same = true;
        return out;
    }
    if (matching) bytes.assign(was.substr(0, done));
    out.file.bytes = std::move(bytes);
    return out;
}

// The repository's index file, read: nothing when it cannot be read.
std::optional<IndexFileRead> read_index_file(fs::path const& path) {
    auto read = read_index_file_against(path, nullptr);
    if (!read) return std::nullopt;
    return std::move(read->file);
}

// The path of each "ls-tree -r -z" line ("<mode> <type> <id>\t<path>"), when
// every object id is a SHA-1 one.
std::optional<std::vector<std::string>> sha1_tree_paths(std::string_view listing) {
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t const nul = listing.find('\0', at);
        if (nul == std::string_view::npos) return std::nullopt;
        std::string_view const line = listing.substr(at, nul - at);
        at = nul + 1;
        std::size_t const tab = line.find('\t');
        std::size_t const space = line.rfind(' ', tab);
        if (tab == std::string_view::npos || space == std::string_view::npos || tab - space - 1 != 40)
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
    auto head_paths = sha1_tree_paths(head_listing->stdout_bytes);
    if (!head_paths || head_paths->size() != tracked->size()) return false;
    std::sort(tracked->begin(), tracked->end());
    std::sort(head_paths->begin(), head_paths->end());
    return *tracked == *head_paths;
}

// Whether a copy of the index may seed the private one: its entries carry
// none of the flags (assume-unchanged, skip-worktree, intent-to-add) that
// would make "add" look past a working file. An index that does not parse
// never seeds.
bool may_seed(std::string_view index_bytes) {
    auto contents = parse_index_file(index_bytes);
    if (!contents) return false;
    for (auto const& e : contents->entries)
        if ((e.flags & 0x8000) || e.extended_flags != 0) return false;
    return true;
}

// The plain way; real_index is the repository's index file when known. A
// query, when given, runs against the private index beside "write-tree".
SnapshotQuery snapshot_by_adding(fs::path const& checkout, std::vector<std::string> const& add_args,
                                 std::optional<fs::path> real_index, std::vector<std::string> const* query_args) {
    auto index = private_index_path();
    if (!index) return {};
    RemoveAfter remove_after{*index};

    // The private index starts from HEAD's tree. Seeded from the real index,
    // "read-tree -m" keeps the stat data of entries that match HEAD, so "add"
    // does not have to hash every file again; the content is the same. For
    // the whole checkout the copy is used as it is when it stands for HEAD's
    // tree; HEAD's paths are listed while the index is found and copied.
    bool const whole_tree = add_args == std::vector<std::string>{"add", "-A"};
    std::future<GitResult<GitProcessOutput>> head_listing;
    if (whole_tree)
        head_listing = std::async(std::launch::async, [&] {
            return run_git_output_read_only(checkout, {"ls-tree", "-r", "-z", "--full-tree", "HEAD"});
        });
    if (!real_index) {
        if (auto path = run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"}))
            real_index = fs::path(*path);
    }
    std::optional<IndexFileRead> read;
    if (real_index) read = read_index_file(*real_index);
    bool const copied =
        read && read->bytes && may_seed(*read->bytes) && seed_private_index(*read->bytes, read->mtime, *index);
    bool stands_for_head = false;
    if (head_listing.valid()) {
        auto listing = head_listing.get();
        stands_for_head =
            copied && copy_stands_for_head(*read->bytes, listing ? std::optional(std::move(*listing)) : std::nullopt);
    }
    if (!stands_for_head) {
        bool const seeded = copied && run_git_with_index(checkout, *index, {"read-tree", "-m", "HEAD"});
        if (!seeded) {
            std::error_code ec;
            fs::remove(*index, ec);
            // Without a HEAD commit the private index simply starts empty.
            (void)run_git_with_index(checkout, *index, {"read-tree", "HEAD"});
        }
    }
    if (!run_git_with_index(checkout, *index, add_args)) return {};
    SnapshotQuery result;
    // The query only reads the private index; it ends before the index is
    // removed.
    std::future<std::optional<std::string>> query;
    if (query_args)
        query =
            std::async(std::launch::async, [&] { return run_git_capture_with_index(checkout, *index, *query_args); });
    auto tree = run_git_with_index(checkout, *index, {"write-tree"});
    if (query.valid()) result.output = query.get();
    if (tree && !tree->empty()) result.tree = std::move(tree);
    return result;
}

// ---------------------------------------------------------------------------
// The derived way: git's status of the checkout names every path whose
// working file differs from HEAD's entry or is untracked; every other entry
// of the repository's index is HEAD's entry and matches its working file. So
// the snapshot is a copy of that index with the listed paths set back to
// HEAD's entries and taken from the working tree again, as "add -A" on HEAD's
// tree would take them.

// Where the checkout's top folder and index file are.
struct Located {
    fs::path top;
    fs::path index;
};

// The top and index of a checkout that holds its own ".git" (a folder, or a
// linked worktree's "gitdir:" file); git's own answer confirms it later.
std::optional<Located> located_in_place(fs::path const& checkout) {
    fs::path const dot_git = checkout / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return Located{checkout, dot_git / "index"};
    if (!S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
    auto read = read_index_file(dot_git);
    if (!read || !read->bytes || !read->bytes->starts_with("gitdir: ")) return std::nullopt;
    fs::path gitdir(std::string(trim(std::string_view(*read->bytes).substr(8))));
    if (gitdir.empty()) return std::nullopt;
    if (gitdir.is_relative()) gitdir = checkout / gitdir;
    return Located{checkout, gitdir / "index"};
}

std::optional<Located> located_by_git(fs::path const& checkout) {
    auto out =
        run_git_output(checkout, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-path", "index"});
    if (!out || !out->success() || !is_valid_utf8(out->stdout_bytes)) return std::nullopt;
    auto lines = split_lines(out->stdout_bytes);
    if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
    return Located{fs::path(std::string(lines[0])), fs::path(std::string(lines[1]))};
}

bool same_place(Located const& a, Located const& b) {
    std::error_code e1, e2, e3, e4;
    auto const top_a = fs::weakly_canonical(a.top, e1), top_b = fs::weakly_canonical(b.top, e2);
    auto const index_a = fs::weakly_canonical(a.index, e3), index_b = fs::weakly_canonical(b.index, e4);
    return !e1 && !e2 && !e3 && !e4 && top_a == top_b && index_a == index_b;
}

// SHA-256 over what each entry records (path, mode, object id, stage and
// flags), leaving its stat data out; the bytes of many entries are hashed at
// once.
std::string entries_digest(IndexContents const& contents) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string bytes;
    bytes.reserve(1 << 16);
    auto be = [&](std::uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (auto const& e : contents.entries) {
        bytes.append(e.path);
        bytes += '\0';
        be(e.mode, 4);
        bytes.append(reinterpret_cast<char const*>(e.oid.data()), e.oid.size());
        be(e.flags & 0xf000u, 2);
        be(e.extended_flags, 2);
        if (bytes.size() >= (1 << 16) - 512) {
            EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
            bytes.clear();
        }
    }
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char const*>(digest), size);
}

// Nothing when the index is not plain.
std::optional<IndexState> plain_index_state(IndexFileRead file) {
    IndexContents contents;
    if (file.bytes) {
        auto parsed = parse_index_file(*file.bytes);
        if (!parsed || !parsed->plain()) return std::nullopt;
        contents = std::move(*parsed);
    }
    std::string digest = entries_digest(contents);
    return IndexState{std::move(file), std::move(contents), std::move(digest)};
}

// A read index file's state: known's (shared, or with the file's new time)
// when the file holds known's bytes; else its bytes parsed. Nothing when the
// index is not plain.
std::shared_ptr<IndexState const> index_state_of(IndexFileAgain file, std::shared_ptr<IndexState const> const& known) {
    if (file.same) {
        if (same_time(file.file.mtime, known->file.mtime)) return known;
        auto again = std::make_shared<IndexState>(*known);
        again->file.mtime = file.file.mtime;
        return again;
    }
    auto parsed = plain_index_state(std::move(file.file));
    if (!parsed) return nullptr;
    return std::make_shared<IndexState const>(std::move(*parsed));
}

// The index file read again beside a state read before (none: nothing known).
std::optional<IndexFileAgain> read_index_again(fs::path const& path, std::shared_ptr<IndexState const> const& known) {
    return read_index_file_against(path, known ? &known->file.bytes : nullptr);
}

// HEAD's entry of a path, as status prints it: octal mode and object id.
struct HeadEntry {
    std::string mode;
    std::string oid;
    bool operator==(HeadEntry const&) const = default;
};

bool octal_mode(std::string_view m) {
    return m.size() == 6 && std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '7'; });
}
bool sha1_hex(std::string_view h) {
    return h.size() == 40 &&
           std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the status listing asks of the snapshot.
struct StatusPlan {
    std::vector<std::string> order;                               ///< every listed path, once, in listing order
    std::map<std::string, std::optional<HeadEntry>> tracked_head;  ///< paths of changed entries: HEAD's entry or none
    std::set<std::string> repositories;                           ///< folders git names whole: repositories of their own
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
    auto tracked = [&](std::string_view path, std::optional<HeadEntry> head) {
        if (!note(path)) return false;
        auto [it, inserted] = plan.tracked_head.try_emplace(std::string(path), head);
        return inserted || it->second == head;
    };
    auto const records = split_nul(status);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view const rec = records[i];
        if (rec.starts_with("# ")) continue;
        if (rec.starts_with("1 ")) {
            auto f = split_fields(rec, ' ', 9);
            if (f.size() != 9 || !octal_mode(f[3]) || !sha1_hex(f[6])) return std::nullopt;
            std::optional<HeadEntry> head;
            if (f[3] != "000000") head = HeadEntry{std::string(f[3]), std::string(f[6])};
            if (!tracked(f[8], head)) return std::nullopt;
            // A tracked path whose working copy is now a repository of its
            // own is taken as one, as "add" does.
            if (f[5] == "160000") plan.repositories.emplace(f[8]);
        } else if (rec.starts_with("2 ")) {
            auto f = split_fields(rec, ' ', 10);
            if (f.size() != 10 || i + 1 >= records.size() || !octal_mode(f[3]) || !sha1_hex(f[6])) return std::nullopt;
            std::string_view const original = records[++i];
            // The new path is not in HEAD; HEAD's entry is the original's.
            if (!tracked(f[9], std::nullopt) || !tracked(original, HeadEntry{std::string(f[3]), std::string(f[6])}))
                return std::nullopt;
        } else if (rec.starts_with("? ")) {
            std::string_view path = rec.substr(2);
            bool const folder = path.ends_with('/');
            if (folder) path.remove_suffix(1);
            if (!note(path)) return std::nullopt;
            if (folder) plan.repositories.emplace(path);
        } else {
            return std::nullopt;
        }
    }
    return plan;
}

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

ListedPath::Seen seen_at(fs::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ListedPath::Seen::Missing;
    return S_ISDIR(st.st_mode) ? ListedPath::Seen::Directory : ListedPath::Seen::Present;
}

// Of paths (relative to top), the ones the ignore rules leave out, sorted;
// nothing when git could not answer.
std::optional<std::vector<std::string>> ignored_of(fs::path const& top, std::vector<std::string> const& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    auto out = run_in(top, {"check-ignore", "--no-index", "-z", "--stdin"}, {}, nul_terminated(paths));
    if (!out || !out->code || (*out->code != 0 && *out->code != 1)) return std::nullopt;
    std::vector<std::string> ignored;
    for (auto piece : split_nul(out->stdout_bytes)) ignored.emplace_back(piece);
    std::sort(ignored.begin(), ignored.end());
    return ignored;
}

// Whether a file with stat data st is of the kind an index entry records: a
// regular file or a link (a submodule's commit is not in its stat data).
bool same_kind(struct stat const& st, IndexEntry const& e) {
    if ((e.mode & 0170000) == 0100000) return S_ISREG(st.st_mode);
    return e.mode == 0120000 && S_ISLNK(st.st_mode);
}

bool time_at_or_after(std::uint32_t sec, std::uint32_t nsec, timespec const& t) {
    auto const tsec = static_cast<std::uint32_t>(t.tv_sec);
    return sec > tsec || (sec == tsec && nsec >= static_cast<std::uint32_t>(t.tv_nsec));
}

// Whether a file with stat data st has the stat data an index entry records
// for it: the same type, size, times, inode and owner.
bool has_recorded_stat(struct stat const& st, IndexEntry const& e) {
    if (!same_kind(st, e)) return false;
    IndexStat const now{static_cast<std::uint32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                        e.stat.dev,
                        static_cast<std::uint32_t>(st.st_ino),
                        static_cast<std::uint32_t>(st.st_uid),
                        static_cast<std::uint32_t>(st.st_gid),
                        static_cast<std::uint32_t>(st.st_size)};
    return now == e.stat;
}

// git's own test that a file is unchanged: it has the recorded stat data,
// and was not changed at or after index_time (when the index was written, or
// the look that recorded it began), which the recorded times could not tell
// apart from a later change within the same clock tick.
bool matches_recorded_stat_of(struct stat const& st, IndexEntry const& e, timespec const& index_time) {
    return has_recorded_stat(st, e) && !time_at_or_after(e.stat.mtime_sec, e.stat.mtime_nsec, index_time) &&
           !time_at_or_after(e.stat.ctime_sec, e.stat.ctime_nsec, index_time);
}

// Files larger than this are left to git.
constexpr std::size_t kMaxBlobInProcess = std::size_t{64} << 20;

// The bytes of an open file when it holds exactly size of them: one more is
// asked for, so a file that grew since its size was read is told too.
std::optional<std::string> bytes_of_size(int fd, std::size_t size) {
    std::string body(size + 1, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        ssize_t const r = ::read(fd, body.data() + got, body.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got != size) return std::nullopt;
    body.resize(size);
    return body;
}

// The text of the link name in folder (AT_FDCWD: name is a path) when it is
// exactly size bytes long.
std::optional<std::string> link_of_size(int folder, char const* name, std::size_t size) {
    std::string target(size + 1, '\0');
    ssize_t const n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) != size) return std::nullopt;
    target.resize(size);
    return target;
}

// Whether the file name in folder, whose stat data st is the one recorded
// when it was taken but within the clock tick the taking look began (when a
// later change could leave the same stat data), still holds the bytes taken:
// it is read again, as git reads a racily clean entry again.
bool holds_taken_bytes(int folder, char const* name, struct stat const& st, IndexEntry const& taken) {
    auto const size = static_cast<std::size_t>(st.st_size);
    if (size > kMaxBlobInProcess) return false;
    std::optional<std::string> body;
    if (S_ISLNK(st.st_mode)) {
        body = link_of_size(folder, name, size);
    } else {
        UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !has_recorded_stat(opened, taken)) return false;
        body = bytes_of_size(fd.get(), size);
    }
    if (!body) return false;
    auto const oid = object_id("blob", *body);
    return oid && *oid == taken.oid;
}

// Whether a listed path is still what the snapshot took, judged from a look
// at it (whether it was there, with its stat data, else the look's error): an
// entry's file has the stat data git recorded when it hashed it, a path left
// out is still missing, still a folder, or still there to be left out by the
// ignore rules.
bool still_as_taken_by(ListedPath const& listed, bool present, int error, struct stat const& st,
                       timespec const& index_time) {
    if (listed.taken) return present && matches_recorded_stat_of(st, *listed.taken, index_time);
    switch (listed.seen) {
    case ListedPath::Seen::Missing: return !present && (error == ENOENT || error == ENOTDIR);
    case ListedPath::Seen::Directory: return present && S_ISDIR(st.st_mode);
    case ListedPath::Seen::Present: return present && !S_ISDIR(st.st_mode);
    }
    return false;
}

// Indexes with fewer entries than this are checked on one thread.
constexpr std::size_t kEntriesPerStatThread = 1024;
constexpr std::size_t kMaxStatThreads = 16;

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

// Every folder git's status walks, with its stat data, and what those folders
// hold besides tracked and listed paths, all of it left out by the ignore
// rules. The folders holding tracked or listed files are walked first; a
// folder found beside them that the ignore rules leave in (empty, or holding
// ignored files only) is walked too. Nothing when a folder changed since
// looked_at (a folder changes when an entry is added to it, removed or
// renamed), when an unlisted file is not ignored (it came after the status),
// or when the working tree holds too much to walk.
struct WalkedFolders {
    std::vector<std::pair<std::string, struct stat>> folders;
    std::vector<std::string> ignored;
};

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
            if (::fstat(fd, &st) != 0 || !earlier(st.st_mtim, looked_at) || !earlier(st.st_ctim, looked_at)) {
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

std::optional<WalkedFolders> walk_folders(fs::path const& top, IndexContents const& contents,
                                          std::vector<std::string> const& listed, timespec const& looked_at) {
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

// Looks up paths below top from their folders: the folder of a path is
// opened only when it is not the last path's, so a sorted run of paths in
// one folder opens it once and the kernel walks one name per path, not the
// whole path.
class FolderCursor {
public:
    explicit FolderCursor(fs::path const& top) : top_(top) {}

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
            fs::path const in = folder.empty() ? top_ : top_ / folder;
            fd_ = UniqueFd(::open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            error_ = fd_.valid() ? 0 : errno;
            folder_.assign(folder);
            opened_ = true;
        }
        name_.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
        return Place{fd_.get(), error_, name_.c_str()};
    }

private:
    fs::path const& top_;
    std::string folder_;
    UniqueFd fd_;
    int error_ = 0;
    bool opened_ = false;
    std::string name_;
};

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

// The listed paths of a look, sorted.
std::vector<std::string_view> sorted_listed_paths(ReadingBasis const& basis) {
    std::vector<std::string_view> paths;
    paths.reserve(basis.listed.size());
    for (auto const& l : basis.listed) paths.emplace_back(l.path);
    std::sort(paths.begin(), paths.end());
    return paths;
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
        return taken && file ? PathFound::Differs : PathFound::Beyond;
    });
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
std::optional<std::vector<std::string>> changed_since(ReadingBasis const& previous, IndexState const& now,
                                                      timespec const& index_time, std::size_t limit) {
    if (previous.folders.empty() || !previous.index_state) return std::nullopt;
    auto const listed_paths = sorted_listed_paths(previous);
    auto const listed = entries_at(now.contents.entries, listed_paths);
    // The same index as the look's holds the same entries.
    if (&now != previous.index_state.get()) {
        auto const& was = previous.index_state->contents.entries;
        if (!same_unlisted_entries(now.contents.entries, listed, was, entries_at(was, listed_paths)))
            return std::nullopt;
    }
    // An index changed in listed paths leaves only the unchanged tree to stand.
    if (now.digest != previous.index_digest) limit = 0;
    // The listed paths first: an edit since the look is most often there.
    auto const listed_changed = listed_not_as_taken(previous, limit);
    if (!listed_changed) return std::nullopt;
    auto const unlisted_changed =
        unlisted_files_differing(previous.top, now, index_time, listed, limit - listed_changed->size());
    if (!unlisted_changed || !folders_as_walked(previous)) return std::nullopt;
    std::vector<std::string> paths;
    for (std::size_t i : *listed_changed) paths.push_back(previous.listed[i].path);
    for (std::size_t i : *unlisted_changed) paths.push_back(now.contents.entries[i].path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The tree of an index's entries: written in-process where the repository
// allows it, else by git from a private copy of the index.
std::optional<std::string> tree_of_index(Located const& at, IndexState const& index) {
    if (auto store = object_store_of_index(at.index))
        if (auto tree = write_tree(*store, index.contents.entries)) return tree;
    if (!index.file.bytes) return std::string(kEmptyTree);
    auto copy = private_index_path();
    if (!copy) return std::nullopt;
    RemoveAfter remove_copy{*copy};
    if (!seed_private_index(*index.file.bytes, index.file.mtime, *copy)) return std::nullopt;
    return trimmed_success(run_in(at.top, {"write-tree"}, {{"GIT_INDEX_FILE", copy->string()}}));
}

// ---------------------------------------------------------------------------
// Taking listed paths in-process: the blobs hashed and written here and the
// entries set in memory, as "update-index --add --replace --remove" would set
// them, where git would take the files' bytes as they are.

bool path_exists(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool config_true(std::string_view v) { return v == "true" || v == "yes" || v == "on" || v == "1"; }
bool config_false(std::string_view v) { return v == "false" || v == "no" || v == "off" || v == "0" || v.empty(); }

// Whether git takes every working file's bytes and mode as they are, as far
// as the configuration and the attributes files outside the working tree
// tell: no line-ending conversion, file modes and links trusted, no
// attributes file of the repository, the user or the system. (Attributes
// files inside the working tree are looked for beside each path taken.)
bool content_taken_as_is(fs::path const& top, ObjectStore const& store) {
    if (path_exists(store.objects.parent_path() / "info" / "attributes") || path_exists("/etc/gitattributes"))
        return false;
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        if (path_exists(fs::path(xdg) / "git" / "attributes")) return false;
    } else if (char const* home = std::getenv("HOME"); home && *home) {
        if (path_exists(fs::path(home) / ".config" / "git" / "attributes")) return false;
    }
    auto out = run_in(top, {"config", "-z", "--get-regexp",
                            "^core\\.(autocrlf|filemode|symlinks|attributesfile|ignorecase)$"});
    if (!out || !out->code || (*out->code != 0 && *out->code != 1)) return false;
    for (auto record : split_nul(out->stdout_bytes)) {
        if (record.empty()) continue;
        std::size_t const nl = record.find('\n');
        std::string_view const key = record.substr(0, nl);
        // A key without a value is a true boolean.
        std::string const value = nl == std::string_view::npos ? "true" : to_lower_ascii(record.substr(nl + 1));
        if (key == "core.attributesfile") return false;
        if ((key == "core.autocrlf" || key == "core.ignorecase") && !config_false(value)) return false;
        if ((key == "core.filemode" || key == "core.symlinks") && !config_true(value)) return false;
    }
    return true;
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

// Where a look writes its objects, and whether git would take every file's
// bytes as they are (read on a thread of its own while git reads the status).
struct ObjectsOfLook {
    std::optional<ObjectStore> store;
    std::future<bool> as_is;

    // Waits for the rules on how git takes files.
    bool taken_as_is() { return as_is.valid() && as_is.get(); }
};

ObjectsOfLook objects_of_look(Located const& at) {
    ObjectsOfLook out{object_store_of_index(at.index), {}};
    if (out.store)
        out.as_is = std::async(std::launch::async,
                               [top = at.top, store = *out.store] { return content_taken_as_is(top, store); });
    return out;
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
};

EarlierTakes earlier_takes_of(ReadingBasis const* previous) {
    EarlierTakes out;
    if (!previous) return out;
    out.taken_before = previous->looked_at;
    for (auto const& listed : previous->listed)
        if (listed.taken) out.entries.emplace(listed.path, &*listed.taken);
    return out;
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
            if (auto it = earlier.entries.find(path);
                it != earlier.entries.end() && seen[i] &&
                matches_recorded_stat_of(*seen[i], *it->second, earlier.taken_before) && !link_on_the_way(path)) {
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

struct Derived {
    std::shared_ptr<ReadingBasis> basis;
    std::optional<std::string> query_output;
};

// Builds the snapshot from a status listing and the index it was read
// against, its objects written to store where there is one (as_is: git would
// take the files' bytes as they are); previous, when given, is an earlier look at the same checkout
// whose taken files stand where they are unchanged (and whose walked
// folders stand, when previous_folders_stand: the second look found them as
// they were, and the index and listing name no other paths in them). Nothing
// when the plain way must do it.
std::optional<Derived> derive(Located const& at, std::string status, std::shared_ptr<IndexState const> index_state,
                              timespec looked_at, ReadingOptions options, std::vector<std::string> const* query_args,
                              bool for_rereads, std::optional<ObjectStore> const& store, bool as_is,
                              ReadingBasis const* previous,
                              bool previous_folders_stand = false) {
    IndexState const& index = *index_state;
    auto plan = plan_from_status(status);
    if (!plan) return std::nullopt;

    auto basis = std::make_shared<ReadingBasis>();
    basis->top = at.top;
    basis->index = at.index;
    basis->index_digest = index.digest;
    basis->status = std::move(status);

    // What each listed path is now, and the ignore rules' verdict on those
    // that HEAD does not have.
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
    for (std::size_t i = 0; i < plan->order.size(); ++i) {
        auto const& path = plan->order[i];
        auto head = plan->tracked_head.find(path);
        if (seen[i] == ListedPath::Seen::Missing) continue;
        if (head == plan->tracked_head.end())
            basis->untracked.push_back(path);
        else if (!head->second)
            basis->ignore_candidates.push_back(path);
    }
    auto ignored = ignored_of(at.top, basis->ignore_candidates);
    if (!ignored) return std::nullopt;
    basis->ignored = std::move(*ignored);
    std::set<std::string> const left_out(basis->ignored.begin(), basis->ignored.end());

    // One update: the listed entries set back to HEAD's (or dropped), then the
    // listed paths taken from the working tree.
    struct Reset {
        HeadEntry head;
        std::string path;
    };
    std::vector<Reset> resets;
    std::vector<std::string> drops, takes;
    std::vector<std::optional<struct stat>> takes_seen;
    bool takes_folders = false;
    for (std::size_t i = 0; i < plan->order.size(); ++i) {
        auto const& path = plan->order[i];
        auto const head = plan->tracked_head.find(path);
        bool const is_tracked = head != plan->tracked_head.end();
        bool const folder = seen[i] == ListedPath::Seen::Directory;
        bool const repository = plan->repositories.contains(path);
        bool const head_submodule = is_tracked && head->second && head->second->mode == "160000";
        if (is_tracked) {
            if (head->second && (!folder || head_submodule))
                resets.push_back(Reset{*head->second, path});
            else
                drops.push_back(path);
        }
        if (left_out.contains(path)) continue;
        // A folder in the working tree is only taken as a repository of its
        // own; otherwise its files are listed one by one.
        if (folder && !repository && !head_submodule) continue;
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
                            [&] { return walk_folders(at.top, index.contents, plan->order, looked_at); });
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
        if (auto taken = take_paths(*store, at.top, takes, takes_seen, earlier_takes_of(previous))) {
            // A path taken from the working tree needs no entry set back to
            // HEAD's first: the taken entry replaces it alike.
            std::unordered_set<std::string_view> taken_paths;
            for (std::size_t i = 0; i < takes.size(); ++i)
                if ((*taken)[i].entry) taken_paths.insert(takes[i]);
            for (auto const& r : resets) {
                if (taken_paths.contains(r.path)) continue;
                IndexEntry e;
                e.path = r.path;
                e.mode = static_cast<std::uint32_t>(std::stoul(r.head.mode, nullptr, 8));
                // (the id is 40 hexadecimal digits: status gives it so)
                for (std::size_t k = 0; k < e.oid.size(); ++k)
                    e.oid[k] = static_cast<unsigned char>(hex_digit_value(r.head.oid[2 * k]) << 4 |
                                                          hex_digit_value(r.head.oid[2 * k + 1]));
                e.flags = static_cast<std::uint16_t>(std::min<std::size_t>(r.path.size(), 0xfff));
                edits.set(std::move(e));
            }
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

    std::optional<fs::path> private_index;
    bool const needs_private = !in_process && (changes || query_args || !store);
    if (needs_private) private_index = private_index_path();
    if (needs_private && !private_index) return std::nullopt;
    RemoveAfter remove_private{private_index.value_or(fs::path())};
    if (private_index && index.file.bytes && !seed_private_index(*index.file.bytes, index.file.mtime, *private_index))
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> env;
    if (private_index) env = {{"GIT_INDEX_FILE", private_index->string()}};

    if (changes && !in_process) {
        // Adding and replacing are allowed before the entries set back to
        // HEAD's, which may not be in the index at all.
        std::vector<std::string> args = {"update-index", "--add", "--replace"};
        for (auto const& r : resets) {
            args.push_back("--cacheinfo");
            args.push_back(fmt::format("{},{},{}", r.head.mode, r.head.oid, r.path));
        }
        if (!drops.empty()) {
            args.push_back("--force-remove");
            for (auto const& d : drops) args.push_back("./" + d);
            args.push_back("--no-force-remove");
        }
        args.insert(args.end(), {"--remove", "-z", "--stdin"});
        std::size_t arg_bytes = 0;
        for (auto const& a : args) arg_bytes += a.size() + 1;
        if (arg_bytes > kMaxUpdateArgBytes) return std::nullopt;
        auto updated = run_in(at.top, args, env, nul_terminated(takes));
        if (!updated || !updated->success()) return std::nullopt;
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
            if (auto const* e = entry_at(path)) listed.taken = *e;
            basis->listed.push_back(std::move(listed));
        }
    }

    // What a later look compares in-process.
    if (for_rereads) basis->index_state = index_state;
    basis->looked_at = looked_at;

    Derived out;
    std::future<std::optional<std::string>> query;
    if (query_args)
        query = std::async(std::launch::async,
                           [&] { return run_git_capture_with_index(at.top, *private_index, *query_args); });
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
    out.basis = std::move(basis);
    return out;
}

WorktreeReading reading_of(std::shared_ptr<ReadingBasis const> basis, ReadingOptions options) {
    WorktreeReading r;
    r.tree = basis->tree;
    r.status = basis->status;
    if (options.index_tree) r.index_tree = basis->index_tree;
    r.basis = std::move(basis);
    return r;
}

// Files a second look may find changed and still ask git about alone.
constexpr std::size_t kMaxNarrowedPaths = 256;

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
    // The paths are named from the top (git's listing names them so), each
    // literally. Where all of them are tracked, git need not look for
    // untracked files: none of theirs can be.
    std::vector<std::string> untracked = previous->untracked;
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
    if (!options.refresh_index) env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto status_run = std::async(std::launch::async, [&] { return run_in(at.top, args, env); });
    auto objects = objects_of_look(at);
    bool const verdicts = verdicts_stand();
    auto status = status_run.get();
    bool const taken_as_is = objects.taken_as_is();
    if (!verdicts || !status || !status->success()) return nullptr;
    auto listing = listing_with(previous->status, status->stdout_bytes, changed);
    if (!listing) return nullptr;
    // git may have written refreshed stat data back; the entries must be
    // the ones the look compared.
    auto after_file = read_index_file_against(at.index, &now->file.bytes);
    if (!after_file) return nullptr;
    auto const after = index_state_of(std::move(*after_file), now);
    if (!after || after->digest != now->digest) return nullptr;
    // Files git finds unchanged after all (only their stat data moved, or
    // the index's record of them is too close to its own writing to tell),
    // none of them listed: the earlier look stands.
    auto const listed = sorted_listed_paths(*previous);
    bool const none_listed = std::none_of(changed.begin(), changed.end(), [&](std::string const& path) {
        return std::binary_search(listed.begin(), listed.end(), std::string_view(path));
    });
    if (none_listed && *listing == previous->status) return previous;
    auto derived = derive(at, std::move(*listing), after, looked_at, options, nullptr, for_rereads, objects.store,
                          taken_as_is, previous.get(), /*previous_folders_stand=*/true);
    if (!derived) return nullptr;
    return std::move(derived->basis);
}

// One look by the derived way. retry is set when the repository's index
// changed during the look (or git placed the checkout elsewhere than
// assumed), so that one more look may succeed.
struct Look {
    std::optional<WorktreeReading> reading;
    std::optional<std::string> query_output;
    bool retry = false;
};

Look look(fs::path const& checkout, ReadingOptions options, std::shared_ptr<ReadingBasis const> const& previous,
          std::vector<std::string> const* query_args, bool for_rereads) {
    Look out;
    std::optional<Located> at;
    if (previous) at = Located{previous->top, previous->index};
    std::future<std::optional<Located>> confirmed;
    if (!at) {
        at = located_in_place(checkout);
        if (at)
            confirmed = std::async(std::launch::async, [&checkout] { return located_by_git(checkout); });
        else
            at = located_by_git(checkout);
    }
    if (!at) return out;
    if (previous && !query_args) {
        // Before anything this look stands on is looked at.
        timespec const second_look_at = file_system_now();
        // An index file with the same bytes as the look's is not parsed again.
        std::shared_ptr<IndexState const> now;
        timespec index_time{};
        if (auto file = read_index_again(at->index, previous->index_state)) {
            index_time = file->file.mtime;
            if (file->same) {
                now = previous->index_state;
            } else if (auto parsed = plain_index_state(std::move(file->file))) {
                now = std::make_shared<IndexState const>(std::move(*parsed));
            }
        }
        // The ignore rules may have changed outside the working tree
        // (.git/info/exclude, the user's excludes file): their verdicts on
        // the paths they left out, or that could be left out, must stand,
        // and the untracked files they left in must stay in.
        auto verdicts_stand = [&previous] {
            std::vector<std::string> ask = previous->ignore_candidates;
            ask.insert(ask.end(), previous->ignored_unlisted.begin(), previous->ignored_unlisted.end());
            ask.insert(ask.end(), previous->untracked.begin(), previous->untracked.end());
            std::vector<std::string> expected = previous->ignored;
            expected.insert(expected.end(), previous->ignored_unlisted.begin(), previous->ignored_unlisted.end());
            std::sort(expected.begin(), expected.end());
            auto const ignored = ignored_of(previous->top, ask);
            return ignored && *ignored == expected;
        };
        std::optional<std::vector<std::string>> changed;
        if (now) changed = changed_since(*previous, *now, index_time, kMaxNarrowedPaths);
        if (changed && !changed->empty()) {
            if (auto narrowed = narrowed_look(*at, previous, now, std::move(*changed), second_look_at, options,
                                              for_rereads, verdicts_stand)) {
                auto reading = reading_of(std::move(narrowed), options);
                if (options.index_tree && !reading.index_tree) reading.index_tree = tree_of_index(*at, *now);
                if (!options.index_tree || reading.index_tree) {
                    out.reading = std::move(reading);
                    return out;
                }
            }
        } else if (changed) {
            if (verdicts_stand()) {
                auto reading = reading_of(previous, options);
                // The index changed only in listed paths: the tree stands,
                // but the status the look kept no longer describes the index.
                if (now->digest != previous->index_digest) reading.status.reset();
                if (options.index_tree && (now->digest != previous->index_digest || !previous->index_tree))
                    reading.index_tree = tree_of_index(*at, *now);
                if (!options.index_tree || reading.index_tree) {
                    out.reading = std::move(reading);
                    return out;
                }
            }
        }
    }
    timespec const looked_at = file_system_now();
    std::shared_ptr<IndexState const> const known = previous ? previous->index_state : nullptr;
    auto before_file = read_index_again(at->index, known);
    if (!before_file) return out;

    // A second look asks the ignore rules again while git reads the status.
    std::future<std::optional<std::vector<std::string>>> ignored_now;
    if (previous && !previous->ignore_candidates.empty())
        ignored_now = std::async(std::launch::async, [&previous] {
            std::vector<std::string> present;
            for (auto const& path : previous->ignore_candidates)
                if (seen_at(previous->top / path) != ListedPath::Seen::Missing) present.push_back(path);
            return ignored_of(previous->top, present);
        });
    std::vector<std::pair<std::string, std::string>> env;
    if (!options.refresh_index) env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    // The index is parsed, and the rules on how git takes files are read,
    // while git reads the status.
    auto status_run = std::async(std::launch::async, [&] { return run_in(checkout, kStatusArgs, env); });
    auto objects = objects_of_look(*at);
    auto const before = index_state_of(std::move(*before_file), known);
    auto status = status_run.get();
    bool const taken_as_is = objects.taken_as_is();
    if (!before) return out;
    if (confirmed.valid()) {
        auto by_git = confirmed.get();
        if (!by_git) return out;
        if (!same_place(*at, *by_git)) {
            out.retry = true;
            return out;
        }
    }
    if (!status || !status->success()) return out;
    auto after_file = read_index_file_against(at->index, &before->file.bytes);
    if (!after_file) return out;
    auto const after = index_state_of(std::move(*after_file), before);
    if (!after) return out;
    if (after->digest != before->digest) {
        out.retry = true;
        return out;
    }

    if (previous && status->stdout_bytes == previous->status && after->digest == previous->index_digest) {
        bool same = true;
        if (ignored_now.valid()) {
            auto ignored = ignored_now.get();
            same = ignored && *ignored == previous->ignored;
        }
        same = same && listed_as_taken(*previous);
        // A query needs the private index, which only a fresh derivation has.
        if (same && !query_args) {
            out.reading = reading_of(previous, options);
            return out;
        }
    } else if (ignored_now.valid()) {
        (void)ignored_now.get();
    }
    auto derived = derive(*at, std::move(status->stdout_bytes), after,
                          looked_at, options, query_args, for_rereads, objects.store, taken_as_is,
                          previous && previous->top == at->top ? previous.get() : nullptr);
    if (!derived) return out;
    out.query_output = std::move(derived->query_output);
    out.reading = reading_of(std::move(derived->basis), options);
    return out;
}

// Up to two looks by the derived way. for_rereads keeps what a later look
// compares in-process (a look whose reading is only its tree needs none).
Look look_twice(fs::path const& checkout, ReadingOptions options,
                std::shared_ptr<ReadingBasis const> const& previous, std::vector<std::string> const* query_args,
                bool for_rereads) {
    Look first = look(checkout, options, previous, query_args, for_rereads);
    if (first.reading || !first.retry) return first;
    return look(checkout, options, nullptr, query_args, for_rereads);
}

bool whole_checkout(std::vector<std::string> const& add_args) {
    return add_args == std::vector<std::string>{"add", "-A"};
}

}  // namespace

std::optional<WorktreeReading> read_working_tree(fs::path const& checkout, ReadingOptions options) {
    if (auto derived = look_twice(checkout, options, nullptr, nullptr, true); derived.reading) return derived.reading;
    auto tree = snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, nullptr).tree;
    if (!tree) return std::nullopt;
    WorktreeReading r;
    r.tree = std::move(*tree);
    return r;
}

std::optional<WorktreeReading> reread_working_tree(fs::path const& checkout, WorktreeReading const& previous,
                                                   ReadingOptions options) {
    if (!previous.basis) return read_working_tree(checkout, options);
    if (auto derived = look_twice(checkout, options, previous.basis, nullptr, true); derived.reading)
        return derived.reading;
    auto tree = snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, nullptr).tree;
    if (!tree) return std::nullopt;
    WorktreeReading r;
    r.tree = std::move(*tree);
    return r;
}

std::optional<WorktreeReading> reread_kept_working_tree(fs::path const& checkout, WorktreeReading const& kept,
                                                        ReadingOptions options) {
    if (!kept.basis) return read_working_tree(checkout, options);
    auto const at = located_in_place(checkout);
    if (!at || at->top.lexically_normal() != kept.basis->top.lexically_normal() ||
        at->index.lexically_normal() != kept.basis->index.lexically_normal())
        return read_working_tree(checkout, options);
    return reread_working_tree(checkout, kept, options);
}

std::optional<std::string> snapshot_working_tree_with_add_args(fs::path const& checkout,
                                                               std::vector<std::string> const& add_args) {
    if (whole_checkout(add_args)) {
        if (auto derived = look_twice(checkout, {}, nullptr, nullptr, false); derived.reading)
            return std::move(derived.reading->tree);
        return snapshot_by_adding(checkout, add_args, std::nullopt, nullptr).tree;
    }
    // "add -A -- ." is the whole checkout when the checkout is its top.
    if (add_args == std::vector<std::string>{"add", "-A", "--", "."}) {
        if (located_in_place(checkout)) {
            auto derived = look_twice(checkout, {}, nullptr, nullptr, false);
            if (derived.reading) return std::move(derived.reading->tree);
        }
    }
    return snapshot_by_adding(checkout, add_args, std::nullopt, nullptr).tree;
}

std::optional<std::string> snapshot_working_tree(fs::path const& checkout) {
    return snapshot_working_tree_with_add_args(checkout, {"add", "-A"});
}

SnapshotQuery snapshot_working_tree_and_query(fs::path const& checkout, std::vector<std::string> const& query_args) {
    auto derived = look_twice(checkout, {}, nullptr, &query_args, false);
    if (derived.reading) return SnapshotQuery{std::move(derived.reading->tree), std::move(derived.query_output)};
    return snapshot_by_adding(checkout, {"add", "-A"}, std::nullopt, &query_args);
}

}  // namespace ravel::git
