#include "git/git_runner.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fd_lines.h"
#include "core/text.h"
#include "git/config_parameters.h"
#include "git/read_index_copy.h"
#include "process/child_environment.h"
#include "process/family_lock.h"
#include "process/process_probe.h"
#include "process/run_records.h"
#include "process/subprocess.h"

namespace ravel::git {

namespace {

using Clock = std::chrono::steady_clock;

using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kConfigCount = "GIT_CONFIG_COUNT";
constexpr std::string_view kConfigKey = "GIT_CONFIG_KEY_";
constexpr std::string_view kConfigValue = "GIT_CONFIG_VALUE_";

std::optional<std::string_view> inherited_value(std::vector<std::string> const& env, std::string_view name) {
    for (std::string_view entry : env)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// Decimal digits alone, as a number.
std::optional<std::size_t> digits_value(std::string_view text) {
    std::size_t n = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A count as git takes GIT_CONFIG_COUNT (strtoul with nothing after the
// number, at most INT_MAX): empty is none, white space and a sign may come
// first (a negative count is too many but for "-0"); none where git refuses
// it.
std::optional<std::size_t> config_count(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t at = std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size());
    bool const negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    auto const n = digits_value(text.substr(at));
    if (!n || *n > static_cast<std::size_t>(INT_MAX) || (negative && *n != 0)) return std::nullopt;
    return n;
}

// The index of a numbered configuration variable (GIT_CONFIG_KEY_<n>,
// GIT_CONFIG_VALUE_<n>) named by name after prefix, where git reads it.
std::optional<std::size_t> numbered(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    auto const n = digits_value(name.substr(prefix.size()));
    if (!n || std::to_string(*n) != name.substr(prefix.size())) return std::nullopt;
    return n;
}

// The run's configuration after the user's own, each of its settings
// holding over the user's of the same key: its numbered entries numbered on
// from the user's, those whose key the user's GIT_CONFIG_PARAMETERS also
// names (as git compares keys) given again there after the user's entries,
// and its own GIT_CONFIG_PARAMETERS entries after those. git reads the
// numbered entries first and GIT_CONFIG_PARAMETERS after them, each in
// order, and a later entry of a key wins. Each numbered entry is a variable
// of its own, so a run of thousands of settings (the read guard's four for
// each filter driver) fits where the system's limit on one variable would
// refuse them together, and only what the user's variable names is added
// to it. Where git refuses the user's variables, it refuses every run as it
// refuses the user's own git, with its own error: for a count either side
// gives that git does not take, the run's numbered entries are left out;
// after a GIT_CONFIG_PARAMETERS git cannot read, nothing is given again.
Variables after_users_configuration(std::vector<std::string> const& inherited, Variables extra) {
    auto const users_count = inherited_value(inherited, kConfigCount);
    auto const own = std::find_if(extra.begin(), extra.end(), [](auto const& v) { return v.first == kConfigCount; });
    auto const first = users_count ? config_count(*users_count) : std::optional<std::size_t>(0);
    auto const count = own != extra.end() ? config_count(own->second) : std::optional<std::size_t>(0);
    bool const numbered_on = first && count;
    // The run's numbered keys and values its count reaches, by index.
    std::map<std::size_t, std::string> keys, values;
    std::optional<std::string> parameters;
    Variables out;
    for (auto& [name, value] : extra) {
        auto const key = numbered(name, kConfigKey);
        auto const val = numbered(name, kConfigValue);
        if (name == config_parameters::kVariable) {
            parameters = std::move(value);
        } else if (name == kConfigCount) {
            if (numbered_on) out.emplace_back(name, std::to_string(*first + *count));
        } else if (!key && !val) {
            out.emplace_back(std::move(name), std::move(value));
        } else if (std::size_t const i = key ? *key : *val; numbered_on && i < *count) {
            (key ? keys : values)[i] = value;
            out.emplace_back(fmt::format("{}{}", key ? kConfigKey : kConfigValue, *first + i), std::move(value));
        }
    }
    auto const users = inherited_value(inherited, config_parameters::kVariable);
    std::string again;
    if (users && numbered_on)
        if (auto const entries = config_parameters::parse(*users); entries && !entries->empty()) {
            config_parameters::NamedKeys named;
            for (auto const& e : *entries) named.add(e.key);
            for (auto const& [i, key] : keys)
                if (auto const v = values.find(i); v != values.end() && named.names(key))
                    config_parameters::append(again, config_parameters::entry(key, v->second));
        }
    if (parameters || !again.empty()) {
        std::string value(users.value_or(""));
        for (std::string const* more : {&again, parameters ? &*parameters : nullptr})
            if (more && !more->empty()) config_parameters::append(value, *more);
        out.emplace_back(config_parameters::kVariable, std::move(value));
    }
    return out;
}

// The environment of a run: the inherited one (inherited_environment()) with
// the run's variables set, its configuration after the user's.
std::vector<std::string> environment_with(Variables const& run) {
    std::vector<std::string> const inherited = inherited_environment();
    Variables const extra = after_users_configuration(inherited, run);
    std::vector<std::string> env;
    for (std::string_view entry : inherited) {
        bool replaced = false;
        for (auto const& [name, _] : extra)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (auto const& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

Duration remaining(Clock::time_point end) {
    return std::chrono::duration_cast<Duration>(end - Clock::now());
}

// Step G: SIGKILL to the whole group. Only called while the leader is known to
// be unreaped, so the group id still names this child's group.
std::optional<std::string> terminate_group(pid_t pgid) {
    if (pgid <= 0) return std::nullopt;
    if (::kill(-pgid, SIGKILL) == 0 || errno == ESRCH) return std::nullopt;
    return fmt::format("could not terminate Unix process group: {}", os_error_text(errno));
}

GitCommandError containment(std::vector<std::string> const& args, std::string const& group_error) {
    return GitCommandError{GitCommandError::Kind::Containment,
                           fmt::format("could not prove the complete process tree stopped for git {}: {}",
                                       join(args, " "), group_error),
                           {},
                           {}};
}

// A file in memory alone, gone with its last descriptor. What git writes
// into it cannot fail because the application went away, and what it reads
// from it is whole whatever happens to the application.
std::expected<UniqueFd, std::string> anonymous_file(char const* name) {
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
    if (!fd) return std::unexpected(os_error_text(errno));
    return fd;
}

// An anonymous file holding the whole input, read from its start.
std::expected<UniqueFd, std::string> input_file(std::string_view input) {
    auto fd = anonymous_file("git-input");
    if (!fd) return fd;
    errno = 0;
    if (!write_all_bytes(fd->get(), input)) return std::unexpected(os_error_text(errno ? errno : EIO));
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) return std::unexpected(os_error_text(errno));
    return fd;
}

// Hands an output file's bytes to sink from its start, a piece at a time:
// as many as it has at this moment, since a process that left git's group
// may still be writing to it.
std::expected<void, std::string> stream_file(int fd, OutputSink const& sink) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    auto const size = static_cast<std::size_t>(st.st_size);
    char buf[65536];
    for (std::size_t got = 0; got < size;) {
        ssize_t const r = ::pread(fd, buf, std::min(sizeof buf, size - got), static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(os_error_text(errno));
        if (r == 0) break;
        sink(std::string_view(buf, static_cast<std::size_t>(r)));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

// What an output file holds now (as stream_file hands it over).
std::expected<std::string, std::string> file_contents(int fd) {
    std::string bytes;
    auto streamed = stream_file(fd, [&](std::string_view piece) { bytes.append(piece); });
    if (!streamed) return std::unexpected(streamed.error());
    return bytes;
}

// What a read keeps of git's standard error: its first 4 MiB and its last 4
// to 8 MiB, the cut marked between them. A crafted checkout can have git
// complain about every one of thousands of paths a quarter of a MiB long;
// its first words and its last (the fatal one) stay.
constexpr std::size_t kErrorHead = std::size_t{4} << 20;
constexpr std::size_t kErrorTail = std::size_t{4} << 20;
constexpr std::string_view kErrorCut = "\n[... git's standard error is cut here ...]\n";

void keep_error_output(std::string& kept, std::string_view piece) {
    kept.append(piece);
    // Cut in steps of at least the tail's length, so each byte moves a few
    // times at most.
    if (kept.size() <= kErrorHead + kErrorCut.size() + 2 * kErrorTail) return;
    bool const cut = kept.compare(kErrorHead, kErrorCut.size(), kErrorCut) == 0;
    std::size_t const from = kErrorHead + (cut ? kErrorCut.size() : 0);
    kept.erase(from, kept.size() - kErrorTail - from);
    if (!cut) kept.insert(kErrorHead, kErrorCut);
}

// Reads what is available on the open pipes, standard output into sink,
// standard error into err_buf (keep_error_output); closes a pipe at end of
// file. Returns false on a poll failure.
bool pump(UniqueFd& out, UniqueFd& err, OutputSink const& out_sink, std::string& err_buf, int extra_fd, int timeout_ms,
          bool& extra_ready) {
    pollfd fds[3];
    int n = 0;
    int which[3];
    if (out) fds[n] = {out.get(), POLLIN, 0}, which[n++] = 1;
    if (err) fds[n] = {err.get(), POLLIN, 0}, which[n++] = 2;
    if (extra_fd >= 0) fds[n] = {extra_fd, POLLIN, 0}, which[n++] = 0;
    extra_ready = false;
    if (n == 0) return true;
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0) return errno == EINTR;
    char buf[65536];
    for (int i = 0; i < n && rc > 0; ++i) {
        if (!fds[i].revents) continue;
        if (which[i] == 0) {
            extra_ready = true;
            continue;
        }
        UniqueFd& fd = which[i] == 1 ? out : err;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0 && which[i] == 1)
            out_sink(std::string_view(buf, static_cast<std::size_t>(r)));
        else if (r > 0)
            keep_error_output(err_buf, std::string_view(buf, static_cast<std::size_t>(r)));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            fd.reset();  // end of file, or a read error keeps what was read
    }
    return true;
}

int poll_ms(Duration left, int cap_ms) {
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), cap_ms));
}

// Records the run of a just-started child (the leader of its own group) in
// this instance's run file, before the child is let through its gate.
std::expected<pid_tracker::RecordedRun, std::string> record_run(pid_tracker::RunRecords& records, Child const& child,
                                                                std::uint64_t started_ns, Duration deadline) {
    // The child is not reaped, so its pid and /proc entry are still its own.
    auto birth = proc::birth_identity(child.pid());
    if (!birth) return std::unexpected(fmt::format("the birth identity of process {} is unreadable", child.pid()));
    auto recorded = records.record({{static_cast<std::uint32_t>(child.pid()), std::move(*birth)}, started_ns, deadline});
    if (!recorded) return std::unexpected(recorded.error().message());
    return std::move(*recorded);
}

}  // namespace

std::string format_deadline(Duration d) {
    auto ms = d.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

std::string GitCommandError::message() const {
    switch (kind) {
    case Kind::Spawn: return fmt::format("failed to run git: {}", detail);
    case Kind::Containment: return fmt::format("failed to contain the git process tree: {}", detail);
    case Kind::Wait: return fmt::format("failed while waiting for git: {}", detail);
    case Kind::TimedOut: return fmt::format("git timed out after {}: git {}", format_deadline(deadline), join(args, " "));
    case Kind::Cancelled: return fmt::format("git was cancelled: git {}", join(args, " "));
    case Kind::Refused: return fmt::format("refused to run git {}: {}", join(args, " "), detail);
    }
    return detail;
}

GitResult<GitProcessOutput> command_output_with_timeout(PreparedCommand const& command, Duration deadline,
                                                        std::vector<std::string> const& display_args) {
    std::string collected;
    auto out = command_output_to_sink(command, deadline, display_args,
                                      [&](std::string_view piece) { collected.append(piece); });
    if (out) out->stdout_bytes = std::move(collected);
    return out;
}

namespace {

// One run of a command as the guard prepared it.
GitResult<GitProcessOutput> run_guarded(PreparedCommand const& command, GuardedGitRun run, bool is_git,
                                        Duration deadline, std::vector<std::string> const& display_args,
                                        OutputSink const& sink, std::function<bool()> const& stop) {
    auto spawn_error = [](std::string text) {
        return std::unexpected(GitCommandError{GitCommandError::Kind::Spawn, std::move(text), {}, {}});
    };
    // A read git would let write the repository's index runs on a private
    // copy of it, which goes once the run has ended.
    std::optional<PrivateIndexFile> index_copy;
    if (run.index_to_copy) {
        auto copied = copy_index_for_read(*run.index_to_copy);
        if (!copied) return spawn_error(copied.error());
        index_copy.emplace(std::move(*copied));
        run.env.emplace_back("GIT_INDEX_FILE", index_copy->path.string());
    }
    SpawnOptions options;
    options.argv.reserve(run.args.size() + 1);
    options.argv.push_back(command.program);
    options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
    options.env = environment_with(run.env);
    if (!command.cwd.empty()) options.cwd = command.cwd;
    options.new_process_group = true;

    // The input is whole before git starts: a cut patch or path list is
    // never handed to git.
    UniqueFd input;
    options.in = Stdio::Null;
    if (!command.input.empty()) {
        auto file = input_file(command.input);
        if (!file) return spawn_error("could not hold the standard input for git: " + file.error());
        input = std::move(*file);
        options.in = Stdio::File;
        options.files[0] = input.get();
    }
    // A change to the repository writes its output into files: once git runs
    // it finishes as it would alone, whatever happens to the application.
    // A read writes into pipes drained as it runs; its death changes nothing.
    UniqueFd out_file, err_file;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    if (run.changes_repository) {
        for (auto [file, name] : {std::pair{&out_file, "git-stdout"}, std::pair{&err_file, "git-stderr"}}) {
            auto made = anonymous_file(name);
            if (!made) return spawn_error("could not create the output files for git: " + made.error());
            *file = std::move(*made);
        }
        options.out = Stdio::File;
        options.err = Stdio::File;
        options.files[1] = out_file.get();
        options.files[2] = err_file.get();
    }

    // The run is recorded where the next start finds it (run_records.h):
    // through the start gate, before git can do anything.
    auto const records = pid_tracker::active_run_records();
    if (records && records->start_gate()) options.start_gate = records->start_gate();
    // Each run the file records holds the instance's family lock and starts
    // in the cgroup the file names, so a start that cannot see this
    // instance's pid namespace may prove its gits gone.
    if (records) records->hand_to(options);

    auto spawned = spawn(options);
    if (!spawned) return spawn_error(spawned.error().text());
    input.reset();
    Child& child = *spawned;
    auto const end = Clock::now() + std::max(deadline, Duration::zero());
    auto const started_ns = pid_tracker::boot_clock_ns();
    pid_t const pgid = child.pid();

    // Kills what is left of the group and the child, then reaps it within 2 s.
    auto kill_and_reap = [&] {
        ::kill(-pgid, SIGKILL);
        if (!child.signal(SIGKILL) && !child.reaped())
            spdlog::debug("[git] direct child kill returned for PID {}: {}", pgid, os_error_text(errno));
        auto st = child.wait_for(std::chrono::seconds(2));
        return st && *st;
    };

    // Released once the group is gone (every way out below), kept for the
    // next start where that could not be seen.
    pid_tracker::RecordedRun recorded;
    auto settle_unrecorded = [&](std::string text) {
        // A gated child that is never let through ends without running git.
        bool const group_gone = !terminate_group(pgid);
        if (!kill_and_reap() || !group_gone) recorded.keep();
        return spawn_error(std::move(text));
    };
    if (records) {
        auto made = record_run(*records, child, started_ns, deadline);
        if (made) {
            recorded = std::move(*made);
        } else if (is_git && !run.changes_repository) {
            // A read that outlives a kill of the application writes nothing
            // the next start settles (an index refresh takes git's own
            // lock): it goes on, so its caller gets git's answer.
            if (records->note_unrecorded_run())
                spdlog::warn("[git] git reads go on unrecorded while their runs cannot be recorded: {}", made.error());
        } else {
            // The next start must find every change to a repository still
            // running: without its record, it does not start.
            return settle_unrecorded("could not record the git run: " + made.error());
        }
    }
    if (child.gated())
        if (auto admitted = child.admit(); !admitted)
            return settle_unrecorded("could not start git past its gate: " + admitted.error().text());

    GitProcessOutput out;
    for (;;) {
        // Exit is checked first, without reaping, so the group id stays ours
        // while the group is killed.
        auto exited = child.has_exited();
        if (!exited) {
            auto group_error = terminate_group(pgid);
            if (!kill_and_reap() || group_error) recorded.keep();
            if (group_error) return std::unexpected(containment(display_args, *group_error));
            return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, exited.error().text(), {}, {}});
        }
        if (*exited) break;
        Duration left = remaining(end);
        if (left.count() <= 0) {
            auto group_error = terminate_group(pgid);
            if (!kill_and_reap()) {
                spdlog::warn("[git] timed-out child did not reap within {}: git {}", "2s", join(display_args, " "));
                recorded.keep();
            }
            if (group_error) recorded.keep();
            if (group_error) return std::unexpected(containment(display_args, *group_error));
            return std::unexpected(GitCommandError{GitCommandError::Kind::TimedOut, {}, display_args, deadline});
        }
        bool exit_ready = false;
        // Without a pidfd the exit is noticed by looking every 25 ms.
        int cap = child.exit_fd() >= 0 ? 1000 : 25;
        if (!pump(child.stdout_pipe(), child.stderr_pipe(), sink, out.stderr_bytes, child.exit_fd(),
                  poll_ms(left, cap), exit_ready)) {
            int err = errno;
            auto group_error = terminate_group(pgid);
            if (!kill_and_reap() || group_error) recorded.keep();
            if (group_error) return std::unexpected(containment(display_args, *group_error));
            return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, os_error_text(err), {}, {}});
        }
        // A reader that has all it will take ends a read at once: the rest
        // of git's output would only be drained unread until its deadline.
        if (stop && !run.changes_repository && stop()) {
            auto group_error = terminate_group(pgid);
            if (!kill_and_reap() || group_error) recorded.keep();
            if (group_error) return std::unexpected(containment(display_args, *group_error));
            return std::unexpected(GitCommandError{GitCommandError::Kind::Cancelled, {}, display_args, {}});
        }
        // Nothing to poll (no open pipe, no pidfd): the child stays unreaped
        // until its exit has been seen.
        if (!child.stdout_pipe() && !child.stderr_pipe() && child.exit_fd() < 0) ::poll(nullptr, 0, poll_ms(left, 25));
    }

