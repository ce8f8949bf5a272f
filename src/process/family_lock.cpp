#include "process/family_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/ledger_files.h"
#include "process/process_probe.h"
#include "process/run_records.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFamilySuffix = ".family";
constexpr std::string_view kTemporarySuffix = ".family.tmp";

// The file systems whose flock is the kernel's own: one lock per open file,
// kept while any process holds that file, seen by every process of the
// kernel, on a file system mounted by this kernel alone. Any other (NFS, SMB,
// FUSE, 9p, the cluster file systems) keeps its locks at a server or per
// process.
constexpr unsigned long kLocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x794C7630,  // overlay (one mount per upper folder)
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x3434,      // nilfs2
    0x858458F6,  // ramfs
};

// This instance's family: its file open read-only and locked, never closed
// while the process lives (a record of a child names its lock).
struct Family {
    UniqueFd fd;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    fs::path app_data_dir;
    std::string instance_id;
};

// Never destroyed: a task still running at exit may start a child after
// static destruction began. A family replaced by another stays open.
std::mutex& family_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Family const*& active_family() {
    static Family const* family = nullptr;
    return family;
}

Family const* current_family() {
    std::lock_guard lock(family_mutex());
    return active_family();
}

// A small file of /proc read with one read(2), so the kernel makes its text
// at one moment.
std::optional<std::string> read_proc_text(std::string const& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    UniqueFd guard(fd);
    std::string text(4096, '\0');
    ssize_t n;
    do n = ::read(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Whether an fdinfo text shows an exclusive flock taken through its open
// file: the kernel lists there only the locks that belong to that very open
// file ("lock:\t1: FLOCK  ADVISORY  WRITE ...").
bool holds_exclusive_flock(std::string_view fdinfo) {
    std::size_t pos = 0;
    while (pos < fdinfo.size()) {
        std::size_t end = fdinfo.find('\n', pos);
        if (end == std::string_view::npos) end = fdinfo.size();
        std::string_view const line = fdinfo.substr(pos, end - pos);
        if (starts_with(line, "lock:") && line.find(" FLOCK ") != std::string_view::npos &&
            line.find(" WRITE ") != std::string_view::npos)
            return true;
        pos = end + 1;
    }
    return false;
}

int flock_now(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

FamilyVerdict no_proof(std::string why) { return {FamilyVerdict::Kind::None, std::move(why)}; }

// Whether a child can be handed the lock at its number: one past the
// descriptor limit would fail the child's start.
bool handed_at_child_fd() {
    struct ::rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(kFamilyLockChildFd));
}

// The mark a recorded process's pid and birth identity make; none where
// either cannot be read.
std::optional<ProcessMark> recorded_mark(OsProcessIdentity const& process) {
    if (!is_valid_pid(process.pid)) return std::nullopt;
    return proc::birth_mark(static_cast<pid_t>(process.pid), process.birth_identity);
}

// Whether a birth identity was counted in this boot of this kernel.
bool of_this_boot(OsProcessIdentity const& process) {
    auto const mark = recorded_mark(process);
    std::string const& own = own_pid_origin().boot;
    return mark && !own.empty() && mark->origin.boot == own;
}

// The instance id a name of the families folder is for (a family file, or
// the temporary of one); none for any other name.
std::optional<std::string> family_of(std::string_view name, bool& temporary) {
    temporary = starts_with(name, ".") && ends_with(name, kTemporarySuffix);
    std::string_view id = name;
    if (temporary) {
        id.remove_prefix(1);
        id.remove_suffix(kTemporarySuffix.size());
    } else if (ends_with(name, kFamilySuffix)) {
        id.remove_suffix(kFamilySuffix.size());
    } else {
        return std::nullopt;
    }
    if (!is_uuid_text(id)) return std::nullopt;
    return std::string(id);
}

// The instances the records of the ledger name as their owners, with those
// the run files and the records of other modules (named_elsewhere) name;
// none while a record cannot be read (it may name any of them).
std::optional<std::set<std::string>> instances_named(TrackerPaths const& paths,
                                                     FamiliesNamedElsewhere const& named_elsewhere,
                                                     std::vector<std::string>& errors) {
    auto files = record_files(paths);
    if (!files) {
        errors.push_back(files.error().message());
        return std::nullopt;
    }
    std::set<std::string> named;
    for (auto const& file : *files) {
        auto read = read_enumerated_record_outcome(file);
        if (!read) return std::nullopt;
        if (auto const* known = std::get_if<KnownRecord>(&*read))
            named.insert(known->record.owner.instance_id);
        else if (auto const* newer = std::get_if<NewerKindRecord>(&*read))
            named.insert(newer->record.owner.instance_id);
    }
    for (auto& instance : instances_named_by_run_files(paths)) named.insert(std::move(instance));
    if (named_elsewhere) {
        auto elsewhere = named_elsewhere();
        if (!elsewhere) {
            errors.push_back(fmt::format("the family files are kept: {}", elsewhere.error()));
            return std::nullopt;
        }
        named.merge(*elsewhere);
    }
    return named;
}

// The judgement of the lock of instance_id's family file, which must still
// be the file of inode.
FamilyVerdict judge_lock_of(TrackerPaths const& paths, std::string const& instance_id, std::uint64_t inode) {
    std::string const name = family_file_name(instance_id);
    fs::path const file = paths.families_dir / name;
    auto folder = ledger_folder(paths, paths.families_dir, "judge family lock");
    if (!folder) {
        if (folder.error().os_errno() == ENOENT)
            return no_proof(fmt::format("its family file {} is gone", path_text(file)));
        return no_proof(fmt::format("its family lock cannot be judged: {}", folder.error().message()));
    }
    if (auto why = locks_not_the_kernels(folder->fd()))
        return no_proof(fmt::format("its family lock proves nothing here: {} {}", path_text(paths.families_dir), *why));
    auto opened = folder->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (opened.error().is(ENOENT)) return no_proof(fmt::format("its family file {} is gone", path_text(file)));
        return no_proof(fmt::format("its family file {} cannot be opened: {}", path_text(file), opened.error().text()));
    }
    struct ::stat st {};
    if (::fstat(opened->get(), &st) != 0)
        return no_proof(
            fmt::format("its family file {} cannot be inspected: {}", path_text(file), os_error_text(errno)));
    if (auto why = not_an_own_file_to_read(st))
        return no_proof(fmt::format("its family file {} {}", path_text(file), *why));
    // A copy of the data folder holds a file of that name its instance never
    // locked.
    if (static_cast<std::uint64_t>(st.st_ino) != inode)
        return no_proof(fmt::format("its family file {} is not the one its instance locked", path_text(file)));
    switch (int const error = flock_now(opened->get(), LOCK_SH)) {
    case 0: return {FamilyVerdict::Kind::Gone, {}};  // released as the file closes
    case EWOULDBLOCK:
        return {FamilyVerdict::Kind::MayRun,
                "its instance's family lock is held, so a process of that instance may still run"};
    default:
        return no_proof(fmt::format("its family lock {} cannot be taken: {}", path_text(file), os_error_text(error)));
    }
}

}  // namespace

