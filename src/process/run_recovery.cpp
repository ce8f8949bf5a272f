#include "process/run_recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/child_cgroups.h"
#include "process/family_lock.h"
#include "process/group_shutdown.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/run_records.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the groups it waits for.
constexpr milliseconds kPollInterval{10};
// Bigger than any run file of ours (parse_run_file refuses it).
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

enum class LockAnswer { Taken, Busy, Failed };

LockAnswer try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAnswer::Taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockAnswer::Busy : LockAnswer::Failed;
    }
}

// The folder of the run files, reached below the data folder without
// following a link; none when it is missing.
TrackerResult<std::shared_ptr<DirHandle const>> open_runs_folder(TrackerPaths const& paths) {
    fs::path const path = run_records_dir(paths);
    auto folder = DirHandle::open_below(paths.app_data_dir, path);
    if (folder) return std::make_shared<DirHandle const>(std::move(*folder));
    if (folder.error().is(ENOENT)) return nullptr;
    return std::unexpected(TrackerError::io_text("list git run directory", path, folder.error().text()));
}

// Whether the open file is still the one name of dir names (a settling start
// removes the name before it lets the lock go).
bool still_named(int fd, DirHandle const& dir, std::string const& name) {
    struct stat ours {}, named {};
    return ::fstat(fd, &ours) == 0 && ours.st_nlink > 0 &&
           ::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ours.st_dev == named.st_dev &&
           ours.st_ino == named.st_ino;
}

std::expected<std::string, int> read_all(int fd) {
    std::string text;
    char buf[65536];
    for (off_t offset = 0;;) {
        ssize_t const n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        offset += n;
        if (text.size() > kReadLimit) return text;
    }
}

using HeldFile = SettledRunFiles::Held;

// A gone instance's file another start holds, met while listing.
struct OthersFile {
    fs::path path;
    std::string name;
    UniqueFd fd;
    RunFileContent content;
    bool resolved = false;
};

enum class Stage { Waiting, Termed, Killed, Done };

struct PendingRun {
    HeldFile* file = nullptr;
    RecordedRunEntry entry;
    Stage stage = Stage::Waiting;
    Clock::time_point deadline;   ///< the run's own deadline on this process's clock
    Clock::time_point stage_end;  ///< end of the grace after TERM, or of the wait after KILL
};

}  // namespace

// A run file of a gone instance, held under its lock while it is settled
// and until it is released.
struct SettledRunFiles::Held {
    std::shared_ptr<DirHandle const> dir;  ///< the folder of run files, held open
    fs::path path;
    std::string name;
    UniqueFd fd;
    RunFileContent content;
    std::size_t unsettled = 0;
    std::optional<CgroupFolder> cgroups;  ///< the folder its family file names for content.cgroup
};

class Settlement {
public:
    Settlement(TrackerPaths const& paths, OsProcessIdentity const& own, RunRecoveryOptions const& options)
        : paths_(paths), own_(own), options_(options) {}

    TrackerResult<HeldRunSettlement> run() {
        dir_ = TRY(open_runs_folder(paths_));
        if (!dir_) return HeldRunSettlement{std::move(report_), {}};
        // Only files of the application's own are run files: anything else
        // at such a name is left as it is and told.
        auto listing = list_for_sweep(
            *dir_, [](std::string_view name) { return is_run_file_name(name); }, OwnKinds::Files, SecondNames::Own);
        if (!listing)
            return std::unexpected(TrackerError::io_text("read git run directory entry", dir_->path(),
                                                         listing.error().text()));
        for (auto const& left : listing->left)
            error(fmt::format("{} is left as it is: it {}", utf8_lossy((dir_->path() / left.name).native()), left.why));
        std::sort(listing->own.begin(), listing->own.end(),
                  [](OwnEntry const& a, OwnEntry const& b) { return a.name < b.name; });
        for (auto const& entry : listing->own) take(entry);
        wait_for_others();
        wait_and_end();
        return finish();
    }

private:
    void error(std::string text) { report_.errors.push_back(std::move(text)); }

