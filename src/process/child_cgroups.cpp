/*
 * Puts started children into cgroups of their own, so that it can be told later whether anything
 * they left behind still runs. activate_child_cgroups comes first: it makes and locks a folder
 * below this process's own cgroup, without which no child is moved. start_in_own_cgroup then hooks
 * a step into the spawn that moves the child into a numbered leaf, and own_cgroup_of hands that
 * leaf's reference to the caller. judge_cgroup and remove_cgroup work from such references, also
 * those of other instances, and match inode numbers as well as names. One mutex guards the shared
 * state.
 */
#include "process/child_cgroups.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/process_probe.h"
#include "process/run_records.h"

namespace ravel::pid_tracker {

namespace {

constexpr unsigned long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
constexpr std::string_view kFolderPrefix = "ravelthorn-";
constexpr std::string_view kRunsName = "gits";

std::optional<std::string> read_proc_file(char const* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    auto text = read_to_end(fd.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Empty fields are kept, so the fields' lengths plus one per separator add up to the text;
// CgroupFolder::parse counts on this to find where its path begins.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
        auto const end = text.find(separator, pos);
        out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) return out;
        pos = end + 1;
    }
}

// A field of mountinfo, whose blanks, tabs, line feeds and backslashes are
// written as octal escapes ("\040").
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow: "\040" is four characters, so i + 3 has to be a valid
        // index. A shorter run, or a value above 255 such as "\777" (511), is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (ec == std::errc() && end == field.data() + i + 4 && value < 256) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// A cgroup2 mount: where it is, and the path of the hierarchy's cgroup at
// its root as this process's cgroup namespace shows it.
struct Mount {
    std::string point;
    std::string root;
};

std::vector<Mount> cgroup2_mounts() {
    std::vector<Mount> out;
    auto const text = read_proc_file("/proc/self/mountinfo");
    if (!text) return out;
    for (std::string_view const line : text_lines(*text)) {
        auto const fields = split(line, ' ');
        // "id parent dev root point options [optional...] - type source super"
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // The number of optional fields varies, so the dash is searched for from field 6 on. In
        // "36 25 0:31 / /mnt rw shared:9 - cgroup2 none rw" it is field 7 and the type is field 8.
        if (dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
        out.push_back({unescaped(fields[4]), unescaped(fields[3])});
    }
    return out;
}

// This process's cgroup in the cgroup2 hierarchy, as its cgroup namespace
// shows it ("0::/a/b").
std::optional<std::string> own_cgroup() {
    auto const text = read_proc_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    for (std::string_view const line : text_lines(*text))
        if (starts_with(line, "0::/")) return std::string(line.substr(3));
    return std::nullopt;
}

// The path of path below root, both absolute ("" where they are one); none
// where path is not below root.
std::optional<std::string> path_below(std::string_view root, std::string_view path) {
    // Root "/" already ends in the slash, so it is handled apart. For other roots the slash test
    // keeps "/ab" from counting as below "/a", while "/a/b/c" gives "b/c".
    if (root == "/") return std::string(path.substr(1));
    if (path == root) return std::string();
    if (!starts_with(path, root) || path.size() <= root.size() || path[root.size()] != '/') return std::nullopt;
    return std::string(path.substr(root.size() + 1));
}

std::uint64_t id_of(int fd) {
    // The inode number identifies the cgroup, so one removed and made anew under the same name can
    // be told apart; 0 is the answer where fstat fails.
    struct ::stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

bool is_cgroup2(int fd) {
    struct ::statfs st {};
    return ::fstatfs(fd, &st) == 0 && (static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul) == kCgroup2Magic;
}

// The root of a cgroup2 mount of this process whose cgroup has id root;
// none where no mount shows it.
std::optional<DirHandle> hierarchy_root(std::uint64_t root) {
    // Stored folder paths count from the root that was in use when they were written, so a mount
    // that shows another cgroup at its root will not do, even within the same hierarchy.
    for (auto const& mount : cgroup2_mounts()) {
        auto dir = DirHandle::open(mount.point);
        if (dir && is_cgroup2(dir->fd()) && id_of(dir->fd()) == root) return std::move(*dir);
    }
    return std::nullopt;
}

// The names a folder's cgroups have: "gits", or a number counted from 1.
bool cgroup_name(std::string_view name) {
    if (name == kRunsName) return true;
    // Names also arrive in callers' references and end up in unlinkat, so "0", "007" and
    // "cgroup.procs" are refused. Twenty digits are the most a 64-bit counter needs.
    return !name.empty() && name.size() <= 20 && name[0] != '0' &&
           name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The last component of a folder's path, and the path of what holds it.
std::pair<std::string, std::string> split_last(std::string const& path) {
    // The holder comes first in the pair and the name second: "a/b" gives "a" and "b", while "b"
    // gives an empty holder and "b".
    auto const slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool lock_now(int fd) {
    // Does not wait: false means that another open description holds the lock or that flock
    // failed. A lock gained lasts until the handle is closed.
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Removes the folder name in parent where it is empty; what still holds a
// process (or a cgroup) stays, and is no error.
void remove_empty(DirHandle const& parent, std::string const& name) {
    // The kernel refuses to remove a cgroup that holds live processes or child cgroups, so the
    // call itself is the emptiness test and leaves no gap between check and removal.
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0) return;
    if (errno != EBUSY && errno != ENOENT && errno != ENOTEMPTY)
        spdlog::warn("[pid_tracker] The cgroup {} could not be removed: {}", path_text(parent.path() / name),
                     os_error_text(errno));
}

// Moves pid into cgroup; why not where it cannot be.
std::optional<std::string> move_into(DirHandle const& cgroup, pid_t pid) {
    auto procs = cgroup.open_file("cgroup.procs", O_WRONLY);
    if (!procs) return procs.error().text();
    // The pid has to go in a single write, so a short write is a failure, reported as EIO. An
    // empty result means success.
    std::string const text = std::to_string(pid);
    ssize_t n;
    do n = ::write(procs->get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) return os_error_text(n < 0 ? errno : EIO);
    return std::nullopt;
}

// A child placed in a cgroup of its own and not recorded yet.
struct Placed {
    CgroupRef cgroup;
    pid_t pid = 0;
    std::string birth_identity;
};

// This instance's cgroups. Never destroyed: a task still running at exit may
// start a child after static destruction began.
struct State {
    // Not recursive: a function that takes it must not be called with it held.
    std::mutex mutex;
    bool activated = false;
    CgroupActivation answer;
    std::optional<DirHandle> home;    ///< the cgroup this process runs in
    // Being set also marks the cgroups as active, which the functions below test first. It stays
    // set after retirement.
    std::optional<DirHandle> folder;  ///< its folder there, flocked while this process lives
    CgroupFolder where;
    std::filesystem::path gate;
    bool retired = false;
    std::uint64_t counted = 0;  ///< the cgroups made so far
    std::vector<Placed> placed;
    std::optional<CgroupRef> runs;
    bool failure_told = false;
};

State& state() {
    static auto* s = new State;
    return *s;
}

void tell_failure_once(State& s, std::string const& why) {
    if (s.failure_told) return;
    s.failure_told = true;
    spdlog::warn(
        "[pid_tracker] A child could not be started in a cgroup of its own: {}; where a later start cannot see this "
        "instance's pid namespace, what it leaves stays unproven",
        why);
}

// The folders of gone instances beside this one (their flock free): their
// empty cgroups, then each folder where it is empty.
void sweep_gone_folders(DirHandle const& home, std::string const& own) {
    auto names = home.names();
    if (!names) return;
    for (auto const& name : *names) {
        if (name == own || !starts_with(name, kFolderPrefix) ||
            !is_uuid_text(std::string_view(name).substr(kFolderPrefix.size())))
            continue;
        auto folder = home.folder(name);
        // A living instance keeps its folder locked, so gaining the lock shows that the owner is
        // gone. It is held through the removals below, which keeps a starting instance from
        // adopting the folder meanwhile.
        if (!folder || !lock_now(folder->fd())) continue;
        if (auto inner = folder->names())
            for (auto const& cgroup : *inner)
                if (cgroup_name(cgroup)) remove_empty(*folder, cgroup);
        remove_empty(home, name);
    }
}

CgroupActivation activate(State& s, std::string_view instance_id) {
    auto inactive = [](std::string why) { return CgroupActivation{false, std::move(why)}; };
    if (!is_uuid_text(instance_id)) return inactive("its instance id names no folder");
    auto gate = start_gate_beside_executable();
    if (!gate) return inactive("the start gate ravelthorn-run-gate is missing beside the application");
    auto const own = own_cgroup();
    if (!own) return inactive("this process is in no cgroup of a cgroup2 hierarchy");
    std::optional<Mount> mount;
    std::string below;
    // The first mount whose root lies on the way to this cgroup is taken. With own "/a/b", a mount
    // of root "/a" gives below "b"; one of root "/c" is passed over.
    for (auto& m : cgroup2_mounts()) {
        if (auto rel = path_below(m.root, *own)) {
            mount = std::move(m);
            below = std::move(*rel);
            break;
        }
    }
    if (!mount) return inactive(fmt::format("no cgroup2 hierarchy is mounted where its cgroup {} is", *own));
    auto root = DirHandle::open(mount->point);
    if (!root) return inactive(fmt::format("{} cannot be opened: {}", mount->point, root.error().text()));
    if (!is_cgroup2(root->fd())) return inactive(fmt::format("{} is no cgroup2 hierarchy", mount->point));
    std::uint64_t const root_id = id_of(root->fd());
    std::optional<DirHandle> home;
    if (below.empty()) {
        home = std::move(*root);
    } else if (auto reached = root->folder_at(below)) {
        home = std::move(*reached);
    } else {
        return inactive(fmt::format("its cgroup {} cannot be opened: {}", *own, reached.error().text()));
    }
    std::string const name = fmt::format("{}{}", kFolderPrefix, instance_id);
    // Locked, and still the folder of its name: a sweep by another start may
    // take the lock of an empty folder before this one does, and remove it.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3)
            return inactive(fmt::format("{} is removed as it is made", path_text(home->path() / name)));
        if (::mkdirat(home->fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return inactive(
                fmt::format("its cgroup {} cannot be written: {}", path_text(home->path()), os_error_text(errno)));
        auto folder = home->folder(name);
        if (!folder) {
            if (folder.error().is(ENOENT)) continue;
            return inactive(
                fmt::format("{} cannot be opened: {}", path_text(home->path() / name), folder.error().text()));
        }
        if (!lock_now(folder->fd())) {
            ::usleep(1000);
            continue;
        }
        // The lock may have been gained on a folder already unlinked. It is kept only if the name
        // still leads to the same inode; otherwise the next try makes the folder again.
        struct ::stat named {};
        if (::fstatat(home->fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            static_cast<std::uint64_t>(named.st_ino) == id_of(folder->fd())) {
            // The path counts from the mount's root: with below "a/b" it is "a/b/" followed by the
            // folder's name.
            s.where = {root_id, id_of(folder->fd()), below.empty() ? name : below + "/" + name};
            s.folder = std::move(*folder);
            break;
        }
    }
    sweep_gone_folders(*home, name);
    s.home = std::move(home);
    s.gate = std::move(*gate);
    return {true, {}};
}

// The leaves of children placed and never recorded whose process is gone:
// removed where empty.
void sweep_placed(State& s) {
    std::erase_if(s.placed, [&](Placed const& p) {
        // A living child keeps its entry, since its reference may still be asked for; a pid now
        // carrying another birth identity counts as gone. With no identity on hand the removal
        // decides: the kernel refuses it while the leaf holds a process, and the entry stays for
        // the next sweep.
        if (proc::birth_identity(p.pid).value_or("") == p.birth_identity && !p.birth_identity.empty()) return false;
        if (::unlinkat(s.folder->fd(), p.cgroup.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        return false;
    });
}

// Runs as the spawn's gated step, after start_in_own_cgroup has released the mutex. It takes the
// mutex itself and checks again, as the instance may have retired in between.
void place_in_own_cgroup(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder || s.retired) return;
    sweep_placed(s);
    std::string name;
    for (;;) {
        name = std::to_string(++s.counted);
        if (::mkdirat(s.folder->fd(), name.c_str(), 0755) == 0) break;
        if (errno == EEXIST) continue;
        return tell_failure_once(s, fmt::format("{} cannot be made: {}", path_text(s.folder->path() / name),
                                                os_error_text(errno)));
    }
    auto cgroup = s.folder->folder(name);
    std::optional<std::string> why;
    if (!cgroup)
        why = cgroup.error().text();
    else
        why = move_into(*cgroup, pid);
    // The failure is only logged, not passed back to the spawn. The empty leaf is removed so that
    // it does not hold the folder in place.
    if (why) {
        ::unlinkat(s.folder->fd(), name.c_str(), AT_REMOVEDIR);
        return tell_failure_once(s, fmt::format("{}: {}", path_text(s.folder->path() / name), *why));
    }
    s.placed.push_back({{name, id_of(cgroup->fd())}, pid, proc::birth_identity(pid).value_or("")});
}

}  // namespace

std::string CgroupFolder::text() const { return fmt::format("cgroup {} {} {}", root, id, path); }

std::optional<CgroupFolder> CgroupFolder::parse(std::string_view line) {
    // In "cgroup 7 42 a b/..." the first three fields take 6, 1 and 2 characters, plus three
    // blanks, so the path begins at offset 12 and keeps its own blank.
    auto const parts = split(line, ' ');
    if (parts.size() < 4 || parts[0] != "cgroup") return std::nullopt;
    CgroupFolder folder;
    for (auto [text, value] : {std::pair{parts[1], &folder.root}, std::pair{parts[2], &folder.id}}) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    }
    // The path is the rest of the line: a cgroup's name may hold blanks.
    folder.path = std::string(line.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3));
    auto const [holder, last] = split_last(folder.path);
    // The last component must have the shape activate gives a folder, so a garbled line cannot
    // point remove_cgroup at some other cgroup. A leading slash is refused because the path counts
    // from the mount's root.
    if (!starts_with(last, kFolderPrefix) || !is_uuid_text(std::string_view(last).substr(kFolderPrefix.size())) ||
        folder.path.find('\n') != std::string::npos || starts_with(folder.path, "/"))
        return std::nullopt;
    return folder;
}

CgroupActivation activate_child_cgroups(std::string_view instance_id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.activated) {
        // Set before the attempt, so a failure is as final as a success: later calls get the first
        // answer, whatever id they pass.
        s.activated = true;
        s.answer = activate(s, instance_id);
    }
    return s.answer;
}

std::optional<CgroupFolder> this_instance_cgroups() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder) return std::nullopt;
    return s.where;
}

void start_in_own_cgroup(SpawnOptions& options) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A step already set is left alone, so of this function and start_in_runs_cgroup the first one
    // called wins.
    if (!s.folder || s.retired || options.before_program) return;
    // A gate gone since (the application replaced in place) starts nothing.
    if (::access(s.gate.c_str(), X_OK) != 0) return tell_failure_once(s, fmt::format("{} is gone", path_text(s.gate)));
    options.before_program = SpawnOptions::GatedStep{s.gate, place_in_own_cgroup};
}

std::optional<CgroupRef> own_cgroup_of(pid_t pid, std::string_view birth_identity) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto const it = std::find_if(s.placed.begin(), s.placed.end(), [&](Placed const& p) {
        return p.pid == pid && !p.birth_identity.empty() && p.birth_identity == birth_identity;
    });
    if (it == s.placed.end()) return std::nullopt;
    CgroupRef cgroup = it->cgroup;
    // A second call finds nothing, and sweep_placed no longer cleans this leaf up; from here its
    // removal is left to whoever holds the reference, through remove_cgroup.
    s.placed.erase(it);
    return cgroup;
}