std::string family_file_name(std::string_view instance_id) {
    return fmt::format("{}{}", instance_id, kFamilySuffix);
}

std::optional<std::string> locks_not_the_kernels(int fd) {
    struct ::statfs st {};
    int rc;
    do rc = ::fstatfs(fd, &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fmt::format("is on a file system that cannot be told ({})", os_error_text(errno));
    auto const magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    for (unsigned long const local : kLocalFileSystems)
        if (local == magic) return std::nullopt;
    return fmt::format("is on a file system (type {:#x}) whose locks are not the kernel's own (as on NFS, SMB or FUSE)",
                       magic);
}

TrackerResult<FamilyActivation> activate_family_lock(TrackerContext const& context) {
    auto const& paths = context.paths;
    std::lock_guard lock(family_mutex());
    if (Family const* family = active_family();
        family && family->app_data_dir == paths.app_data_dir && family->instance_id == context.owner.instance_id)
        return FamilyActivation{true, {}, activate_child_cgroups(context.owner.instance_id).why_not};
    if (!is_uuid_text(context.owner.instance_id))
        return std::unexpected(TrackerError::owner_identity_unavailable("its instance id names no family file"));
    // Made below the data folder without following a link, made private,
    // and written only through the folder held: a folder of family files
    // that is a link is refused, and nothing is made where it leads.
    fs::path const& dir = paths.families_dir;
    auto parent = DirHandle::open_below(paths.app_data_dir, dir.parent_path(), Missing::Create);
    if (!parent) return std::unexpected(file_step_error("create family lock folder", dir, parent.error()));
    auto own =
        open_own_folder(*parent, dir.filename().native(), {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!own) {
        if (own.error().stranger)
            return std::unexpected(TrackerError::io_text("create family lock folder", dir, own.error().with_path()));
        return std::unexpected(TrackerError::io("create family lock folder", dir, own.error().code));
    }
    std::optional<DirHandle> folder(std::move(own->dir));
    if (auto why = locks_not_the_kernels(folder->fd()))
        return FamilyActivation{false, fmt::format("{} {}", path_text(paths.families_dir), *why)};

    // The cgroups the children recorded from now on start in, which the
    // family file names for the starts that judge them.
    auto const cgroups = activate_child_cgroups(context.owner.instance_id);
    std::optional<CgroupFolder> const cgroup_folder = cgroups.active ? this_instance_cgroups() : std::nullopt;

    std::string const name = family_file_name(context.owner.instance_id);
    std::string const temporary = fmt::format(".{}{}", context.owner.instance_id, kTemporarySuffix);
    auto opened = folder->open_file(temporary, O_RDONLY | O_CREAT | O_EXCL, 0600);
    if (!opened)
        return std::unexpected(file_step_error("create family lock", paths.families_dir / temporary, opened.error()));
    UniqueFd fd = std::move(*opened);
    auto fail = [&](std::string_view operation, fs::path const& path, int error) {
        ::unlinkat(folder->fd(), temporary.c_str(), 0);
        return std::unexpected(TrackerError::io(operation, path, error));
    };
    // Locked before its name appears: no start ever finds it unlocked while
    // this instance lives.
    if (int const error = flock_now(fd.get(), LOCK_EX))
        return fail("lock family lock", paths.families_dir / temporary, error);
    // Written through an open of its own: the locked one, which the children
    // are handed, stays read-only.
    if (cgroup_folder) {
        auto writer = folder->open_file(temporary, O_WRONLY);
        if (!writer) return fail("write family lock", paths.families_dir / temporary, writer.error().code);
        std::string const line = cgroup_folder->text() + "\n";
        ssize_t n;
        do n = ::write(writer->get(), line.data(), line.size());
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(line.size()))
            return fail("write family lock", paths.families_dir / temporary, n < 0 ? errno : EIO);
    }
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("inspect family lock", paths.families_dir / temporary, errno);
    if (auto placed = move_to_free_name({*folder, temporary}, {*folder, name}, FreeNameCheck::Exclusive); !placed) {
        ::unlinkat(folder->fd(), temporary.c_str(), 0);
        return std::unexpected(file_step_error("publish family lock", paths.families_dir / name, placed.error()));
    }
    if (auto synced = sync_directory(*folder); !synced)
        spdlog::warn("[pid_tracker] could not flush {}: {}", path_text(paths.families_dir),
                     os_error_text(synced.error()));

    auto* family = new Family;
    family->fd = std::move(fd);
    family->device = static_cast<std::uint64_t>(st.st_dev);
    family->inode = static_cast<std::uint64_t>(st.st_ino);
    family->app_data_dir = paths.app_data_dir;
    family->instance_id = context.owner.instance_id;
    // The one replaced stays open: records of its data folder name it.
    active_family() = family;
    return FamilyActivation{true, {}, cgroups.why_not};
}

void hand_family_file(SpawnOptions& options) {
    Family const* family = current_family();
    if (!family || !handed_at_child_fd()) return;
    options.inherit.push_back({family->fd.get(), kFamilyLockChildFd});
}

void hand_family_lock(SpawnOptions& options) {
    if (!current_family() || !handed_at_child_fd()) return;
    hand_family_file(options);
    start_in_own_cgroup(options);
}

std::optional<InstanceFamily> family_of_this_instance(fs::path const& app_data_dir) {
    Family const* family = current_family();
    if (!family || family->app_data_dir != app_data_dir || !handed_at_child_fd()) return std::nullopt;
    return InstanceFamily{family->instance_id, FamilyLockRef{family->inode}};
}

std::optional<FamilyLockRef> family_lock_held_by(TrackerContext const& context, pid_t pid) {
    Family const* family = current_family();
    if (!family || family->app_data_dir != context.paths.app_data_dir ||
        family->instance_id != context.owner.instance_id || pid <= 0 || !proc_shows_own_pids())
        return std::nullopt;
    // The file at the child's descriptor is this instance's family file, and
    // its open file is the one that holds the lock: the kernel lists a flock
    // in the fdinfo of the open file that took it alone.
    struct ::stat st {};
    if (::stat(fmt::format("/proc/{}/fd/{}", pid, kFamilyLockChildFd).c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_dev) != family->device ||
        static_cast<std::uint64_t>(st.st_ino) != family->inode)
        return std::nullopt;
    auto const info = read_proc_text(fmt::format("/proc/{}/fdinfo/{}", pid, kFamilyLockChildFd));
    if (!info || !holds_exclusive_flock(*info)) return std::nullopt;
    return FamilyLockRef{family->inode};
}

FamilyVerdict judge_family_lock(TrackerPaths const& paths, PersistedProcessRecord const& record) {
    if (!record.family_lock || !is_uuid_text(record.owner.instance_id))
        return no_proof("it names no family lock of its instance");
    // The lock is this kernel's: it tells nothing of a process of another boot.
    if (!of_this_boot(record.owner.process) || !of_this_boot(record.child))
        return no_proof("its family lock tells nothing of another boot");
    return judge_lock_of(paths, record.owner.instance_id, record.family_lock->inode);
}

FamilyVerdict judge_family_lock(TrackerPaths const& paths, InstanceFamily const& family,
                                OsProcessIdentity const& owner) {
    if (!is_uuid_text(family.instance_id)) return no_proof("it names no family lock of its instance");
    if (!of_this_boot(owner)) return no_proof("its family lock tells nothing of another boot");
    return judge_lock_of(paths, family.instance_id, family.lock.inode);
}

std::expected<CgroupFolder, std::string> family_cgroups(TrackerPaths const& paths, std::string_view instance_id,
                                                        FamilyLockRef const& lock) {
    if (!is_uuid_text(instance_id)) return std::unexpected(std::string("it names no family of its instance"));
    std::string const name = family_file_name(instance_id);
    fs::path const file = paths.families_dir / name;
    auto folder = ledger_folder(paths, paths.families_dir, "read family lock");
    if (!folder) return std::unexpected(fmt::format("its family file cannot be read: {}", folder.error().message()));
    auto opened = folder->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (opened.error().is(ENOENT)) return std::unexpected(fmt::format("its family file {} is gone", path_text(file)));
        return std::unexpected(
            fmt::format("its family file {} cannot be opened: {}", path_text(file), opened.error().text()));
    }
    struct ::stat st {};
    if (::fstat(opened->get(), &st) != 0 || not_an_own_file_to_read(st) ||
        static_cast<std::uint64_t>(st.st_ino) != lock.inode)
        return std::unexpected(fmt::format("its family file {} is not the one its instance locked", path_text(file)));
    auto const text = read_to_end(opened->get());
    if (text && text->size() <= 4096) {
        std::string_view line = *text;
        line = line.substr(0, line.find('\n'));
        if (auto cgroups = CgroupFolder::parse(line);
            cgroups && ends_with(cgroups->path, fmt::format("ravelthorn-{}", instance_id)))
            return std::move(*cgroups);
    }
    return std::unexpected(std::string("its instance started it in no cgroup of its own"));
}

