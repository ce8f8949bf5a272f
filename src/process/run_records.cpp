#include "process/run_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/process_marks.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/child_cgroups.h"
#include "process/family_lock.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/subprocess.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

// The file: a header of kHeaderBytes, then slots of kSlotBytes, each a line
// of text padded with blanks ("run {pid} {birth} {started_ns} {deadline_ms}",
// or "free"). A slot never written (a hole) reads as NUL bytes: free too.
constexpr std::string_view kMagic = "ravelthorn-runs 1";
constexpr std::size_t kHeaderBytes = 256;
constexpr std::size_t kSlotBytes = 192;
// No instance runs more git at once; a bigger file is not one of ours.
constexpr std::size_t kMaxSlots = 65536;
constexpr std::size_t kMaxFileBytes = kHeaderBytes + kSlotBytes * kMaxSlots;

// Text padded with blanks to width, ending in a line feed; nothing when it
// does not fit. Only a header holds lines of its own.
std::optional<std::string> padded_line(std::string text, std::size_t width, bool lines = false) {
    if (text.size() + 1 > width || (!lines && text.find('\n') != std::string::npos)) return std::nullopt;
    text.resize(width - 1, ' ');
    text += '\n';
    return text;
}

std::string const& free_slot_text() {
    static std::string const text = *padded_line("free", kSlotBytes);
    return text;
}

// A text without blanks or control characters, as every field of a line is.
bool plain_field(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        auto const start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto const end = line.find(' ');
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return out;
}

// The header of an instance's file; none where it does not fit.
std::optional<std::string> header_block(AppOwnerIdentity const& owner, std::optional<FamilyLockRef> const& family,
                                        std::optional<CgroupRef> const& cgroup) {
    std::string text = fmt::format("{}\nowner {} {}\ninstance {}", kMagic, owner.process.pid,
                                   owner.process.birth_identity, owner.instance_id);
    // Only where every run it records is handed the lock.
    if (family) text += fmt::format("\nfamily {}", family->inode);
    if (cgroup) text += fmt::format("\ncgroup {}", cgroup->id);
    return padded_line(std::move(text), kHeaderBytes, /*lines=*/true);
}

std::expected<void, int> write_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t const n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

off_t slot_offset(std::size_t slot) { return static_cast<off_t>(kHeaderBytes + slot * kSlotBytes); }

// Lengthens the file from old_end to new_end in blocks of its own, so that
// writing a slot there never needs a block the disk may not have. What a
// kill leaves between the two steps reads as NUL bytes: free slots.
std::expected<void, int> extend_file(int fd, off_t old_end, off_t new_end) {
    int rc;
    do rc = ::ftruncate(fd, new_end);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(errno);
    int error;
    do error = ::posix_fallocate(fd, old_end, new_end - old_end);
    while (error == EINTR);
    if (error == 0) return {};
    // The slots never given out go again: the file holds no hole.
    do rc = ::ftruncate(fd, old_end);
    while (rc != 0 && errno == EINTR);
    return std::unexpected(error);
}

// Never destroyed: a task still running at exit may start git after static
// destruction began. The file of the instance is left for the next start.
std::mutex& active_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<RunRecords>& active_slot() {
    static auto* records = new std::shared_ptr<RunRecords>;
    return *records;
}

}  // namespace

fs::path run_records_dir(TrackerPaths const& paths) {
    return paths.app_data_dir / "process-ownership" / "git-runs";
}

std::string run_file_name(OsProcessIdentity const& owner) {
    // FNV-1a: a short, stable name part for a text of any characters.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : owner.birth_identity) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{}-{:016x}.runs", owner.pid, hash);
}

namespace {

// The run file open at fd as it reads; none where it is not one of the
// application's own files, cannot be read whole or is no run file.
std::optional<RunFileContent> read_run_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || not_an_own_file_to_read(st)) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) return std::nullopt;
    }
    auto content = parse_run_file(text);
    if (!content) return std::nullopt;
    return std::move(*content);
}

}  // namespace