std::optional<CgroupRef> runs_cgroup() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder || s.retired) return std::nullopt;
    std::string const name(kRunsName);
    // Made anew where it is gone: an empty one may be removed.
    if (s.runs) {
        // The id is compared too, so a cgroup made anew as "gits" replaces the remembered
        // reference.
        struct ::stat st {};
        if (::fstatat(s.folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            static_cast<std::uint64_t>(st.st_ino) == s.runs->id)
            return s.runs;
        s.runs.reset();
    }
    if (::mkdirat(s.folder->fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        tell_failure_once(s, fmt::format("{} cannot be made: {}", path_text(s.folder->path() / name),
                                         os_error_text(errno)));
        return std::nullopt;
    }
    if (auto made = s.folder->folder(name)) s.runs = CgroupRef{name, id_of(made->fd())};
    return s.runs;
}

void start_in_runs_cgroup(SpawnOptions& options, CgroupRef const& runs,
                          std::function<void(std::string const& why)> failed) {
    // The step set below carries an empty gate of its own, hence the need for a start gate already
    // in the options. It captures runs and failed by value because it runs after this function has
    // returned.
    if (!options.start_gate || options.before_program) return;
    options.before_program = SpawnOptions::GatedStep{{}, [runs, failed = std::move(failed)](pid_t pid) {
        auto& s = state();
        std::optional<std::string> why;
        {
            std::lock_guard lock(s.mutex);
            if (!s.folder || s.retired) {
                why = "the instance's cgroups are gone";
            } else if (auto cgroup = s.folder->folder(runs.name); !cgroup) {
                why = cgroup.error().text();
            } else if (id_of(cgroup->fd()) != runs.id) {
                // Otherwise the child would land in a cgroup other than the one the caller's
                // reference names, and judging that reference would miss it.
                why = "it is no longer the cgroup of that name";
            } else {
                why = move_into(*cgroup, pid);
            }
            if (!why) return;
            tell_failure_once(
                s, fmt::format("{}: {}", s.folder ? path_text(s.folder->path() / runs.name) : runs.name, *why));
        }
        // Called after the mutex is released, so the callback may use the functions here without
        // locking twice.
        failed(*why);
    }};
}

CgroupVerdict judge_cgroup(CgroupFolder const& folder, CgroupRef const& cgroup) {
    auto none = [](std::string why) { return CgroupVerdict{CgroupVerdict::Kind::None, std::move(why)}; };
    CgroupVerdict const gone{CgroupVerdict::Kind::Gone, {}};
    if (!cgroup_name(cgroup.name))
        return none(fmt::format("it names a cgroup {} its instance never makes", debug_quote(cgroup.name)));
    auto root = hierarchy_root(folder.root);
    if (!root)
        return none(fmt::format(
            "its cgroup {}/{} cannot be looked at here: no cgroup2 mount this process sees has the root it was named "
            "from",
            folder.path, cgroup.name));
    auto dir = root->folder_at(folder.path);
    if (!dir) {
        // A cgroup can be removed only when it holds no process, so a missing folder proves the
        // end, while other errors prove nothing. A different id below means that the original was
        // removed and its name used again. The leaf is judged the same way.
        if (dir.error().is(ENOENT)) return gone;
        return none(fmt::format("its cgroup folder {} cannot be opened: {}", path_text(root->path() / folder.path),
                                dir.error().text()));
    }
    if (id_of(dir->fd()) != folder.id) return gone;
    auto leaf = dir->folder(cgroup.name);
    if (!leaf) {
        if (leaf.error().is(ENOENT)) return gone;
        return none(fmt::format("its cgroup {} cannot be opened: {}", path_text(dir->path() / cgroup.name),
                                leaf.error().text()));
    }
    if (id_of(leaf->fd()) != cgroup.id) return gone;
    auto events = leaf->read_file("cgroup.events");
    if (!events)
        return none(fmt::format("its cgroup {} cannot be read: {}", path_text(leaf->path()), events.error().text()));
    // The populated entry also counts processes in cgroups below the leaf, so 0 covers descendants
    // moved deeper. If neither line is found the verdict is None, not Gone.
    for (std::string_view const line : text_lines(*events)) {
        if (line == "populated 0") return gone;
        if (line == "populated 1")
            return {CgroupVerdict::Kind::MayRun,
                    fmt::format("the cgroup it was started in, {}, still holds a process", path_text(leaf->path()))};
    }
    return none(fmt::format("its cgroup {} tells nothing of its processes", path_text(leaf->path())));
}

void remove_cgroup(CgroupFolder const& folder, CgroupRef const& cgroup) {
    if (!cgroup_name(cgroup.name)) return;
    auto root = hierarchy_root(folder.root);
    if (!root) return;
    auto const [holder_path, name] = split_last(folder.path);
    std::optional<DirHandle> holder;
    if (holder_path.empty()) {
        holder = std::move(*root);
    } else if (auto reached = root->folder_at(holder_path)) {
        holder = std::move(*reached);
    } else {
        return;
    }
    auto dir = holder->folder(name);
    if (!dir || id_of(dir->fd()) != folder.id) return;
    // The id is checked so that a leaf made anew under this name is left alone.
    struct ::stat st {};
    if (::fstatat(dir->fd(), cgroup.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::uint64_t>(st.st_ino) == cgroup.id)
        remove_empty(*dir, cgroup.name);
    // this_instance_cgroups takes the mutex, so this function must not be called with it held.
    // This instance's own folder is left to retire_child_cgroups; another whose lock is taken
    // belongs to a living instance.
    if (this_instance_cgroups() == folder || !lock_now(dir->fd())) return;
    remove_empty(*holder, name);
}

void retire_child_cgroups() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder || s.retired) return;
    // From here on no child is placed and no runs cgroup is given out, but the folder handle and
    // its lock are kept. Leaves not yet removed keep the folder in place, where a later start can
    // still judge them.
    s.retired = true;
    if (s.runs) remove_empty(*s.folder, s.runs->name);
    remove_empty(*s.home, split_last(s.where.path).second);
}

}  // namespace ravel::pid_tracker