std::optional<std::string> pid_leaves_unproven(OsProcessIdentity const& process) {
    auto const mark = recorded_mark(process);
    if (!mark) return std::string("its birth identity cannot be read");
    auto const verdict = judge_process(*mark);
    if (verdict.kind != ProcessVerdict::Kind::Unproven) return std::nullopt;
    return verdict.why.empty() ? std::string("its end cannot be proven here") : verdict.why;
}

std::string unsettled_line(std::string_view pid_why, FamilyVerdict const& lock, std::string_view record_file) {
    if (lock.kind == FamilyVerdict::Kind::MayRun)
        return fmt::format(
            "{}, and {}; end that instance's sandbox or container (or what it left running), or remove {} once you "
            "know its processes have ended",
            pid_why, lock.why, record_file);
    return fmt::format("{}, and {}; remove {} once you know its process has ended", pid_why, lock.why, record_file);
}

std::string target_unsettled_line(std::string_view pid_why, FamilyVerdict const& lock, CgroupVerdict const& cgroup,
                                  std::string_view record_file) {
    if (lock.kind == FamilyVerdict::Kind::MayRun) return unsettled_line(pid_why, lock, record_file);
    if (cgroup.kind == CgroupVerdict::Kind::MayRun)
        return fmt::format(
            "{}, and {}; end what runs in that cgroup (its cgroup.procs lists it), or remove {} once you know its "
            "processes have ended",
            pid_why, cgroup.why, record_file);
    return fmt::format("{}, and {}; remove {} once you know its process has ended", pid_why, cgroup.why, record_file);
}