bool runs_left_by(TrackerPaths const& paths, OsProcessIdentity const& owner) {
    fs::path const file = run_records_dir(paths) / run_file_name(owner);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // A file that cannot be looked at may name a live run; so may one that
    // is not the application's own, which is not read.
    if (!fd) return errno != ENOENT;
    auto content = read_run_file(fd.get());
    if (!content || content->owner != owner) return true;
    RunFileJudge judge(paths, *content);
    for (auto const& run : content->runs)
        if (!judge.run_gone(run)) return true;
    return false;
}

std::vector<std::string> instances_named_by_run_files(TrackerPaths const& paths) {
    std::vector<std::string> named;
    auto folder = DirHandle::open_below(paths.app_data_dir, run_records_dir(paths));
    if (!folder) return named;
    auto names = folder->names();
    if (!names) return named;
    for (auto const& name : *names) {
        if (name.starts_with('.') || !name.ends_with(".runs")) continue;
        UniqueFd fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        if (auto content = read_run_file(fd.get()); content && content->family)
            named.push_back(std::move(content->instance_id));
    }
    return named;
}

// ---- RunFileJudge ------------------------------------------------------------

void RunFileJudge::judge_family() {
    if (family_gone_) return;
    family_gone_ = false;
    if (!content_.family) return;
    auto const kind =
        judge_family_lock(paths_, InstanceFamily{content_.instance_id, *content_.family}, content_.owner).kind;
    family_gone_ = kind == FamilyVerdict::Kind::Gone;
    family_held_ = kind == FamilyVerdict::Kind::MayRun;
}

bool RunFileJudge::family_gone() {
    judge_family();
    return *family_gone_;
}

bool RunFileJudge::family_held() {
    judge_family();
    return family_held_;
}

bool RunFileJudge::cgroup_gone() {
    if (cgroup_gone_) return *cgroup_gone_;
    cgroup_gone_ = false;
    // An id is unique in one boot only.
    auto const owner = proc::parse_birth_identity(content_.owner.birth_identity);
    if (!content_.cgroup || !content_.family || !owner || owner->boot_id != kernel_boot_id()) return false;
    auto folder = family_cgroups(paths_, content_.instance_id, *content_.family);
    cgroup_gone_ = folder && judge_cgroup(*folder, *content_.cgroup).kind == CgroupVerdict::Kind::Gone;
    return *cgroup_gone_;
}

bool RunFileJudge::owner_may_run() {
    switch (process_identity_state(content_.owner)) {
    case ProcessIdentityState::Match: return true;
    case ProcessIdentityState::Mismatch:
    case ProcessIdentityState::Exited: return false;
    case ProcessIdentityState::Unavailable: break;
    }
    return !family_gone();
}

bool RunFileJudge::run_gone(RecordedRunEntry const& run) {
    auto const state = target_state(run.leader, /*group=*/true);
    if (is_gone(state)) return true;
    // A leader its pid shows running runs, whatever the cgroup says.
    if (state != OwnedTargetState::Unverifiable || process_identity_state(run.leader) == ProcessIdentityState::Match)
        return false;
    // Every process that stayed in the cgroup has ended; one that left it
    // and still holds the family lock keeps the run.
    return cgroup_gone() && !family_held();
}

std::uint64_t boot_clock_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t RecordedRunEntry::deadline_at_ns() const {
    // Saturating: a start time read back from a file may be anything.
    auto const ms = static_cast<std::uint64_t>(std::max<std::int64_t>(deadline.count(), 0));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (ms > kMax / 1'000'000ull || ms * 1'000'000ull > kMax - started_ns) return kMax;
    return started_ns + ms * 1'000'000ull;
}