    static bool is_temporary_name(std::string_view name) { return name.starts_with('.') && name.ends_with(".tmp"); }
    static bool is_run_file_name(std::string_view name) { return is_temporary_name(name) || name.ends_with(".runs"); }

    void take(OwnEntry const& entry) {
        std::string const& name = entry.name;
        fs::path const path = dir_->path() / name;
        bool const temporary = is_temporary_name(name);
        // Only read and locked, never written: a file with another name too (a
        // hard-link copy of the data folder) is settled as it is, its name
        // alone removed.
        UniqueFd fd(::openat(dir_->fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) {
            if (errno != ENOENT && errno != ELOOP) error(TrackerError::io("open git run records", path, errno).message());
            return;
        }
        // What the listing found there, still: anything put in its place since is left.
        struct stat st {};
        // Only the application's own files are settled: another user's file
        // names no run of ours.
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != entry.st.st_dev || st.st_ino != entry.st.st_ino ||
            not_an_own_file_to_read(st))
            return;
        if (temporary) return take_temporary(name, fd);
        auto lock = try_lock(fd.get());
        if (lock == LockAnswer::Failed) return error(TrackerError::io("lock git run records", path, errno).message());
        auto text = read_all(fd.get());
        if (!text) return error(TrackerError::io("read git run records", path, text.error()).message());
        auto content = parse_run_file(*text);
        if (lock == LockAnswer::Busy) {
            // Its instance still runs, or another start settles it.
            if (content && content->owner == own_) return;
            if (!content || RunFileJudge(paths_, *content).owner_may_run()) {
                ++report_.live_instances;
                return;
            }
            // What names no run is not waited for; whoever holds it now
            // leaves it to a later start.
            if (auto refused = refusal(*content))
                return error(fmt::format("git run records at {} are refused: {}; another process holds them",
                                         utf8_lossy(path.native()), *refused));
            others_.push_back(OthersFile{path, name, std::move(fd), std::move(*content)});
            return;
        }
        if (!still_named(fd.get(), *dir_, name)) return;  // settled by another start between the listing and the lock
        adopt(name, std::move(fd), std::move(content));
    }

    // A gone instance's file whose lock this start holds: settled here
    // unless it is no run file of a gone instance.
    void adopt(std::string const& name, UniqueFd fd, std::expected<RunFileContent, std::string> content) {
        fs::path const path = dir_->path() / name;
        if (!content) return quarantine(name, fmt::format("are unreadable: {}", content.error()));
        if (content->owner == own_) return;
        if (RunFileJudge(paths_, *content).owner_may_run()) {
            ++report_.live_instances;
            return;
        }
        if (auto refused = refusal(*content))
            return quarantine(name, fmt::format("are refused: {}; nothing was signalled", *refused));
        // Where the cgroup its gits ran in is, for its removal with the file.
        std::optional<CgroupFolder> cgroups;
        if (content->cgroup && content->family)
            if (auto folder = family_cgroups(paths_, content->instance_id, *content->family)) cgroups = *folder;
        held_.push_back(std::make_unique<HeldFile>(
            HeldFile{dir_, path, name, std::move(fd), std::move(*content), 0, std::move(cgroups)}));
    }

    // Moves a file that is not a run file of a gone instance out of the way.
    void quarantine(std::string const& name, std::string const& why) {
        error(fmt::format("git run records at {} {}", utf8_lossy((dir_->path() / name).native()), why));
        if (auto moved = quarantine_entry(paths_, *dir_, name, "invalid-git-runs"); moved)
            ++report_.quarantined;
        else
            error(moved.error().message());
    }