    // Git has exited: remove whatever it left in its group, then reap it.
    auto group_error = terminate_group(pgid);
    auto status = child.wait();
    if (group_error || !status) recorded.keep();
    if (group_error) return std::unexpected(containment(display_args, *group_error));
    if (!status) return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, status.error().text(), {}, {}});
    recorded.release();
    // The gate could not become git: as if git could not be started.
    if (auto error = child.gate_exec_error()) return spawn_error(os_error_text(*error));
    out.code = status->code;
    out.signal = status->signal;

    if (run.changes_repository) {
        auto streamed = stream_file(out_file.get(), sink);
        if (!streamed) return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, streamed.error(), {}, {}});
        auto bytes = file_contents(err_file.get());
        if (!bytes) return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, bytes.error(), {}, {}});
        out.stderr_bytes = std::move(*bytes);
        return out;
    }

    // Drain what is left in the pipes, bounded by what is left of the
    // deadline: a descendant that left git's group may hold a pipe open.
    // A short floor lets the killed group members close their ends.
    auto const drain_end = std::max(end, Clock::now() + Duration(25));
    while (child.stdout_pipe() || child.stderr_pipe()) {
        Duration left = remaining(drain_end);
        bool unused = false;
        if (!pump(child.stdout_pipe(), child.stderr_pipe(), sink, out.stderr_bytes, -1, poll_ms(left, 1000), unused))
            return std::unexpected(GitCommandError{GitCommandError::Kind::Wait, os_error_text(errno), {}, {}});
        if (left.count() <= 0 && (child.stdout_pipe() || child.stderr_pipe())) {
            // One last non-blocking pass found the pipes still open: the
            // output cannot be proven complete.
            spdlog::warn("[git] output pipes stayed open after git exited: git {}", join(display_args, " "));
            return std::unexpected(GitCommandError{GitCommandError::Kind::TimedOut, {}, display_args, deadline});
        }
    }
    return out;
}

}  // namespace

