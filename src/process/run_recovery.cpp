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

#include "core/text.h"
#include "core/unique_fd.h"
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

// Whether the open file is still the one its path names (a settling start
// removes the name before it lets the lock go).
bool still_named(int fd, fs::path const& path) {
    struct stat ours {}, named {};
    return ::fstat(fd, &ours) == 0 && ours.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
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

bool owner_alive(OsProcessIdentity const& owner) {
    auto const state = process_identity_state(owner);
    return state == ProcessIdentityState::Match || state == ProcessIdentityState::Unavailable;
}

// A run file of a gone instance, held under its lock while it is settled.
struct HeldFile {
    fs::path path;
    UniqueFd fd;
    RunFileContent content;
    std::size_t unsettled = 0;
};

enum class Stage { Waiting, Termed, Killed, Done };

struct PendingRun {
    HeldFile* file = nullptr;
    RecordedRunEntry entry;
    Stage stage = Stage::Waiting;
    Clock::time_point deadline;   ///< the run's own deadline on this process's clock
    Clock::time_point stage_end;  ///< end of the grace after TERM, or of the wait after KILL
};


class Settlement {
public:
    Settlement(TrackerPaths const& paths, OsProcessIdentity const& own, RunRecoveryOptions const& options)
        : paths_(paths), own_(own), options_(options) {}

    TrackerResult<RunRecoveryReport> run() {
        fs::path const dir = run_records_dir(paths_);
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) return report_;
            return std::unexpected(TrackerError::io("list git run directory", dir, ec.value()));
        }
        std::vector<fs::path> entries;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(TrackerError::io("read git run directory entry", dir, ec.value()));
            entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (auto const& path : entries) take(path);
        wait_and_end();
        finish();
        return std::move(report_);
    }