    // Why the runs a gone instance's file names are not runs it could have
    // made: a deadline longer than any run is given, a leader born before
    // the instance (or not in its boot), or one no record may name.
    std::optional<std::string> refusal(RunFileContent const& content) const {
        auto const owner = proc::parse_birth_identity(content.owner.birth_identity);
        for (auto const& run : content.runs) {
            if (run.deadline > options_.longest_run)
                return fmt::format("the run of process {} has a deadline of {} ms, longer than any run is given ({} ms)",
                                   run.leader.pid, run.deadline.count(), options_.longest_run.count());
            auto const leader = proc::parse_birth_identity(run.leader.birth_identity);
            if (!owner || !leader || leader->boot_id != owner->boot_id)
                return fmt::format("process {} has no birth identity of the boot its instance ran in", run.leader.pid);
            if (leader->start_ticks < owner->start_ticks)
                return fmt::format("process {} was born before the instance that recorded it", run.leader.pid);
            if (auto refused = record_target_refusal(run.leader, /*group=*/true)) return refused;
        }
        return std::nullopt;
    }

    // A temporary whose lock can be taken was left by a creation that was
    // killed before it named its file: nothing of it ever ran.
    void take_temporary(std::string const& name, UniqueFd const& fd) {
        if (try_lock(fd.get()) == LockAnswer::Taken && still_named(fd.get(), *dir_, name))
            ::unlinkat(dir_->fd(), name.c_str(), 0);
    }

    bool asked_to_stop() const { return options_.stop_requested && options_.stop_requested(); }

    // Other starts hold the locks of gone instances' files: they wait for
    // those runs themselves, and recover what the instances wrote before
    // they let the files go. This start waits for them as long as the runs
    // may take (never longer than the runner's longest deadline and the
    // graces, whatever a file says), then takes over what they left.
    void wait_for_others() {
        if (others_.empty()) return;
        auto const boot_now = boot_clock_ns();
        auto const now = Clock::now();
        Clock::time_point end = now;
        std::size_t running = 0;
        Clock::time_point latest = now;
        for (auto const& file : others_) {
            RunFileJudge judge(paths_, file.content);
            for (auto const& run : file.content.runs) {
                auto const deadline = local_deadline(run.deadline_at_ns(), boot_now, now);
                end = std::max(end, deadline);
                if (judge.run_gone(run)) continue;
                ++running;
                latest = std::max(latest, deadline);
            }
        }
        end += options_.term_grace + options_.kill_wait + std::chrono::seconds(1);
        if (running > 0 && options_.on_wait && !asked_to_stop())
            options_.on_wait(running, std::chrono::ceil<milliseconds>(latest - now));
        for (;;) {
            bool open = false;
            for (auto& file : others_) {
                if (file.resolved) continue;
                auto const lock = try_lock(file.fd.get());
                if (lock == LockAnswer::Busy) {
                    open = true;
                    continue;
                }
                file.resolved = true;
                if (lock == LockAnswer::Failed) {
                    error(TrackerError::io("lock git run records", file.path, errno).message());
                } else if (!still_named(file.fd.get(), *dir_, file.name)) {
                    ++report_.settled_elsewhere;
                } else if (auto text = read_all(file.fd.get()); !text) {
                    error(TrackerError::io("read git run records", file.path, text.error()).message());
                } else {
                    adopt(file.name, std::move(file.fd), parse_run_file(*text));
                }
            }
            if (!open) break;
            if (asked_to_stop()) {
                report_.stopped = true;  // what is open stays with the starts that hold it
                break;
            }
            if (Clock::now() >= end) {
                for (auto const& file : others_) {
                    if (file.resolved) continue;
                    ++report_.live_instances;
                    error(fmt::format("git run records at {} stay with the start that is settling them",
                                      utf8_lossy(file.path.native())));
                }
                break;
            }
            std::this_thread::sleep_for(kPollInterval * 2);
        }
        others_.clear();
    }