void sweep_family_files(TrackerPaths const& paths, std::string_view own_instance_id, std::vector<std::string>& errors,
                        FamiliesNamedElsewhere const& named_elsewhere) {
    auto folder = ledger_folder(paths, paths.families_dir, "sweep family locks");
    if (!folder) {
        if (folder.error().os_errno() != ENOENT) errors.push_back(folder.error().message());
        return;
    }
    auto const named = instances_named(paths, named_elsewhere, errors);
    if (!named) return;
    bool temporary = false;
    auto listing = list_for_sweep(
        *folder, [&](std::string_view name) { return family_of(name, temporary).has_value(); }, OwnKinds::Files,
        SecondNames::Own);
    if (!listing) {
        errors.push_back(TrackerError::io_text("read family lock folder", paths.families_dir, listing.error().text())
                             .message());
        return;
    }
    for (auto const& left : listing->left)
        spdlog::warn("[pid_tracker] {} is left as it is: it {}", path_text(paths.families_dir / left.name), left.why);
    for (auto const& entry : listing->own) {
        auto const instance = family_of(entry.name, temporary);
        if (!instance || *instance == own_instance_id || (!temporary && named->contains(*instance))) continue;
        auto opened = folder->open_file(entry.name, O_RDONLY | O_NONBLOCK);
        if (!opened) continue;  // gone since the listing, or no longer a file
        struct ::stat st {};
        if (::fstat(opened->get(), &st) != 0 || st.st_dev != entry.st.st_dev || st.st_ino != entry.st.st_ino) continue;
        // Held: its instance, or a process it handed the file to, still runs.
        if (flock_now(opened->get(), LOCK_EX) != 0) continue;
        if (auto removed = remove_own_entry(*folder, entry); !removed)
            errors.push_back(TrackerError::io_text("remove family lock", paths.families_dir / entry.name,
                                                   removed.error().text())
                                 .message());
    }
}

