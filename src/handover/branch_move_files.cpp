#include "handover/branch_move_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "handover/head_lock.h"

namespace ravel::handover {

namespace fs = std::filesystem;
using git::GitErrorKind;
using git::GitOpError;

namespace {

// The name of the index file a private copy is made for.
constexpr std::string_view kIndexSubject = "index";

GitOpError index_busy(std::string raw) {
    return GitOpError::make(GitErrorKind::Unknown, std::string(kCheckoutBusyMessage), std::move(raw));
}

GitOpError index_lock_error(fs::path const& path, git::LockFailure const& f) {
    using Reason = git::LockFailure::Reason;
    switch (f.reason) {
        case Reason::Foreign: return index_busy(fmt::format("{}: {}", path_text(path), f.text));
        case Reason::Live:
        case Reason::Unverifiable:
            return index_busy(fmt::format("index lock {} is held by process {}", path_text(path),
                                          f.existing ? f.existing->pid : 0));
        case Reason::Stale:
            return index_busy(fmt::format("index lock {} of a process that is gone could not be removed: {}",
                                          path_text(path), f.removal ? f.removal->text : std::string()));
        case Reason::Create:
            if (f.code == 0 || f.code == EEXIST) return index_busy(f.text);
            break;
        case Reason::Journal:
            if (f.journal) return *f.journal;
            break;
        case Reason::Identity:
        case Reason::Record:
        case Reason::Registry: break;
    }
    return GitOpError::make(GitErrorKind::Unknown, "Couldn't lock the checkout's index. Nothing was changed.", f.text);
}

// The index as a private copy starts from: its bytes (none: there is no
// index file) and its times. git tells a file changed in the second the index
// was written ("racily clean") by the index file's own time, so a copy keeps
// that time, or git would take such a file for unchanged.
using IndexSeed = LockedIndex;

std::expected<IndexSeed, std::string> index_seed(DirHandle const& dir, std::string const& name) {
    auto opened = dir.open_file(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (opened.error().is(ENOENT)) return IndexSeed{};
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(dir.path() / name), opened.error().text()));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("couldn't inspect {}", path_text(dir.path() / name)));
    auto bytes = read_to_end(opened->get());
    if (!bytes)
        return std::unexpected(fmt::format("couldn't read {}: {}", path_text(dir.path() / name), os_error_text(bytes.error())));
    IndexSeed seed;
    seed.bytes = std::move(*bytes);
    seed.times[0] = st.st_atim;
    seed.times[1] = st.st_mtim;
    return seed;
}

// The index's bytes (none: there is no index file).
std::expected<std::optional<std::string>, std::string> index_bytes(DirHandle const& dir, std::string const& name) {
    auto read = dir.read_file(name);
    if (read) return std::optional<std::string>(std::move(*read));
    if (read.error().is(ENOENT)) return std::optional<std::string>();
    return std::unexpected(fmt::format("couldn't read {}: {}", path_text(dir.path() / name), read.error().text()));
}