GitResult<GitProcessOutput> command_output_to_sink(PreparedCommand const& command, Duration deadline,
                                                   std::vector<std::string> const& display_args,
                                                   OutputSink const& sink, std::function<bool()> const& stop) {
    // No git runs longer than the next start waits for a run it recorded.
    deadline = std::min(deadline, pid_tracker::kLongestRunDeadline);
    bool const is_git = std::filesystem::path(command.program).filename() == "git";
    GuardedGitRun run = is_git ? guard_git_run(command.cwd, command.args, command.env, command.programs, command.index_use)
                               : GuardedGitRun{command.args, command.env, std::nullopt};
    if (run.refused)
        return std::unexpected(GitCommandError{GitCommandError::Kind::Refused, *run.refused, display_args, {}});
    bool const locked_look = run.index_where_locked.has_value();
    auto out = run_guarded(command, std::move(run), is_git, deadline, display_args, sink, stop);
    // A write's own write-tree that found the index's lock held by another
    // git (the user's) leaves that index as a read does: on a private copy.
    if (locked_look && out && out->code && index_lock_held_by_another(*out->code, out->stderr_bytes)) {
        GuardedGitRun again = guard_git_run(command.cwd, command.args, command.env, command.programs, IndexUse::Leave);
        if (again.refused)
            return std::unexpected(GitCommandError{GitCommandError::Kind::Refused, *again.refused, display_args, {}});
        return run_guarded(command, std::move(again), is_git, deadline, display_args, sink, stop);
    }
    return out;
}