    // The local instant of a boot-clock deadline, no later than the longest
    // a run started now could take: a run file's start times are no more
    // trusted than the rest of it.
    Clock::time_point local_deadline(std::uint64_t boot_ns, std::uint64_t boot_now, Clock::time_point now) const {
        if (boot_ns <= boot_now) return now;
        auto const longest = static_cast<std::uint64_t>(
            std::max<std::int64_t>(std::chrono::nanoseconds(options_.longest_run).count(), 0));
        auto const ahead = std::chrono::nanoseconds(std::min(boot_ns - boot_now, longest));
        return now + std::chrono::duration_cast<Clock::duration>(ahead);
    }

    void wait_and_end() {
        auto const boot_now = boot_clock_ns();
        auto const now = Clock::now();
        for (auto& file : held_) {
            RunFileJudge judge(paths_, file->content);
            for (auto const& entry : file->content.runs) {
                PendingRun run{file.get(), entry, Stage::Waiting,
                               local_deadline(entry.deadline_at_ns(), boot_now, now), {}};
                if (judge.run_gone(entry)) {
                    ++report_.already_gone;
                    continue;
                }
                pending_.push_back(run);
            }
        }
        if (pending_.empty()) return;
        if (options_.on_wait && !asked_to_stop()) {
            Clock::time_point latest = now;
            for (auto const& run : pending_) latest = std::max(latest, run.deadline);
            options_.on_wait(pending_.size(), std::chrono::ceil<milliseconds>(latest - now));
        }
        for (;;) {
            if (asked_to_stop()) return leave_pending();
            auto const at = Clock::now();
            Clock::time_point next = at + kPollInterval;
            bool open = false;
            for (auto& run : pending_) {
                if (run.stage == Stage::Done) continue;
                step(run, at);
                if (run.stage == Stage::Done) continue;
                open = true;
                next = std::min(next, run.stage == Stage::Waiting ? run.deadline : run.stage_end);
            }
            if (!open) return;
            std::this_thread::sleep_until(std::max(next, at + milliseconds(1)));
        }
    }

    // The settlement stops: the runs not yet proven gone keep their files
    // for a later start, which waits for them (or ends them) from the
    // beginning. A signal already sent was sent whole.
    void leave_pending() {
        report_.stopped = true;
        for (auto& run : pending_) {
            if (run.stage == Stage::Done) continue;
            run.stage = Stage::Done;
            ++report_.left_at_stop;
            ++run.file->unsettled;
        }
    }

    void step(PendingRun& run, Clock::time_point now) {
        if (RunFileJudge(paths_, run.file->content).run_gone(run.entry)) {
            ++(run.stage == Stage::Waiting ? report_.ended_alone : report_.ended_at_deadline);
            run.stage = Stage::Done;
            return;
        }
        switch (run.stage) {
        case Stage::Waiting:
            if (now < run.deadline) return;
            signal(run, SIGTERM);
            run.stage = Stage::Termed;
            run.stage_end = now + options_.term_grace;
            return;
        case Stage::Termed:
            if (now < run.stage_end) return;
            signal(run, SIGKILL);
            run.stage = Stage::Killed;
            run.stage_end = now + options_.kill_wait;
            return;
        case Stage::Killed:
            if (now < run.stage_end) return;
            run.stage = Stage::Done;
            ++report_.unsettled;
            ++run.file->unsettled;
            error(fmt::format("the git run of process group {} (left by process {}) could not be proven gone; its "
                              "record is kept",
                              run.entry.leader.pid, run.file->content.owner.pid));
            return;
        case Stage::Done: return;
        }
    }

    // Signals the run's group only while its leader is verifiably the
    // recorded one (or has exited while members of its group still run).
    void signal(PendingRun const& run, int sig) {
        auto outcome = signal_target(run.entry.leader, /*group=*/true, sig);
        if (!outcome) return error(outcome.error().message());
        using Kind = SignalOutcome::Kind;
        if (outcome->kind() != Kind::Sent && outcome->kind() != Kind::AlreadyExited &&
            outcome->kind() != Kind::IdentityMismatch)
            error(fmt::format("signal {} to the git run of process group {} returned {}", sig, run.entry.leader.pid,
                              outcome->describe()));
    }