private:
    void error(std::string text) { report_.errors.push_back(std::move(text)); }

    void take(fs::path const& path) {
        std::string const name = path.filename().string();
        bool const temporary = name.starts_with('.') && name.ends_with(".tmp");
        if (!temporary && !name.ends_with(".runs")) return;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) {
            if (errno != ENOENT) error(TrackerError::io("open git run records", path, errno).message());
            return;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (temporary) return take_temporary(path, fd);
        auto lock = try_lock(fd.get());
        if (lock == LockAnswer::Failed) return error(TrackerError::io("lock git run records", path, errno).message());
        auto text = read_all(fd.get());
        if (!text) return error(TrackerError::io("read git run records", path, text.error()).message());
        auto content = parse_run_file(*text);
        if (lock == LockAnswer::Busy) {
            // Its instance still runs, or another start settles it.
            if (content && content->owner == own_) return;
            if (!content || owner_alive(content->owner)) {
                ++report_.live_instances;
                return;
            }
            // What names no run is not waited for; whoever holds it now
            // leaves it to a later start.
            if (auto refused = refusal(*content))
                return error(fmt::format("git run records at {} are refused: {}; another process holds them",
                                         utf8_lossy(path.native()), *refused));
            if (!wait_for_other_settlement(path, fd, *content)) return;
            text = read_all(fd.get());
            if (!text) return error(TrackerError::io("read git run records", path, text.error()).message());
            content = parse_run_file(*text);
        } else if (!still_named(fd.get(), path)) {
            return;  // settled by another start between the listing and the lock
        }
        if (!content) return quarantine(path, fmt::format("are unreadable: {}", content.error()));
        if (content->owner == own_) return;
        if (owner_alive(content->owner)) {
            ++report_.live_instances;
            return;
        }
        if (auto refused = refusal(*content))
            return quarantine(path, fmt::format("are refused: {}; nothing was signalled", *refused));
        held_.push_back(std::make_unique<HeldFile>(HeldFile{path, std::move(fd), std::move(*content), 0}));
    }

    // Moves a file that is not a run file of a gone instance out of the way.
    void quarantine(fs::path const& path, std::string const& why) {
        error(fmt::format("git run records at {} {}", utf8_lossy(path.native()), why));
        if (auto moved = quarantine_file(paths_, path, "invalid-git-runs"); moved)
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
    void take_temporary(fs::path const& path, UniqueFd const& fd) {
        if (try_lock(fd.get()) == LockAnswer::Taken && still_named(fd.get(), path)) ::unlink(path.c_str());
    }

    // Another start holds the lock of a gone instance's file: it waits for
    // those runs itself. This start waits for it as long as the runs may
    // take (never longer than the runner's longest deadline and the graces,
    // whatever the file says), then takes over what it left.
    bool wait_for_other_settlement(fs::path const& path, UniqueFd const& fd, RunFileContent const& content) {
        std::uint64_t last = boot_clock_ns();
        for (auto const& run : content.runs) last = std::max(last, run.deadline_at_ns());
        auto const now = Clock::now();
        auto const end = local_deadline(last, boot_clock_ns(), now) + options_.term_grace + options_.kill_wait +
                         std::chrono::seconds(1);
        for (;;) {
            auto const lock = try_lock(fd.get());
            if (lock == LockAnswer::Taken) return still_named(fd.get(), path);
            if (lock == LockAnswer::Failed) {
                error(TrackerError::io("lock git run records", path, errno).message());
                return false;
            }
            if (Clock::now() >= end) {
                ++report_.live_instances;
                error(fmt::format("git run records at {} stay with the start that is settling them",
                                  utf8_lossy(path.native())));
                return false;
            }
            std::this_thread::sleep_for(kPollInterval * 2);
        }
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
        for (auto& file : held_)
            for (auto const& entry : file->content.runs) {
                PendingRun run{file.get(), entry, Stage::Waiting,
                               local_deadline(entry.deadline_at_ns(), boot_now, now), {}};
                if (is_gone(target_state(entry.leader, /*group=*/true))) {
                    ++report_.already_gone;
                    continue;
                }
                pending_.push_back(run);
            }
        if (pending_.empty()) return;
        if (options_.on_wait) {
            Clock::time_point latest = now;
            for (auto const& run : pending_) latest = std::max(latest, run.deadline);
            options_.on_wait(pending_.size(), std::chrono::ceil<milliseconds>(latest - now));
        }
        for (;;) {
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

    void step(PendingRun& run, Clock::time_point now) {
        if (is_gone(target_state(run.entry.leader, /*group=*/true))) {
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

    void finish() {
        for (auto& file : held_) {
            if (file->unsettled != 0 || !still_named(file->fd.get(), file->path)) continue;
            if (::unlink(file->path.c_str()) != 0) {
                error(TrackerError::io("remove git run records", file->path, errno).message());
                continue;
            }
            ++report_.files_removed;
        }
        held_.clear();  // the locks go with the files
    }

    TrackerPaths const& paths_;
    OsProcessIdentity const& own_;
    RunRecoveryOptions const& options_;
    RunRecoveryReport report_;
    std::vector<std::unique_ptr<HeldFile>> held_;
    std::vector<PendingRun> pending_;
};

}  // namespace

bool RunRecoveryReport::worth_telling() const {
    return already_gone + ended_alone + ended_at_deadline + unsettled + quarantined > 0 || !errors.empty();
}

std::string RunRecoveryReport::describe() const {
    std::string list = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) list += ", ";
        list += debug_quote(errors[i]);
    }
    list += "]";
    return fmt::format("RunRecoveryReport {{ already_gone: {}, ended_alone: {}, ended_at_deadline: {}, unsettled: {}, "
                       "live_instances: {}, files_removed: {}, quarantined: {}, errors: {} }}",
                       already_gone, ended_alone, ended_at_deadline, unsettled, live_instances, files_removed,
                       quarantined, list);
}

TrackerResult<RunRecoveryReport> settle_runs_of_gone_instances(TrackerPaths const& paths, OsProcessIdentity const& own,
                                                               RunRecoveryOptions const& options) {
    return Settlement(paths, own, options).run();
}

}  // namespace ravel::pid_tracker