GitResult<GitProcessOutput> run_git_output_with_timeout(std::filesystem::path const& dir,
                                                        std::vector<std::string> const& args, Duration deadline) {
    PreparedCommand cmd{"git", args, dir, {}};
    return command_output_with_timeout(cmd, deadline, args);
}

GitResult<GitProcessOutput> run_git_output(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    return run_git_output_with_timeout(dir, args, kGitDeadline);
}

GitResult<GitProcessOutput> run_git_output_to_sink(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args, OutputSink const& sink) {
    PreparedCommand cmd{"git", args, dir, {}};
    return command_output_to_sink(cmd, kGitDeadline, args, sink);
}

GitResult<GitProcessOutput> run_git_network_output(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args) {
    PreparedCommand cmd{"git",
                        args,
                        dir,
                        {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}, {"SSH_ASKPASS_REQUIRE", "never"}}};
    return command_output_with_timeout(cmd, kNetworkDeadline, args);
}

GitResult<GitProcessOutput> run_git_output_read_only(std::filesystem::path const& dir,
                                                     std::vector<std::string> const& args) {
    PreparedCommand cmd{"git", args, dir, {{"GIT_OPTIONAL_LOCKS", "0"}}, {}, ConfiguredPrograms::Never};
    return command_output_with_timeout(cmd, kGitDeadline, args);
}