std::expected<RunFileContent, std::string> parse_run_file(std::string_view text) {
    if (text.size() < kHeaderBytes) return std::unexpected(std::string("the file is shorter than its header"));
    if (text.size() > kMaxFileBytes) return std::unexpected(fmt::format("the file exceeds {} bytes", kMaxFileBytes));
    RunFileContent content;
    std::string_view header = text.substr(0, kHeaderBytes);
    if (header.back() != '\n') return std::unexpected(std::string("the header is not one padded block"));
    bool has_owner = false, has_instance = false;
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < header.size();) {
        auto const end = header.find('\n', pos);
        std::string_view const line = header.substr(pos, end - pos);
        pos = end + 1;
        auto const parts = fields(line);
        if (line_no++ == 0) {
            if (line != kMagic) return std::unexpected(std::string("the file does not begin with its format line"));
            continue;
        }
        if (parts.empty()) continue;
        if (parts[0] == "owner" && parts.size() == 3 && number(parts[1]) && plain_field(parts[2])) {
            auto const pid = *number(parts[1]);
            if (pid == 0 || pid > 0x7fffffffu) return std::unexpected(std::string("the owner's pid is invalid"));
            content.owner = {static_cast<std::uint32_t>(pid), std::string(parts[2])};
            has_owner = true;
        } else if (parts[0] == "instance" && parts.size() == 2 && plain_field(parts[1])) {
            content.instance_id = std::string(parts[1]);
            has_instance = true;
        } else if (parts[0] == "family" && parts.size() == 2 && number(parts[1]) && !content.family) {
            content.family = FamilyLockRef{*number(parts[1])};
        } else if (parts[0] == "cgroup" && parts.size() == 2 && number(parts[1]) && !content.cgroup) {
            content.cgroup = CgroupRef{"gits", *number(parts[1])};
        } else {
            return std::unexpected(fmt::format("the header holds an unknown line {}", debug_quote(line)));
        }
    }
    if (!has_owner || !has_instance) return std::unexpected(std::string("the header names no owner"));
    if (content.cgroup && !content.family)
        return std::unexpected(std::string("the header names a cgroup but no family"));

    std::string_view slots = text.substr(kHeaderBytes);
    for (std::size_t index = 0; !slots.empty(); ++index) {
        std::string_view const slot = slots.substr(0, std::min(slots.size(), kSlotBytes));
        slots.remove_prefix(slot.size());
        if (slot.find_first_not_of('\0') == std::string_view::npos) continue;  // never written
        if (slot.size() != kSlotBytes || slot.back() != '\n')
            return std::unexpected(fmt::format("slot {} is cut short", index));
        auto const parts = fields(slot.substr(0, kSlotBytes - 1));
        if (parts.size() == 1 && parts[0] == "free") continue;
        if (parts.size() != 5 || parts[0] != "run" || !number(parts[1]) || !plain_field(parts[2]) ||
            !number(parts[3]) || !number(parts[4]))
            return std::unexpected(fmt::format("slot {} is not a run", index));
        auto const pid = *number(parts[1]);
        if (pid == 0 || pid > 0x7fffffffu) return std::unexpected(fmt::format("slot {} names an invalid pid", index));
        auto const deadline = *number(parts[4]);
        if (deadline > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
            return std::unexpected(fmt::format("slot {} names an invalid deadline", index));
        content.runs.push_back({{static_cast<std::uint32_t>(pid), std::string(parts[2])},
                                *number(parts[3]),
                                std::chrono::milliseconds(static_cast<std::int64_t>(deadline))});
    }
    return content;
}

// ---- RecordedRun -------------------------------------------------------------

RecordedRun::RecordedRun(RecordedRun&& other) noexcept
    : owner_(std::move(other.owner_)), slot_(other.slot_) {}

RecordedRun& RecordedRun::operator=(RecordedRun&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        slot_ = other.slot_;
    }
    return *this;
}

void RecordedRun::release() {
    if (auto owner = std::move(owner_)) owner->free_slot(slot_);
}

