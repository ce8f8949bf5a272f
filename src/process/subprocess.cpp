#include "process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "process/child_environment.h"

namespace ravel {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// How long output is still read after the child has ended.
constexpr std::chrono::milliseconds kPostExitDrain{250};

// The lowest descriptor of a child at which a start gate may wait for its
// admission; the gate is told another number where a handed descriptor
// takes this one.
constexpr int kGateFd = 3;
// The gate's exit code when it could not execute the program.
constexpr int kGateNotExecuted = 127;

ExitStatus status_of(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

std::string env_value(std::vector<std::string> const& env, std::string_view name) {
    for (auto const& kv : env)
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
            return kv.substr(name.size() + 1);
    return {};
}

// A C string ends at its first NUL byte: a program, argument, environment
// entry or directory holding one would reach the child cut short, so the
// start is refused naming what holds it.
std::optional<std::string> nul_byte_refusal(SpawnOptions const& options, std::vector<std::string> const& env) {
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    std::string_view const program = std::string_view(options.argv[0]).substr(0, options.argv[0].find('\0'));
    if (holds_nul(options.argv[0]))
        return fmt::format("refused to start {}: the program name {} holds a NUL byte", debug_quote(program),
                           debug_quote(options.argv[0]));
    for (std::size_t i = 1; i < options.argv.size(); ++i)
        if (holds_nul(options.argv[i]))
            return fmt::format("refused to start {}: argument {} ({}) holds a NUL byte", program, i,
                               debug_quote(options.argv[i]));
    for (auto const& entry : env)
        if (holds_nul(entry))
            return fmt::format("refused to start {}: the environment variable {} holds a NUL byte", program,
                               debug_quote(std::string_view(entry).substr(0, entry.find('='))));
    if (options.cwd && holds_nul(options.cwd->native()))
        return fmt::format("refused to start {}: the working directory {} holds a NUL byte", program,
                           debug_quote(options.cwd->native()));
    return std::nullopt;
}

// The program a child runs, as an absolute path fixed before the child
// changes folder: a name is looked up in the absolute folders of PATH, and a
// path with a slash is taken from the folder the child starts in, as the
// child would take it.
std::optional<std::filesystem::path> program_path(SpawnOptions const& options, std::vector<std::string> const& env) {
    std::string const& name = options.argv[0];
    if (name.find('/') == std::string::npos) return find_in_path(name, env_value(env, "PATH"));
    std::filesystem::path program(name);
    if (program.is_relative() && options.cwd) program = *options.cwd / program;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (ec) return std::nullopt;
    return absolute;
}

}  // namespace

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        char const* name = sigabbrev_np(*signal);
        return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
    }
    return "unknown status";
}

std::optional<std::filesystem::path> find_in_path(std::string const& name, std::string_view path_value) {
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    // An empty or relative entry would find the name wherever the lookup
    // happens: in a child's folder, a project's own programs.
    for (std::string_view const dir : absolute_path_folders(path_value)) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return std::nullopt;
}