GitRun to_git_run(GitResult<GitProcessOutput> const& out) {
    GitRun run;
    if (!out) {
        run.stderr_text = out.error().message();
        return run;
    }
    run.stdout_text = std::string(trim(utf8_lossy(out->stdout_bytes)));
    run.stderr_text = std::string(trim(utf8_lossy(out->stderr_bytes)));
    run.success = out->success();
    run.exit_code = out->code;
    run.exited_normally = out->code.has_value();
    run.signal = out->signal;
    return run;
}

std::string GitRun::failure() const {
    if (success) return {};
    if (!stderr_text.empty()) return stderr_text;
    if (signal) {
        if (char const* name = ::sigabbrev_np(*signal)) return fmt::format("git was ended by SIG{}", name);
        return fmt::format("git was ended by signal {}", *signal);
    }
    if (exit_code) return fmt::format("git exited with status {} and wrote no error", *exit_code);
    return "git did not finish, and wrote no error";
}

GitRun run_git_full_with_timeout(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                 std::uint64_t seconds) {
    return to_git_run(run_git_output_with_timeout(dir, args, std::chrono::seconds(seconds)));
}

GitRun run_git_full(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    return run_git_full_with_timeout(dir, args, 10);
}

bool looks_like_option(std::string_view value) { return value.starts_with('-'); }

}  // namespace ravel::git