    // The files are held on; those with every run proven gone are counted
    // as removed, which their release does.
    HeldRunSettlement finish() {
        HeldRunSettlement settlement;
        for (auto const& file : held_)
            if (file->unsettled == 0) ++report_.files_removed;
        settlement.files.files_ = std::move(held_);
        settlement.report = std::move(report_);
        return settlement;
    }

    TrackerPaths const& paths_;
    OsProcessIdentity const& own_;
    RunRecoveryOptions const& options_;
    RunRecoveryReport report_;
    std::shared_ptr<DirHandle const> dir_;
    std::vector<std::unique_ptr<HeldFile>> held_;
    std::vector<OthersFile> others_;
    std::vector<PendingRun> pending_;
};

SettledRunFiles::SettledRunFiles() = default;
SettledRunFiles::SettledRunFiles(SettledRunFiles&&) noexcept = default;
SettledRunFiles& SettledRunFiles::operator=(SettledRunFiles&& other) noexcept {
    if (this != &other) {
        (void)release();
        files_ = std::move(other.files_);
    }
    return *this;
}
SettledRunFiles::~SettledRunFiles() { (void)release(); }

std::vector<std::string> SettledRunFiles::release() {
    std::vector<std::string> errors;
    for (auto const& file : files_) {
        if (file->unsettled != 0 || !still_named(file->fd.get(), *file->dir, file->name)) continue;
        // The cgroup of its runs first, where empty: a file left by a kill
        // between the two is proven done by the cgroup's absence all the same.
        if (file->cgroups && file->content.cgroup) remove_cgroup(*file->cgroups, *file->content.cgroup);
        if (::unlinkat(file->dir->fd(), file->name.c_str(), 0) != 0)
            errors.push_back(TrackerError::io("remove git run records", file->path, errno).message());
    }
    files_.clear();  // the locks go with the files
    return errors;
}

bool RunRecoveryReport::worth_telling() const {
    return already_gone + ended_alone + ended_at_deadline + unsettled + quarantined + settled_elsewhere + left_at_stop >
               0 ||
           stopped || !errors.empty();
}

std::string RunRecoveryReport::describe() const {
    std::string list = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) list += ", ";
        list += debug_quote(errors[i]);
    }
    list += "]";
    return fmt::format("RunRecoveryReport {{ already_gone: {}, ended_alone: {}, ended_at_deadline: {}, unsettled: {}, "
                       "live_instances: {}, files_removed: {}, quarantined: {}, settled_elsewhere: {}, "
                       "left_at_stop: {}, stopped: {}, errors: {} }}",
                       already_gone, ended_alone, ended_at_deadline, unsettled, live_instances, files_removed,
                       quarantined, settled_elsewhere, left_at_stop, stopped, list);
}

TrackerResult<HeldRunSettlement> settle_and_hold_runs_of_gone_instances(TrackerPaths const& paths,
                                                                        OsProcessIdentity const& own,
                                                                        RunRecoveryOptions const& options) {
    return Settlement(paths, own, options).run();
}

TrackerResult<RunRecoveryReport> settle_runs_of_gone_instances(TrackerPaths const& paths, OsProcessIdentity const& own,
                                                               RunRecoveryOptions const& options) {
    auto settlement = settle_and_hold_runs_of_gone_instances(paths, own, options);
    if (!settlement) return std::unexpected(settlement.error());
    auto removal_errors = settlement->files.release();
    settlement->report.files_removed -= std::min(settlement->report.files_removed, removal_errors.size());
    for (auto& e : removal_errors) settlement->report.errors.push_back(std::move(e));
    return std::move(settlement->report);
}

}  // namespace ravel::pid_tracker