Result<Child> spawn(SpawnOptions const& options) {
    if (options.argv.empty()) return std::unexpected(AppError::io("no program to start"));
    std::vector<std::string> env = options.env ? *options.env : inherited_environment();
    if (auto refused = nul_byte_refusal(options, env)) return std::unexpected(AppError::io(std::move(*refused)));
    // Neither the child nor what it starts looks a program up in its folder.
    keep_absolute_path(env);
    auto program = program_path(options, env);
    if (!program) return std::unexpected(AppError::io_errno(ENOENT));

    // Pipes are created close-on-exec; the child's ends are dup2'ed onto 0..2,
    // which clears the flag for the copies only.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    UniqueFd child_ends[3], parent_ends[3], null_fd;
    Stdio const modes[3] = {options.controlling_terminal ? Stdio::Inherit : options.in,
                            options.controlling_terminal ? Stdio::Inherit : options.out,
                            options.controlling_terminal ? Stdio::Inherit : options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            if (::pipe2(pipes[i], O_CLOEXEC) != 0) return std::unexpected(AppError::io_errno(errno));
            // stdin: the child reads pipes[0][0]; stdout/stderr: the child writes [1].
            child_ends[i].reset(i == 0 ? pipes[i][0] : pipes[i][1]);
            parent_ends[i].reset(i == 0 ? pipes[i][1] : pipes[i][0]);
        } else if (modes[i] == Stdio::File) {
            // A copy above the standard numbers, so that placing one stream
            // can never overwrite the source of another.
            child_ends[i].reset(options.files[i] < 0 ? -1 : ::fcntl(options.files[i], F_DUPFD_CLOEXEC, 3));
            if (!child_ends[i]) return std::unexpected(AppError::io_errno(options.files[i] < 0 ? EBADF : errno));
        } else if (modes[i] == Stdio::Null && !null_fd) {
            null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_fd) return std::unexpected(AppError::io_errno(errno));
        }
    }

    // Each inherited descriptor is first copied above every target number, so
    // that placing one can never overwrite the source of another; the copies
    // are close-on-exec and only their dup2'ed targets reach the child.
    // A gated child starts as the gate, which waits on its end of a socket
    // pair at descriptor 3 and then executes the program by its absolute path.
    std::vector<InheritedFd> inherit = options.inherit;
    UniqueFd gate_ours, gate_theirs;
    std::vector<std::string> gated_argv;
    // A step before the program gates a child the caller does not gate
    // itself: the gate is let through here, once the step is done.
    std::optional<std::filesystem::path> gate = options.start_gate;
    bool const gated_here = !gate && options.before_program;
    if (gated_here) gate = options.before_program->gate;
    if (gate) {
        if (!gate->is_absolute())
            return std::unexpected(AppError::io("the start gate must be named by an absolute path"));
        int gate_fd = kGateFd;
        auto taken = [&](int fd) {
            return std::any_of(options.inherit.begin(), options.inherit.end(),
                               [&](InheritedFd const& item) { return item.child_fd == fd; });
        };
        while (taken(gate_fd)) ++gate_fd;
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::unexpected(AppError::io_errno(errno));
        gate_ours.reset(pair[0]);
        gate_theirs.reset(pair[1]);
        inherit.push_back({gate_theirs.get(), gate_fd});
        gated_argv.reserve(options.argv.size() + 3);
        gated_argv.push_back(gate->string());
        // The gate's descriptor is named only where it is not the one a gate
        // of any build takes.
        if (gate_fd != kGateFd) gated_argv.push_back(std::to_string(gate_fd));
        gated_argv.push_back(program->string());
        gated_argv.insert(gated_argv.end(), options.argv.begin(), options.argv.end());
    }
    std::vector<std::string> const& child_argv = gate ? gated_argv : options.argv;
    std::filesystem::path const started = gate ? *gate : *program;

    int highest_target = 2;
    for (InheritedFd const& item : inherit) {
        if (item.fd < 0 || item.child_fd <= 2)
            return std::unexpected(AppError::io(
                fmt::format("cannot hand descriptor {} to a child as {}", item.fd, item.child_fd)));
        highest_target = std::max(highest_target, item.child_fd);
    }
    std::vector<UniqueFd> inherited_copies;
    for (InheritedFd const& item : inherit) {
        UniqueFd copy(::fcntl(item.fd, F_DUPFD_CLOEXEC, highest_target + 1));
        if (!copy) return std::unexpected(AppError::io_errno(errno));
        inherited_copies.push_back(std::move(copy));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.controlling_terminal) {
        // Opened after the new session began: the terminal becomes the
        // session's controlling terminal.
        posix_spawn_file_actions_addopen(&fa, 0, options.controlling_terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        posix_spawn_file_actions_adddup2(&fa, 0, 2);
    }
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe || modes[i] == Stdio::File)
            posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i);
        else if (modes[i] == Stdio::Null)
            posix_spawn_file_actions_adddup2(&fa, null_fd.get(), i);
    }
    for (std::size_t i = 0; i < inherit.size(); ++i)
        posix_spawn_file_actions_adddup2(&fa, inherited_copies[i].get(), inherit[i].child_fd);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session || options.controlling_terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (auto const& a : child_argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, started.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(AppError::io_errno(rc));

    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(pidfd_open(pid));
    child.in_ = std::move(parent_ends[0]);
    child.out_ = std::move(parent_ends[1]);
    child.err_ = std::move(parent_ends[2]);
    child.gate_ = std::move(gate_ours);
    // Only the child holds the gate's end from now on (and every copy of
    // what it was handed): it closes as the program is executed.
    gate_theirs.reset();
    inherited_copies.clear();
    if (gate && options.before_program && options.before_program->step) options.before_program->step(pid);
    if (gated_here) TRY_VOID(child.run_past_gate());
    return child;
}

Result<void> Child::run_past_gate() {
    if (auto admitted = admit(); !admitted) {
        (void)wait();
        return admitted;
    }
    // The gate answers once: the end of the socket as the program is
    // executed, or the error number with which it could not be.
    int error = 0;
    ssize_t got;
    do got = ::recv(gate_report_.get(), &error, sizeof error, MSG_WAITALL);
    while (got < 0 && errno == EINTR);
    gate_report_.reset();
    if (got != static_cast<ssize_t>(sizeof error) || error <= 0) return {};
    (void)wait();
    return std::unexpected(AppError::io_errno(error));
}

Result<void> Child::admit() {
    if (!gate_) return std::unexpected(AppError::io("the child waits at no start gate"));
    char const admission = 1;
    for (;;) {
        ssize_t const sent = ::send(gate_.get(), &admission, 1, MSG_NOSIGNAL);
        if (sent == 1) break;
        if (sent < 0 && errno == EINTR) continue;
        int const error = sent < 0 ? errno : EPIPE;
        gate_.reset();
        return std::unexpected(AppError::io_errno(error));
    }
    gate_report_ = std::move(gate_);
    return {};
}