void RecordedRun::keep() {
    if (auto owner = std::move(owner_)) owner->keep_slot(slot_);
}

// ---- RunRecords ---------------------------------------------------------------

struct RunRecords::State {
    UniqueFd fd;  ///< open and exclusively locked for the object's life
    std::optional<DirHandle> folder;  ///< the folder of run files it was made in
    std::string name;                 ///< its name there
    std::mutex mutex;
    std::vector<std::size_t> free;  ///< slots to take, the lowest last
    std::size_t kept = 0;           ///< slots left recorded for the next start
    std::size_t live = 0;
    bool growing_ahead = false;     ///< a run grows the file ahead of need
    /// Held while the file grows; slots is read and written under it alone.
    std::mutex growth;
    std::size_t slots = 0;  ///< slots the file holds
    /// Since the file last grew: a growth failed, a run went unrecorded (each told once).
    bool growth_failure_told = false;
    std::atomic<bool> unrecorded_told{false};
    /// The cgroup the header names for the runs; read and withdrawn under mutex.
    std::optional<CgroupRef> cgroup;
};

TrackerResult<std::shared_ptr<RunRecords>> RunRecords::create(TrackerPaths const& paths, AppOwnerIdentity owner,
                                                               std::optional<fs::path> start_gate,
                                                               std::optional<FamilyLockRef> family,
                                                               std::optional<CgroupRef> cgroup) {
    fs::path const dir = run_records_dir(paths);
    // The folder is made, made private and written through its descriptor,
    // reached below the data folder without following a link: a folder of
    // run files that is a link is refused and nothing is made or changed in
    // what it names.
    auto parent = DirHandle::open_below(paths.app_data_dir, dir.parent_path(), Missing::Create);
    if (!parent) return std::unexpected(file_step_error("create git run directory", dir, parent.error()));
    auto own = open_own_folder(*parent, dir.filename().native(),
                               {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!own) {
        if (own.error().stranger)
            return std::unexpected(TrackerError::io_text("create git run directory", dir, own.error().with_path()));
        return std::unexpected(TrackerError::io("create git run directory", dir, own.error().code));
    }
    std::optional<DirHandle> folder(std::move(own->dir));

    std::string const name = run_file_name(owner.process);
    std::string const temporary = "." + name + ".tmp";
    fs::path const file = dir / name;
    // Only where each git it records starts through the gate in it, and the
    // family file says where it is.
    if (!family || !start_gate) cgroup.reset();
    auto header = header_block(owner, family, cgroup);
    if (!header || !plain_field(owner.process.birth_identity) || !plain_field(owner.instance_id))
        return std::unexpected(TrackerError::io_text("write git run records", file,
                                                     "the owner's identity does not fit the file's header"));
    // Only this very process could have made a file of this name (an earlier
    // activation of it); none of its runs can still be in flight unrecorded.
    ::unlinkat(folder->fd(), temporary.c_str(), 0);
    auto opened = folder->open_file(temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!opened) return std::unexpected(file_step_error("create git run records", dir / temporary, opened.error()));
    UniqueFd fd = std::move(*opened);
    auto fail = [&](std::string_view operation, fs::path const& path, int error) {
        ::unlinkat(folder->fd(), temporary.c_str(), 0);
        return std::unexpected(TrackerError::io(operation, path, error));
    };
    // Locked before its name appears: no start ever sees the file unlocked
    // while this instance lives.
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("lock git run records", dir / temporary, errno);
    // Written out, not left a hole: the slots are in blocks of the file's own.
    std::string text = *header;
    for (std::size_t i = 0; i < kRunSlotsAtStart; ++i) text += free_slot_text();
    if (auto written = write_at(fd.get(), text, 0); !written)
        return fail("write git run records", dir / temporary, written.error());
    if (::renameat(folder->fd(), temporary.c_str(), folder->fd(), name.c_str()) != 0)
        return fail("publish git run records", file, errno);

    std::shared_ptr<RunRecords> records(new RunRecords());
    records->state_ = std::make_unique<State>();
    records->state_->fd = std::move(fd);
    records->state_->folder = std::move(folder);
    records->state_->name = name;
    records->state_->slots = kRunSlotsAtStart;
    for (std::size_t i = kRunSlotsAtStart; i-- > 0;) records->state_->free.push_back(i);
    records->file_ = file;
    records->start_gate_ = std::move(start_gate);
    records->family_ = family;
    records->state_->cgroup = cgroup;
    records->owner_ = std::move(owner);
    return records;
}

std::optional<CgroupRef> RunRecords::cgroup() const {
    std::lock_guard lock(state_->mutex);
    return state_->cgroup;
}

void RunRecords::hand_to(SpawnOptions& options) {
    if (family_) hand_family_file(options);
    if (auto const runs = cgroup())
        start_in_runs_cgroup(options, *runs, [this](std::string const& why) { withdraw_cgroup(why); });
}

void RunRecords::withdraw_cgroup(std::string const& why) {
    std::lock_guard lock(state_->mutex);
    if (!state_->cgroup) return;
    // One write of the header block, within the file's first page: a kill
    // leaves the old header or the new one.
    auto header = header_block(owner_, family_, std::nullopt);
    if (auto written = write_at(state_->fd.get(), *header, 0); !written) {
        spdlog::warn("[git] {} still names the cgroup of its runs, which a git could not be started in ({}): {}",
                     path_text(file_), why, os_error_text(written.error()));
        return;
    }
    state_->cgroup.reset();
    spdlog::warn("[git] git runs are started in no cgroup from now on: {}", why);
}

RunRecords::~RunRecords() {
    if (!state_ || state_->kept != 0 || state_->live != 0) return;
    // Every run ended and was released: nothing is left for a later start,
    // and the name goes, from the folder the file was made in, while it
    // still names this file.
    DirHandle const& folder = *state_->folder;
    struct stat ours {}, named {};
    if (::fstat(state_->fd.get(), &ours) == 0 &&
        ::fstatat(folder.fd(), state_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
        ::unlinkat(folder.fd(), state_->name.c_str(), 0);
}

TrackerResult<RecordedRun> RunRecords::record(RecordedRunEntry const& entry) {
    if (!plain_field(entry.leader.birth_identity) || !is_valid_pid(entry.leader.pid))
        return std::unexpected(TrackerError::io_text("record git run", file_, "the run's identity is invalid"));
    auto line = padded_line(fmt::format("run {} {} {} {}", entry.leader.pid, entry.leader.birth_identity,
                                        entry.started_ns, std::max<std::int64_t>(entry.deadline.count(), 0)),
                            kSlotBytes);
    if (!line) return std::unexpected(TrackerError::io_text("record git run", file_, "the run does not fit a slot"));
    // A free slot, and whether this run grows the file ahead of the runs
    // after it.
    bool grow_ahead = false;
    auto take = [&]() -> std::optional<std::size_t> {
        std::lock_guard lock(state_->mutex);
        if (state_->free.empty()) return std::nullopt;
        std::size_t const slot = state_->free.back();
        state_->free.pop_back();
        ++state_->live;
        if (state_->free.size() < kRunSlotsAhead && !state_->growing_ahead) grow_ahead = state_->growing_ahead = true;
        return slot;
    };
    auto slot = take();
    if (!slot) {
        // More runs at once than the file grew ahead for: it grows now.
        if (auto grown = grow(); !grown) return std::unexpected(std::move(grown.error()));
        slot = take();
        if (!slot) return std::unexpected(TrackerError::io_text("record git run", file_, "every slot is taken"));
    }
    if (auto written = write_at(state_->fd.get(), *line, slot_offset(*slot)); !written) {
        // What the slot holds now is not known: it is not taken again.
        keep_slot(*slot);
        return std::unexpected(TrackerError::io("record git run", file_, written.error()));
    }
    if (grow_ahead) {
        // A failure is told by grow(); the slots left still serve.
        (void)grow();
        std::lock_guard lock(state_->mutex);
        state_->growing_ahead = false;
    }
    return RecordedRun(shared_from_this(), *slot);
}

TrackerResult<void> RunRecords::grow() {
    std::lock_guard growing(state_->growth);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->free.size() >= kRunSlotsAhead) return {};
    }
    std::size_t const from = state_->slots;
    std::size_t const to = std::min(from + kRunSlotsAtStart, kMaxSlots);
    auto extended = to > from ? extend_file(state_->fd.get(), slot_offset(from), slot_offset(to))
                              : std::expected<void, int>(std::unexpected(EFBIG));
    if (!extended) {
        if (!std::exchange(state_->growth_failure_told, true))
            spdlog::warn("[git] the record of git runs {} could not grow past its {} slots: {}",
                         utf8_lossy(file_.native()), from, os_error_text(extended.error()));
        return std::unexpected(TrackerError::io("grow git run records", file_, extended.error()));
    }
    state_->slots = to;
    state_->growth_failure_told = false;
    state_->unrecorded_told = false;
    std::lock_guard lock(state_->mutex);
    // Above every slot there was: they go first in the list, the lowest last.
    state_->free.insert(state_->free.begin(), to - from, 0);
    for (std::size_t i = 0; i < to - from; ++i) state_->free[i] = to - 1 - i;
    return {};
}

bool RunRecords::note_unrecorded_run() { return !state_->unrecorded_told.exchange(true); }

void RunRecords::free_slot(std::size_t slot) {
    if (auto written = write_at(state_->fd.get(), free_slot_text(), slot_offset(slot)); !written) {
        spdlog::warn("[git] could not free the record of a finished git run in {}: {}", utf8_lossy(file_.native()),
                     os_error_text(written.error()));
        keep_slot(slot);
        return;
    }
    std::lock_guard lock(state_->mutex);
    --state_->live;
    state_->free.push_back(slot);
}

void RunRecords::keep_slot(std::size_t slot) {
    std::lock_guard lock(state_->mutex);
    --state_->live;
    ++state_->kept;
    (void)slot;
}

std::optional<fs::path> start_gate_beside_executable() {
    std::error_code ec;
    fs::path const self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path gate = self.parent_path() / "ravelthorn-run-gate";
    if (::access(gate.c_str(), X_OK) != 0) return std::nullopt;
    return gate;
}

TrackerResult<void> activate_run_records(TrackerContext const& context, std::optional<fs::path> start_gate) {
    // The instance's family lock, where it holds one for this data folder:
    // the git runner hands it to every run the file records.
    std::optional<FamilyLockRef> family;
    if (auto own = family_of_this_instance(context.paths.app_data_dir);
        own && own->instance_id == context.owner.instance_id)
        family = own->lock;
    // The cgroup its gits start in, where its folder is named by the family
    // file and each git is gated.
    std::optional<CgroupRef> cgroup;
    if (family && start_gate) cgroup = runs_cgroup();
    auto records = RunRecords::create(context.paths, context.owner, std::move(start_gate), family, cgroup);
    if (!records) return std::unexpected(std::move(records.error()));
    use_run_records(std::move(*records));
    return {};
}

void deactivate_run_records() { use_run_records(nullptr); }

void use_run_records(std::shared_ptr<RunRecords> records) {
    // The one replaced goes after the lock is released.
    std::shared_ptr<RunRecords> previous;
    std::lock_guard lock(active_mutex());
    previous = std::exchange(active_slot(), std::move(records));
}

std::shared_ptr<RunRecords> active_run_records() {
    std::lock_guard lock(active_mutex());
    return active_slot();
}

}  // namespace ravel::pid_tracker