// ---- RecordVerdicts ----------------------------------------------------------

FamilyVerdict const& RecordVerdicts::family() {
    if (!family_) family_ = judge_family_lock(paths_, record_);
    return *family_;
}

CgroupVerdict const& RecordVerdicts::cgroup() {
    if (cgroup_) return *cgroup_;
    auto none = [](std::string why) { return CgroupVerdict{CgroupVerdict::Kind::None, std::move(why)}; };
    if (!record_.cgroup || !record_.family_lock) {
        cgroup_ = none("it names no cgroup it was started in");
    } else if (!of_this_boot(record_.owner.process) || !of_this_boot(record_.child)) {
        cgroup_ = none("its cgroup tells nothing of another boot");
    } else if (auto folder = family_cgroups(paths_, record_.owner.instance_id, *record_.family_lock); !folder) {
        cgroup_ = none(std::move(folder.error()));
    } else {
        cgroup_ = judge_cgroup(*folder, *record_.cgroup);
    }
    return *cgroup_;
}

OwnedTargetState RecordVerdicts::target() {
    if (target_) return *target_;
    target_ = owned_target_state(record_);
    if (*target_ != OwnedTargetState::Unverifiable) return *target_;
    auto why = pid_leaves_unproven(record_.child);
    if (!why) {
        // The leader is gone here, or replaced, but its group cannot be
        // looked for where its pids are counted.
        if (process_identity_state(record_.child) == ProcessIdentityState::Match) return *target_;
        why = "its process group cannot be looked for here";
    }
    target_pid_why_ = std::move(*why);
    // Every process that stayed in its cgroup has ended; one that left it
    // and still holds the family lock keeps the record.
    if (cgroup().kind == CgroupVerdict::Kind::Gone && family().kind != FamilyVerdict::Kind::MayRun) {
        target_ = OwnedTargetState::Exited;
        target_by_cgroup_ = true;
    }
    return *target_;
}

ProcessIdentityState RecordVerdicts::owner() {
    if (owner_) return *owner_;
    owner_ = process_identity_state(record_.owner.process);
    if (*owner_ != ProcessIdentityState::Unavailable) return *owner_;
    owner_pid_why_ = pid_leaves_unproven(record_.owner.process).value_or("its process cannot be read");
    if (family().kind == FamilyVerdict::Kind::Gone) {
        owner_ = ProcessIdentityState::Exited;
        owner_by_family_ = true;
    }
    return *owner_;
}

bool RecordVerdicts::owner_gone() {
    auto const state = owner();
    return state == ProcessIdentityState::Mismatch || state == ProcessIdentityState::Exited;
}

std::optional<std::string> RecordVerdicts::target_unsettled() {
    if (target() != OwnedTargetState::Unverifiable || target_pid_why_.empty()) return std::nullopt;
    return target_unsettled_line(target_pid_why_, family(), cgroup(), record_file());
}

std::optional<std::string> RecordVerdicts::owner_unsettled() {
    if (owner() != ProcessIdentityState::Unavailable || owner_pid_why_.empty()) return std::nullopt;
    return unsettled_line(owner_pid_why_, family(), record_file());
}

std::string RecordVerdicts::record_file() const {
    auto const file = TrackerPaths::record_path(paths_.records_dir, record_.record_id);
    return path_text(file ? *file : paths_.records_dir / (record_.record_id + ".json"));
}

}  // namespace ravel::pid_tracker