std::optional<int> Child::gate_exec_error() {
    if (!gate_report_ || !status_ || status_->code != std::optional<int>(kGateNotExecuted)) return std::nullopt;
    int error = 0;
    ssize_t const got = ::recv(gate_report_.get(), &error, sizeof error, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(sizeof error) || error <= 0) return std::nullopt;
    return error;
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
    }
    status_ = status_of(raw);
    pidfd_.reset();
    return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return std::unexpected(AppError::io_errno(errno));
    status_ = status_of(raw);
    pidfd_.reset();
    return status_;
}

Result<bool> Child::has_exited() {
    if (status_) return true;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
    }
    // With WNOHANG and no state change the kernel leaves si_pid zero.
    return info.si_pid == pid_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto done = try_wait();
        if (!done || *done) return done;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>{};
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long>(left.count(), 10)) * 1000);
        }
    }
}

bool Child::signal(int sig) {
    if (status_) return false;
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
    return ::kill(pid_, sig) == 0;
}

bool Child::signal_group(int sig) {
    // While the leader is unreaped its pid cannot be reused, so the group id
    // still names this child's group.
    if (status_) return false;
    return ::kill(-pid_, sig) == 0;
}

Result<CommandOutput> run_with_deadline(SpawnOptions options, std::chrono::milliseconds deadline, std::string input) {
    using Clock = std::chrono::steady_clock;
    options.in = input.empty() && options.in != Stdio::Pipe ? options.in : Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    auto child_r = spawn(options);
    if (!child_r) return std::unexpected(std::move(child_r.error()));
    Child& child = *child_r;
    auto const end = Clock::now() + deadline;
    // Set once the child has ended: what is still in the pipes is read until
    // then, so that a process that kept a pipe open (a leftover of the group,
    // or one that left it) cannot hold the caller until the deadline.
    std::optional<Clock::time_point> drain_end;

    CommandOutput out;
    std::size_t written = 0;
    if (child.stdin_pipe()) ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
    if (child.stdin_pipe() && input.empty()) child.stdin_pipe().reset();
    char buf[65536];
    while (child.stdout_pipe() || child.stderr_pipe() || child.stdin_pipe()) {
        auto const now = Clock::now();
        if (!drain_end) {
            auto exited = child.has_exited();
            if (!exited) return std::unexpected(std::move(exited.error()));
            if (*exited) drain_end = std::min(end, now + kPostExitDrain);
        }
        auto const stop = drain_end ? *drain_end : end;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now);
        if (left.count() <= 0) {
            out.timed_out = !drain_end;
            break;
        }
        pollfd fds[4];
        int n = 0;
        int which[4];
        if (child.stdout_pipe()) fds[n] = {child.stdout_pipe().get(), POLLIN, 0}, which[n++] = 1;
        if (child.stderr_pipe()) fds[n] = {child.stderr_pipe().get(), POLLIN, 0}, which[n++] = 2;
        if (child.stdin_pipe()) fds[n] = {child.stdin_pipe().get(), POLLOUT, 0}, which[n++] = 0;
        // The exit descriptor wakes the loop when the child ends; without
        // one the loop looks again every 50 ms.
        bool const watch_exit = !drain_end && child.exit_fd() >= 0;
        if (watch_exit) fds[n] = {child.exit_fd(), POLLIN, 0}, which[n++] = 3;
        long const cap = drain_end || watch_exit ? 1000 : 50;
        int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), cap)));
        if (rc < 0 && errno != EINTR) return std::unexpected(AppError::io_errno(errno));
        for (int i = 0; i < n && rc > 0; ++i) {
            if (!fds[i].revents || which[i] == 3) continue;
            if (which[i] == 0) {
                ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
                if (written >= input.size()) child.stdin_pipe().reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (which[i] == 1 ? out.stdout_text : out.stderr_text).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (which[i] == 1 ? child.stdout_pipe() : child.stderr_pipe()).reset();
            }
        }
    }
    bool const pipes_held = child.stdout_pipe() || child.stderr_pipe();
    child.stdin_pipe().reset();
    child.stdout_pipe().reset();
    child.stderr_pipe().reset();
    // The child has ended but members of its group still hold its outputs:
    // they are ended with it (the child is not reaped yet, so its group id
    // still names its own group).
    if (!out.timed_out && pipes_held) child.signal_group(SIGKILL);
    if (out.timed_out) {
        child.signal_group(SIGKILL);
        auto st = child.wait_for(std::chrono::seconds(2));
        if (!st) return std::unexpected(std::move(st.error()));
        if (*st) out.status = **st;
        return out;
    }
    // The child has ended or closed its outputs; wait for it within what is
    // left of the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto st = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!st) return std::unexpected(std::move(st.error()));
    if (!*st) {
        out.timed_out = true;
        child.signal_group(SIGKILL);
        auto killed = child.wait_for(std::chrono::seconds(2));
        if (killed && *killed) out.status = **killed;
        return out;
    }
    out.status = **st;
    return out;
}

}  // namespace ravel