// A copy of the index beside it, under a temporary name of this process, that
// git reads and writes as GIT_INDEX_FILE. It goes, with the lock git takes
// beside it, when dropped, unless it was placed as the index.
class PrivateIndex {
public:
    static std::expected<PrivateIndex, std::string> seed(DirHandle const& dir, IndexSeed const& from,
                                                         std::string const& named = {}) {
        std::string name = named.empty() ? temporary_name_for(kIndexSubject) : named;
        // No index file is an empty index to git; so is no copy.
        if (!from.bytes) return PrivateIndex(dir, std::move(name));
        if (auto written = dir.write_new_file(name, *from.bytes, 0666); !written)
            return std::unexpected(fmt::format("couldn't copy the index: {}", written.error().text()));
        PrivateIndex copy(dir, std::move(name));
        if (::utimensat(dir.fd(), copy.name_.c_str(), from.times, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(fmt::format("couldn't give the index's copy its time: {}", os_error_text(errno)));
        return copy;
    }

    PrivateIndex(PrivateIndex&& other) noexcept : dir_(other.dir_), name_(std::exchange(other.name_, {})) {}
    PrivateIndex& operator=(PrivateIndex&&) = delete;
    ~PrivateIndex() {
        if (name_.empty()) return;
        ::unlinkat(dir_.fd(), name_.c_str(), 0);
        ::unlinkat(dir_.fd(), (name_ + ".lock").c_str(), 0);
    }

    fs::path path() const { return dir_.path() / name_; }

    // Renames the copy over the index, while the index still holds expected
    // (placing told right before), and checks after the swap that the index
    // holds what the copy held.
    std::expected<void, std::string> place(std::string const& index_name, IndexSeed const& expected,
                                           IndexPlacing const& placing = {}) {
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
        if (*live != expected.bytes)
            return std::unexpected(std::string("the index was changed while the move held its lock; it was left as "
                                               "it is"));
        if (placing.told)
            if (auto told = placing.told(**made); !told) return std::unexpected(told.error());
        if (auto renamed = dir_.rename(name_, dir_, index_name); !renamed)
            return std::unexpected(fmt::format("couldn't place the new index: {}", renamed.error().text()));
        name_.clear();
        if (auto synced = fsync_directory(dir_.path()); !synced)
            spdlog::warn("[handover] the new index of {} is in place, but its folder could not be flushed: {}",
                         path_text(dir_.path()), synced.error().message());
        auto const now = index_bytes(dir_, index_name);
        if (!now || *now != *made)
            return std::unexpected(std::string("the index was replaced right after the move placed it"));
        return {};
    }

private:
    PrivateIndex(DirHandle const& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    DirHandle const& dir_;
    std::string name_;
};

// git in the checkout's top folder against a private index file, as git
// applies the repository's configuration for the command; input on its
// standard input.
git::GitResult<git::GitProcessOutput> run_on(fs::path const& top, fs::path const& index,
                                             std::vector<std::string> const& args, std::string input = {}) {
    git::PreparedCommand cmd{"git", args, top, {{"GIT_INDEX_FILE", index.string()}}, std::move(input)};
    return git::command_output_with_timeout(cmd, git::kSnapshotDeadline, args);
}

git::GitRun run_full_on(fs::path const& top, fs::path const& index, std::vector<std::string> const& args,
                        std::string input = {}) {
    return git::to_git_run(run_on(top, index, args, std::move(input)));
}

// The index and the folder it lives in, as the lock names them.
struct IndexPlace {
    DirHandle dir;
    std::string name;
};

std::expected<IndexPlace, std::string> index_place(CheckoutIndexLock const& lock) {
    auto dir = DirHandle::open(lock.index_path().parent_path());
    if (!dir) return std::unexpected(fmt::format("couldn't open the index's folder: {}", dir.error().text()));
    return IndexPlace{std::move(*dir), lock.index_path().filename().string()};
}

// ---- The judgement of a move cut short ----

// An entry as a tree or the index holds it.
struct Entry {
    std::string mode;
    std::string oid;
    bool operator==(Entry const&) const = default;
};

// One index entry of a path as "ls-files -s -v" shows it.
struct IndexEntry {
    char tag = 'H';  // 'S'/'s': skip-worktree; lower case: assume-unchanged
    Entry entry;
    std::string stage;
};

// One path the two trees differ in, with what the index and the file hold.
struct MovedPath {
    std::string path;
    std::optional<Entry> from, to;
    std::vector<IndexEntry> index;  // the path's entries (none: not in the index)
    std::optional<Entry> file;      // the file as git would stage it (none: no file)
    bool fixed = false;             // skip-worktree or a submodule: the read writes no file there
    bool hidden = false;            // a flag hides the file from git (assume-unchanged, skip-worktree), which stands
    bool folder = false;            // a folder stands where the file would
};

bool is_regular(Entry const& e) { return e.mode == "100644" || e.mode == "100755"; }

// The paths from and to differ in, with both sides' entries.
std::expected<std::vector<MovedPath>, std::string> moved_paths(fs::path const& top, std::string const& from,
                                                               std::string const& to) {
    auto out = git::read_git_output(
        top, {"diff-tree", "-r", "-z", "--no-renames", "--ignore-submodules=none", "--no-abbrev", from, to});
    if (!out) return std::unexpected(out.error().message());
    std::vector<MovedPath> paths;
    auto const fields = git::split_nul(*out);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        // ":<old mode> <new mode> <old id> <new id> <status>"
        auto const meta = git::split_fields(fields[i].substr(fields[i].starts_with(':') ? 1 : 0), ' ');
        if (meta.size() < 5) return std::unexpected(std::string("git diff-tree printed a record it does not print"));
        auto side = [](std::string_view mode, std::string_view oid) -> std::optional<Entry> {
            if (mode.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
            return Entry{std::string(mode), std::string(oid)};
        };
        paths.push_back(MovedPath{std::string(fields[i + 1]), side(meta[0], meta[2]), side(meta[1], meta[3]), {}, {}, false});
    }
    return paths;
}

// The entries of an index file by path ("ls-files -s -v -z"), for the paths
// wanted.
std::expected<std::map<std::string, std::vector<IndexEntry>>, std::string> index_entries(
    fs::path const& top, fs::path const& index, std::set<std::string> const& wanted) {
    auto out = run_on(top, index, {"ls-files", "-s", "-v", "-z"});
    if (!out) return std::unexpected(out.error().message());
    if (!out->success())
        return std::unexpected(fmt::format("git ls-files failed: {}", trim(utf8_lossy(out->stderr_bytes))));
    std::map<std::string, std::vector<IndexEntry>> entries;
    for (auto record : git::split_nul(out->stdout_bytes)) {
        // "<tag> <mode> <id> <stage>\t<path>"
        auto const tab = record.find('\t');
        if (tab == std::string_view::npos) return std::unexpected(std::string("git ls-files printed an odd record"));
        std::string path(record.substr(tab + 1));
        if (!wanted.contains(path)) continue;
        auto const meta = git::split_fields(record.substr(0, tab), ' ');
        if (meta.size() != 4 || meta[0].size() != 1)
            return std::unexpected(std::string("git ls-files printed an odd record"));
        entries[path].push_back(
            IndexEntry{meta[0][0], Entry{std::string(meta[1]), std::string(meta[2])}, std::string(meta[3])});
    }
    return entries;
}

// Whether something other than a folder stands at the path below top,
// without following a link on the way.
bool something_at(fs::path const& top, std::string const& path) {
    fs::path at = top;
    fs::path const relative(path);
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        at /= *it;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return false;
        bool const last = std::next(it) == relative.end();
        if (last) return !S_ISDIR(st.st_mode);
        if (!S_ISDIR(st.st_mode)) return false;  // a file or a link where a folder would be
    }
    return false;
}

// Whether a folder stands at the path below top, without following a link
// on the way.
bool folder_at(fs::path const& top, std::string const& path) {
    fs::path at = top;
    for (auto const& part : fs::path(path)) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

bool flagged(IndexEntry const& e) { return e.tag == 'S' || e.tag == 's' || (e.tag >= 'a' && e.tag <= 'z'); }

// What the files of the paths hold, as git would stage them: each path that
// has a file or an index entry is staged ("add -A -f", so an ignored file is
// seen too) into a private copy of the index, whose entries are read back;
// a file a flag hides from git is staged with the flag taken off in the
// copy, so an edit of it is seen as git's own read sees it.
std::expected<void, std::string> judge_files(fs::path const& top, DirHandle const& dir, IndexSeed const& seed,
                                             std::vector<MovedPath>& paths) {
    std::string pathspecs;
    std::string hidden;
    std::set<std::string> staged;
    for (auto const& p : paths) {
        if (p.hidden) hidden += p.path + '\0';
        if (p.fixed && !p.hidden) continue;
        if (!something_at(top, p.path) && p.index.empty()) continue;  // no file, no entry: nothing to stage
        pathspecs += p.path;
        pathspecs.push_back('\0');
        staged.insert(p.path);
    }
    if (staged.empty()) return {};
    auto copy = PrivateIndex::seed(dir, seed);
    if (!copy) return std::unexpected(copy.error());
    // One flag at a time: update-index takes the last of them.
    for (char const* flag : {"--no-assume-unchanged", "--no-skip-worktree"}) {
        if (hidden.empty()) break;
        auto cleared = run_full_on(top, copy->path(), {"update-index", "-z", flag, "--stdin"}, hidden);
        if (!cleared.success)
            return std::unexpected(fmt::format("git update-index {} on a private index failed: {}", flag,
                                               cleared.stderr_text));
    }
    auto added = run_full_on(top, copy->path(),
                             {"--literal-pathspecs", "add", "-A", "-f", "--sparse", "--pathspec-from-file=-", "--pathspec-file-nul"},
                             pathspecs);
    if (!added.success) return std::unexpected(fmt::format("git add on a private index failed: {}", added.stderr_text));
    auto entries = index_entries(top, copy->path(), staged);
    if (!entries) return std::unexpected(entries.error());
    for (auto& p : paths) {
        if (!staged.contains(p.path)) continue;
        auto found = entries->find(p.path);
        if (found != entries->end() && found->second.size() == 1 && found->second.front().stage == "0")
            p.file = found->second.front().entry;
        else
            p.file.reset();
    }
    return {};
}

// Which sides an entry (or none) matches.
struct Likeness {
    bool from = false;
    bool to = false;
    bool neither() const { return !from && !to; }
};

bool same_side(std::optional<Entry> const& held, std::optional<Entry> const& side, bool file_mode_matters) {
    if (!held || !side) return !held && !side;
    if (held->oid != side->oid) return false;
    if (held->mode == side->mode) return true;
    // Where git ignores the executable bit, a regular file holds either mode.
    return !file_mode_matters && is_regular(*held) && is_regular(*side);
}

Likeness index_likeness(MovedPath const& p) {
    if (p.index.empty()) return {!p.from, !p.to};
    if (p.index.size() != 1 || p.index.front().stage != "0") return {};  // a conflict
    std::optional<Entry> const held = p.index.front().entry;
    return {same_side(held, p.from, true), same_side(held, p.to, true)};
}

// No file where both sides have one: git's two-tree read takes a missing
// file for an unchanged one and writes the side it reads to, as it does where
// a read was cut short between removing the old file and writing the new.
bool missing_file(MovedPath const& p) { return !p.fixed && !p.folder && !p.file && p.from && p.to; }

Likeness file_likeness(MovedPath const& p, bool file_mode_matters) {
    if (p.fixed) return index_likeness(p);
    if (p.folder) return {};  // git's read would refuse to replace it
    if (missing_file(p)) return {true, true};
    return {same_side(p.file, p.from, file_mode_matters), same_side(p.file, p.to, file_mode_matters)};
}

std::string index_info_line(std::string const& path, std::optional<Entry> const& entry, std::size_t oid_length) {
    if (!entry) return fmt::format("0 {}\t{}", std::string(oid_length, '0'), path) + '\0';
    return fmt::format("{} {}\t{}", entry->mode, entry->oid, path) + '\0';
}

// Runs git's read on a private copy of the locked index (the stat data
// refreshed first where asked) and places the copy as the index once `moved`
// finds nothing. A read git ended with an error is Refused where the read
// can refuse, else Failed.
std::expected<void, TreeReadError> read_on_locked_index(CheckoutIndexLock const& lock,
                                                        std::vector<std::string> const& read, bool refresh_first,
                                                        bool refusable, CheckoutMovedProof const& moved) {
    auto failed = [](TreeReadError::Stop stop, std::string detail) {
        return std::unexpected(TreeReadError{stop, std::move(detail)});
    };
    auto place = index_place(lock);
    if (!place) return failed(TreeReadError::Stop::Failed, place.error());
    auto const seed = index_seed(place->dir, place->name);
    if (!seed) return failed(TreeReadError::Stop::Failed, seed.error());
    auto copy = PrivateIndex::seed(place->dir, *seed);
    if (!copy) return failed(TreeReadError::Stop::Failed, copy.error());
    if (refresh_first) (void)run_full_on(lock.top(), copy->path(), {"update-index", "-q", "--refresh"});
    auto const ran = run_full_on(lock.top(), copy->path(), read);
    if (!ran.success)
        return failed(refusable && ran.exited_normally ? TreeReadError::Stop::Refused : TreeReadError::Stop::Failed,
                      ran.stderr_text);
    if (auto what = moved ? moved() : std::nullopt) return failed(TreeReadError::Stop::Moved, *what);
    if (auto placed = copy->place(place->name, *seed); !placed)
        return failed(TreeReadError::Stop::Failed, placed.error());
    return {};
}

// The tree of commit without the paths (each ended by a NUL), written by
// git from a private index.
std::expected<std::string, std::string> old_tree_without(fs::path const& top, DirHandle const& dir,
                                                         std::string const& commit, std::string const& paths) {
    auto scratch = PrivateIndex::seed(dir, IndexSeed{});
    if (!scratch) return std::unexpected(scratch.error());
    auto read = run_full_on(top, scratch->path(), {"read-tree", commit});
    if (!read.success) return std::unexpected(fmt::format("git read-tree {} failed: {}", commit, read.stderr_text));
    auto removed = run_full_on(top, scratch->path(), {"update-index", "--force-remove", "-z", "--stdin"}, paths);
    if (!removed.success) return std::unexpected(fmt::format("git update-index failed: {}", removed.stderr_text));
    auto tree = run_full_on(top, scratch->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git write-tree failed: {}", tree.stderr_text));
    return tree.stdout_text;
}

// The paths a move from `from` to `to` concerns, each with what the locked
// index and its file hold, as git compares them.
struct JudgedMove {
    IndexPlace place;
    IndexSeed seed;
    std::vector<MovedPath> paths;
    bool file_mode_matters = true;
};

std::expected<JudgedMove, std::string> judge_move(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to) {
    fs::path const& top = lock.top();
    auto place = index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto seed = index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());

    auto paths = moved_paths(top, from, to);
    if (!paths) return std::unexpected(paths.error());
    std::set<std::string> names;
    for (auto const& p : *paths) names.insert(p.path);
    {
        auto copy = PrivateIndex::seed(place->dir, *seed);
        if (!copy) return std::unexpected(copy.error());
        auto entries = index_entries(top, copy->path(), names);
        if (!entries) return std::unexpected(entries.error());
        for (auto& p : *paths) {
            if (auto found = entries->find(p.path); found != entries->end()) p.index = std::move(found->second);
            bool const skipped = p.index.size() == 1 && (p.index.front().tag == 'S' || p.index.front().tag == 's');
            bool const submodule = (p.from && p.from->mode == "160000") || (p.to && p.to->mode == "160000");
            p.fixed = skipped || submodule;
            p.folder = !submodule && folder_at(top, p.path);
            p.hidden = !submodule && p.index.size() == 1 && p.index.front().stage == "0" &&
                       p.index.front().entry.mode != "160000" && flagged(p.index.front()) && something_at(top, p.path);
        }
        // A folder where a side has files below the path is the move's own.
        for (auto& p : *paths) {
            if (!p.folder) continue;
            auto const below = names.lower_bound(p.path + '/');
            p.folder = below == names.end() || !below->starts_with(p.path + '/');
        }
    }
    if (auto judged = judge_files(top, place->dir, *seed, *paths); !judged) return std::unexpected(judged.error());
    // Unset (status 1, no words): git's default, true.
    auto const file_mode =
        git::read_git_lookup(top, {"config", "--type=bool", "core.fileMode"}, git::GitExitAnswer{1, {}});
    if (!file_mode) return std::unexpected(file_mode.error().message());
    return JudgedMove{std::move(*place), std::move(*seed), std::move(*paths), *file_mode != "false"};
}

// ---- Where the user's changes stand ----

std::optional<MoveSide> side_of(Likeness const& l) {
    if (l.from == l.to) return std::nullopt;
    return l.from ? MoveSide::From : MoveSide::To;
}

// How many lines two blobs differ in (added and removed, as git counts
// them), or none where git takes either for binary.
std::expected<std::optional<std::size_t>, std::string> lines_between(fs::path const& top, std::string const& a,
                                                                      std::string const& b) {
    git::GitReadOptions options;
    options.leave_untouched = true;
    auto const out = git::read_git_text(top, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", a, b}, options);
    if (!out) return std::unexpected(out.error().message());
    if (out->empty()) return std::optional<std::size_t>(0);
    auto const fields = git::split_fields(*out, '\t');
    std::size_t added = 0, removed = 0;
    if (fields.size() < 2) return std::unexpected(fmt::format("git diff --numstat printed {}", *out));
    auto const number = [](std::string_view text, std::size_t& n) {
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(fields[0], added) || !number(fields[1], removed)) return std::optional<std::size_t>();
    return std::optional<std::size_t>(added + removed);
}

// The side a version the user made of a path stands on: the side whose
// version it differs from least, line by line; none where both are as far
// or either is not a regular file's.
std::expected<std::optional<MoveSide>, std::string> side_of_version(fs::path const& top, MovedPath const& p,
                                                                     Entry const& held) {
    if (!p.from || !p.to) return std::optional<MoveSide>(MoveSide::From);  // a file where one side has none
    if (held.oid == p.from->oid && held.oid != p.to->oid) return std::optional<MoveSide>(MoveSide::From);
    if (held.oid == p.to->oid && held.oid != p.from->oid) return std::optional<MoveSide>(MoveSide::To);
    if (!is_regular(held) || !is_regular(*p.from) || !is_regular(*p.to)) return std::optional<MoveSide>();
    auto const from = lines_between(top, held.oid, p.from->oid);
    if (!from) return std::unexpected(from.error());
    auto const to = lines_between(top, held.oid, p.to->oid);
    if (!to) return std::unexpected(to.error());
    if (!*from || !*to || **from == **to) return std::optional<MoveSide>();
    return std::optional<MoveSide>(**from < **to ? MoveSide::From : MoveSide::To);
}

// What the user did to a version of a path, for the log.
std::string how_changed(MovedPath const& p, Entry const& held, bool file_mode_matters, std::string_view done) {
    if (held.mode == "120000" && !(p.from && p.from->mode == "120000") && !(p.to && p.to->mode == "120000"))
        return done == "edited" ? std::string("replaced by a link") : fmt::format("{} as a link", done);
    for (auto const* side : {&p.from, &p.to})
        if (*side && (*side)->oid == held.oid && (*side)->mode != held.mode && (file_mode_matters || !is_regular(held)))
            return done == "edited" ? "its mode changed" : "its mode changed in the index";
    if ((!p.from || !p.to) && p.index.empty())
        return fmt::format("{} where only one side has a file", done == "edited" ? "written" : done);
    return std::string(done);
}

// The user's change of one path, if any: an index entry that matches
// neither side (but where the path's entry stands on a side, a file kept
// as git keeps it), or a file that matches neither side, a folder in its
// place or an edit a flag hides.
std::optional<UserChange> change_of_path(MovedPath const& p, bool file_mode_matters) {
    auto const index = index_likeness(p);
    UserChange change{p.path, {}, side_of(index), std::nullopt};
    std::vector<std::string> hows;
    bool const single = p.index.size() == 1 && p.index.front().stage == "0";
    if (index.neither()) {
        if (p.index.empty())
            hows.emplace_back("removed from the index");
        else if (!single)
            hows.emplace_back("in conflict");
        else
            hows.push_back(how_changed(p, p.index.front().entry, true, "staged"));
    }
    if (p.folder) {
        hows.emplace_back("replaced by a folder");
    } else if (p.hidden && single && p.file != p.index.front().entry) {
        bool const skipped = p.index.front().tag == 'S' || p.index.front().tag == 's';
        hows.push_back(
            fmt::format("edited while {} hides it from git", skipped ? "skip-worktree" : "assume-unchanged"));
    } else if (!p.fixed && file_likeness(p, file_mode_matters).neither()) {
        bool const as_staged = single && index.neither() && p.file == p.index.front().entry;
        if (!as_staged) {
            if (!p.file)
                hows.emplace_back("removed");
            else
                hows.push_back(
                    how_changed(p, *p.file, file_mode_matters, index.neither() ? "staged in part" : "edited"));
        }
    }
    if (hows.empty()) return std::nullopt;
    change.how = fmt::format("{}", fmt::join(hows, ", "));
    return change;
}

// The side the change of a path was made on: the entry's and the file's,
// where each the user made stands on the same side.
std::expected<std::optional<MoveSide>, std::string> side_of_change(fs::path const& top, MovedPath const& p,
                                                                   bool file_mode_matters) {
    auto const index = index_likeness(p);
    bool const single = p.index.size() == 1 && p.index.front().stage == "0";
    if (p.folder || (index.neither() && !single)) return std::optional<MoveSide>();
    std::vector<Entry> versions;
    if (index.neither()) versions.push_back(p.index.front().entry);
    bool const file_changed = p.hidden ? p.file != p.index.front().entry
                                       : !p.fixed && file_likeness(p, file_mode_matters).neither();
    if (file_changed) {
        if (!p.file) return std::optional<MoveSide>();  // removed where both sides have it: no side
        if (versions.empty() || *p.file != versions.front()) versions.push_back(*p.file);
    }
    std::optional<MoveSide> side;
    for (auto const& version : versions) {
        auto const stands = side_of_version(top, p, version);
        if (!stands) return std::unexpected(stands.error());
        if (!*stands || (side && *side != **stands)) return std::optional<MoveSide>();
        side = *stands;
    }
    return side;
}

// The paths whose entry the user renamed: a path of the move gone from the
// index while a side holds it, whose entry a path of the index outside the
// move and outside `from` now holds (git mv, or the same by hand).
std::expected<std::map<std::string, std::string>, std::string> renamed_paths(JudgedMove const& judged,
                                                                            fs::path const& top,
                                                                            std::string const& from) {
    std::map<std::string, std::string> by_oid;  // a side's entry of a path gone from the index -> the path
    std::set<std::string> moved;
    for (auto const& p : judged.paths) {
        moved.insert(p.path);
        if (!p.index.empty() || p.fixed) continue;
        for (auto const* side : {&p.from, &p.to})
            if (*side && is_regular(**side)) by_oid.emplace((*side)->oid, p.path);
    }
    std::map<std::string, std::string> renamed;  // the path -> its new name
    if (by_oid.empty()) return renamed;
    auto copy = PrivateIndex::seed(judged.place.dir, judged.seed);
    if (!copy) return std::unexpected(copy.error());
    // The index's paths that `from` does not hold.
    auto const added = run_on(top, copy->path(),
                              {"diff-index", "--cached", "-z", "--no-renames", "--diff-filter=A", "--no-abbrev", from});
    if (!added) return std::unexpected(added.error().message());
    if (!added->success())
        return std::unexpected(fmt::format("git diff-index failed: {}", trim(utf8_lossy(added->stderr_bytes))));
    auto const fields = git::split_nul(added->stdout_bytes);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        auto const meta = git::split_fields(fields[i].substr(fields[i].starts_with(':') ? 1 : 0), ' ');
        std::string const path(fields[i + 1]);
        if (meta.size() < 5 || moved.contains(path)) continue;
        if (auto const was = by_oid.find(std::string(meta[3])); was != by_oid.end())
            renamed.emplace(was->second, path);
    }
    return renamed;
}

}  // namespace

std::expected<CheckoutIndexLock, GitOpError> CheckoutIndexLock::acquire(fs::path const& checkout) {
    auto const top = git::run_git_full(checkout, {"rev-parse", "--show-toplevel"});
    auto const located = git::run_git_full(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    if (!top.success || top.stdout_text.empty() || !located.success || located.stdout_text.empty())
        return git::op_error(GitErrorKind::Unknown, "Couldn't locate the checkout's index.",
                             top.success ? located.stderr_text : top.stderr_text);
    fs::path const index = located.stdout_text;
    fs::path lock_path = index;
    lock_path += ".lock";
    auto lock = git::OwnedLock::acquire(lock_path, git::kIndexLockKind);
    if (!lock) return std::unexpected(index_lock_error(lock_path, lock.error()));
    return CheckoutIndexLock(top.stdout_text, index, std::move(*lock));
}

std::expected<void, std::string> CheckoutIndexLock::release() {
    auto released = lock_.release();
    if (released) return {};
    auto const& f = released.error();
    if (f.reason == git::LockRemovalFailure::Reason::Changed)
        return std::unexpected(fmt::format("{} changed owner and was kept", path_text(lock_.path())));
    return std::unexpected(f.text.empty() ? fmt::format("couldn't release {}", path_text(lock_.path())) : f.text);
}

std::expected<void, TreeReadError> read_two_trees(CheckoutIndexLock const& lock, std::string const& from,
                                                  std::string const& to, CheckoutMovedProof const& moved) {
    // The stat data refreshed first, so a file only touched is not taken for
    // a changed one; git refuses to replace one that changed.
    return read_on_locked_index(lock, {"read-tree", "-m", "-u", from, to}, true, true, moved);
}

std::expected<LockedIndex, std::string> read_locked_index(CheckoutIndexLock const& lock) {
    auto place = index_place(lock);
    if (!place) return std::unexpected(place.error());
    return index_seed(place->dir, place->name);
}

std::expected<std::string, std::string> locked_index_tree(CheckoutIndexLock const& lock) {
    auto place = index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto const seed = index_seed(place->dir, place->name);
    if (!seed) return std::unexpected(seed.error());
    auto copy = PrivateIndex::seed(place->dir, *seed);
    if (!copy) return std::unexpected(copy.error());
    auto const tree = run_full_on(lock.top(), copy->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git could not write the index's tree: {}", tree.stderr_text));
    return tree.stdout_text;
}

std::expected<void, TreeReadError> read_one_tree(CheckoutIndexLock const& lock, std::string const& tree,
                                                 CheckoutMovedProof const& moved) {
    return read_on_locked_index(lock, {"read-tree", "-m", "-i", tree}, false, false, moved);
}

std::expected<void, std::string> put_index_back(CheckoutIndexLock const& lock, LockedIndex const& saved,
                                                LockedIndex const& expected) {
    if (!saved.bytes) return std::unexpected(std::string("there was no index to put back"));
    auto place = index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto copy = PrivateIndex::seed(place->dir, saved);
    if (!copy) return std::unexpected(copy.error());
    return copy->place(place->name, expected);
}

std::expected<MoveStand, std::string> judge_move_stand(CheckoutIndexLock const& lock, std::string const& from,
                                                      std::string const& to) {
    auto judged = judge_move(lock, from, to);
    if (!judged) return std::unexpected(judged.error());
    MoveStand stand;
    stand.paths = judged->paths.size();
    for (auto const& p : judged->paths) {
        auto const index = index_likeness(p);
        auto const file = file_likeness(p, judged->file_mode_matters);
        if (index.from != index.to) (index.from ? stand.index_from : stand.index_to).push_back(p.path);
        if (file.from != file.to) (file.from ? stand.files_from : stand.files_to).push_back(p.path);
    }
    return stand;
}

std::optional<MoveSide> UsersChanges::side() const {
    if (changes.empty()) return std::nullopt;
    for (auto const& c : changes)
        if (c.side != MoveSide::To) return MoveSide::From;
    return MoveSide::To;
}

std::string UsersChanges::named() const {
    constexpr std::size_t kNamed = 5;
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kNamed; ++i)
        out += fmt::format("{}{} ({})", i ? ", " : "", changes[i].path, changes[i].how);
    if (changes.size() > kNamed) out += fmt::format(" and {} more", changes.size() - kNamed);
    return out;
}

namespace {

std::expected<UsersChanges, std::string> users_changes_in(JudgedMove const& judged, fs::path const& top,
                                                          std::string const& from, bool sides) {
    auto const renamed = renamed_paths(judged, top, from);
    if (!renamed) return std::unexpected(renamed.error());
    UsersChanges found;
    for (auto const& p : judged.paths) {
        auto change = change_of_path(p, judged.file_mode_matters);
        auto const new_name = renamed->find(p.path);
        if (new_name != renamed->end()) {
            // Its entry is gone from both sides.
            change = UserChange{p.path, fmt::format("renamed to {}", new_name->second), std::nullopt, std::nullopt};
        }
        if (!change) continue;
        if (sides && new_name == renamed->end()) {
            // Once a change stands elsewhere than on To the move's side is
            // known: the rest are named without theirs.
            if (found.side() != MoveSide::From) {
                auto stands = side_of_change(top, p, judged.file_mode_matters);
                if (!stands) return std::unexpected(stands.error());
                change->side = *stands;
            }
        }
        found.changes.push_back(std::move(*change));
    }
    return found;
}

}  // namespace

std::expected<UsersChanges, std::string> judge_users_changes(CheckoutIndexLock const& lock, std::string const& from,
                                                             std::string const& to, bool sides) {
    auto judged = judge_move(lock, from, to);
    if (!judged) return std::unexpected(judged.error());
    return users_changes_in(*judged, lock.top(), from, sides);
}

std::expected<std::string, std::string> tree_moved_at(CheckoutIndexLock const& lock, std::string const& from,
                                                      std::string const& to, std::vector<std::string> const& paths) {
    fs::path const& top = lock.top();
    auto place = index_place(lock);
    if (!place) return std::unexpected(place.error());
    auto const moved = moved_paths(top, from, to);
    if (!moved) return std::unexpected(moved.error());
    std::set<std::string> const wanted(paths.begin(), paths.end());
    std::string entries;
    for (auto const& p : *moved)
        if (wanted.contains(p.path)) entries += index_info_line(p.path, p.to, from.size());
    auto scratch = PrivateIndex::seed(place->dir, IndexSeed{});
    if (!scratch) return std::unexpected(scratch.error());
    auto read = run_full_on(top, scratch->path(), {"read-tree", from});
    if (!read.success) return std::unexpected(fmt::format("git read-tree {} failed: {}", from, read.stderr_text));
    if (!entries.empty()) {
        auto set = run_full_on(top, scratch->path(), {"update-index", "-z", "--index-info"}, entries);
        if (!set.success)
            return std::unexpected(fmt::format("git update-index --index-info failed: {}", set.stderr_text));
    }
    auto tree = run_full_on(top, scratch->path(), {"write-tree"});
    if (!tree.success || tree.stdout_text.empty())
        return std::unexpected(fmt::format("git write-tree failed: {}", tree.stderr_text));
    return tree.stdout_text;
}

std::expected<SettledMove, TreeReadError> settle_move_files(CheckoutIndexLock const& lock, std::string const& from,
                                                            std::string const& to, std::optional<MoveSide> wanted,
                                                            CheckoutMovedProof const& moved,
                                                            IndexPlacing const& placing) {
    auto const failed = [](std::string detail) {
        return std::unexpected(TreeReadError{TreeReadError::Stop::Failed, std::move(detail)});
    };
    fs::path const& top = lock.top();
    auto judged = judge_move(lock, from, to);
    if (!judged) return failed(judged.error());
    auto const& place = judged->place;
    auto const& seed = judged->seed;
    auto const& paths = judged->paths;
    bool const file_mode_matters = judged->file_mode_matters;

    // The move ends on the side the user's changes were made on, so no
    // entry of a path the user changed is set to a side the user's file
    // does not stand on; without any, it is finished.
    auto changes = users_changes_in(*judged, top, from, !wanted);
    if (!changes) return failed(changes.error());
    MoveSide const side = wanted ? *wanted : changes->side().value_or(MoveSide::To);
    SettledMove const settled{side, std::move(*changes)};
    std::string const& old_commit = side == MoveSide::To ? from : to;
    std::string const& new_commit = side == MoveSide::To ? to : from;

    // The copy the read runs on: each entry on the side whose file is there,
    // so the read writes the new side's file where the old side's stands and
    // leaves every other file as it is; an entry of the user's own is set
    // aside for the read and put back after it.
    std::string entries_before;
    std::string entries_after;
    // Paths only the old side has, where a file the read must leave stands:
    // git's read refuses to leave a file there, so they are kept out of it.
    std::string unread;
    bool writes = false;
    std::size_t const oid_length = from.size();
    for (auto const& p : paths) {
        auto const& old_entry = side == MoveSide::To ? p.from : p.to;
        auto const& new_entry = side == MoveSide::To ? p.to : p.from;
        auto const index = index_likeness(p);
        bool const index_old = side == MoveSide::To ? index.from : index.to;
        bool const kept_file = !p.fixed && old_entry && !new_entry && p.file;
        if (index.neither()) {
            if (kept_file) unread += p.path + '\0';
            entries_before += index_info_line(p.path, new_entry, oid_length);
            entries_after += index_info_line(p.path, std::nullopt, oid_length);
            for (auto const& e : p.index)
                entries_after += fmt::format("{} {} {}\t{}", e.entry.mode, e.entry.oid, e.stage, p.path) + '\0';
            continue;
        }
        if (p.fixed) {
            // git carries a skip-worktree entry (or a submodule's) over itself.
            if (index_old) writes = true;
            continue;
        }
        auto const file = file_likeness(p, file_mode_matters);
        bool const file_old = side == MoveSide::To ? file.from : file.to;
        bool const file_new = side == MoveSide::To ? file.to : file.from;
        bool const write_file = (file_old && !file_new) || missing_file(p);
        if (write_file) writes = true;
        if (kept_file && !write_file) unread += p.path + '\0';
        if (write_file != index_old)
            entries_before += index_info_line(p.path, write_file ? old_entry : new_entry, oid_length);
    }
    if (entries_before.empty() && !writes) return settled;  // every entry and file is on that side already

    auto copy = PrivateIndex::seed(place.dir, seed, placing.name);
    if (!copy) return failed(copy.error());
    if (!entries_before.empty()) {
        auto set = run_full_on(top, copy->path(), {"update-index", "-z", "--index-info"}, entries_before);
        if (!set.success) return failed(fmt::format("git update-index --index-info failed: {}", set.stderr_text));
    }
    (void)run_full_on(top, copy->path(), {"update-index", "-q", "--refresh"});
    std::string read_from = old_commit;
    if (!unread.empty()) {
        auto without = old_tree_without(top, place.dir, old_commit, unread);
        if (!without) return failed(without.error());
        read_from = *without;
    }
    auto const read = run_full_on(top, copy->path(), {"read-tree", "-m", "-u", read_from, new_commit});
    if (!read.success)
        return std::unexpected(TreeReadError{
            read.exited_normally ? TreeReadError::Stop::Refused : TreeReadError::Stop::Failed,
            fmt::format("git read-tree -m -u {} {} refused: {}", read_from, new_commit, read.stderr_text)});
    if (!entries_after.empty()) {
        auto kept = run_full_on(top, copy->path(), {"update-index", "-z", "--index-info"}, entries_after);
        if (!kept.success)
            return failed(fmt::format("couldn't keep the index entries of the user's own: {}", kept.stderr_text));
    }
    if (auto what = moved ? moved() : std::nullopt)
        return std::unexpected(TreeReadError{TreeReadError::Stop::Moved, *what});
    if (auto placed = copy->place(place.name, seed, placing); !placed) return failed(placed.error());
    return settled;
}

void sweep_stranded_private_indexes(fs::path const& index_path) {
    auto dir = DirHandle::open(index_path.parent_path());
    if (!dir) return;
    auto names = dir->names();
    if (!names) return;
    for (auto const& name : *names) {
        std::string_view temporary = name;
        if (temporary.ends_with(".lock")) temporary.remove_suffix(5);
        if (temporary_subject(temporary) != kIndexSubject) continue;
        auto const maker = temporary_maker(temporary);
        if (!maker || !maker_gone(*maker)) continue;
        if (auto removed = dir->remove_file(name); !removed && !removed.error().is(ENOENT))
            spdlog::warn("[handover] couldn't remove {}: {}", path_text(dir->path() / name), removed.error().text());
    }
}

void sweep_stranded_private_indexes_of(fs::path const& checkout) {
    auto const located =
        git::read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    if (!located || located->empty()) {
        spdlog::warn("[handover] the private indexes a killed move left in {} are left for later: {}",
                     path_text(checkout), located ? std::string("git named no index") : located.error().message());
        return;
    }
    sweep_stranded_private_indexes(fs::path(*located));
}

std::expected<void, std::string> RecoveryLocks::release() {
    if (auto released = index.release(); !released) return std::unexpected(released.error());
    if (auto released = head.release(); !released)
        return std::unexpected(fmt::format("{} ({})", released.error().message, released.error().raw));
    return {};
}

std::expected<std::optional<RecoveryLocks>, std::string> take_recovery_locks(fs::path const& checkout) {
    auto const refusal = [](git::GitOpError const& e) -> std::expected<std::optional<RecoveryLocks>, std::string> {
        if (e.message == kCheckoutBusyMessage) return std::nullopt;
        return std::unexpected(fmt::format("{} ({})", e.message, e.raw));
    };
    auto head = HeadLock::acquire(checkout);
    if (!head) return refusal(head.error());
    auto index = CheckoutIndexLock::acquire(checkout);
    if (!index) {
        (void)head->release();
        return refusal(index.error());
    }
    sweep_stranded_private_indexes(index->index_path());
    return std::optional<RecoveryLocks>(RecoveryLocks{std::move(*head), std::move(*index)});
}

}  // namespace ravel::handover
