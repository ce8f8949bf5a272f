// Test helpers for the GTK shell: a private X server (Xvfb) and a private
// session bus for one test, child processes in their own process groups,
// and probes of the X server's windows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ravel::test {

using namespace std::chrono_literals;

/// The full path of a program found on PATH, or nothing.
inline std::optional<std::filesystem::path> find_program(std::string const& name) {
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) {
            std::filesystem::path p = std::filesystem::path(dir) / name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

/// The current environment with changes; a value of nothing removes the name.
inline std::vector<std::string> environment_with(std::map<std::string, std::optional<std::string>> const& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto const& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (auto const& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

/// One child process, leader of its own process group. The group is killed
/// when the object goes away without the child having been waited for.
class Child {
public:
    /// Starts argv[0] with env; extra_fd (when >= 0) becomes descriptor 3 of
    /// the child; stdout and stderr go to the given files.
    Child(std::vector<std::string> const& argv, std::vector<std::string> const& env, int extra_fd,
          std::filesystem::path const& out_file, std::filesystem::path const& err_file) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        sigaddset(&def, SIGTERM);
        sigaddset(&def, SIGINT);
        sigaddset(&def, SIGHUP);
        sigaddset(&def, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        std::vector<char*> args;
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~Child() {
        if (!exit_code_) {
            ::kill(-pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        } else {
            // Anything the child left in its group goes too.
            ::kill(-pid_, SIGKILL);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return pid_; }

    void signal(int sig) const { ::kill(pid_, sig); }

    /// The exit code (128 + signal when killed), or nothing when the child
    /// is still running after timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (exit_code_) return exit_code_;
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG) <= 0) return std::nullopt;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_;
};

/// Every process below pid: the children of each of its threads, and theirs.
inline std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        std::error_code ec;
        for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child = 0;
            while (children >> child) {
                out.push_back(child);
                todo.push_back(child);
            }
        }
    }
    return out;
}

/// A process's or a thread's name and its mask of blocked signals (SigBlk of
/// its status file); nothing once it has gone.
struct SignalMask {
    std::string name;
    std::uint64_t blocked = 0;
};
inline std::optional<SignalMask> signal_mask(std::filesystem::path const& status_file) {
    std::ifstream status(status_file);
    SignalMask mask;
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) mask.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("SigBlk:", 0) == 0) {
            mask.blocked = std::stoull(line.substr(7), nullptr, 16);
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return mask;
}
/// The mask of pid's main thread (/proc/PID/status).
inline std::optional<SignalMask> signal_mask(pid_t pid) {
    return signal_mask("/proc/" + std::to_string(pid) + "/status");
}
/// The mask of each thread of pid that is still there.
inline std::vector<SignalMask> thread_signal_masks(pid_t pid) {
    std::vector<SignalMask> out;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (auto mask = signal_mask(task.path() / "status")) out.push_back(std::move(*mask));
    return out;
}

/// Reads one line that a child writes to the pipe, within the deadline.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

/// The last bytes (at most max) of a file; "" when it cannot be read.
inline std::string tail_of_file(std::filesystem::path const& path, std::size_t max) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > max ? text.substr(text.size() - max) : text;
}

/// A private X server for one test: Xvfb chooses a free display number and
/// reports it through -displayfd.
class XServer {
public:
    /// Nothing when Xvfb is not installed; throws when it does not start.
    static std::unique_ptr<XServer> start(std::filesystem::path const& dir) {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) return nullptr;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        auto server = std::unique_ptr<XServer>(new XServer);
        server->child_ = std::make_unique<Child>(
            std::vector<std::string>{xvfb->string(), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten",
                                     "tcp", "-noreset"},
            environment_with({}), fds[1], dir / "xvfb.out", dir / "xvfb.err");
        ::close(fds[1]);
        // A loaded machine (the whole suite on two cores) can take long to
        // start a server; a minute is plenty for one that starts at all.
        auto line = read_line(fds[0], 60s);
        ::close(fds[0]);
        if (!line || line->empty()) {
            auto code = server->child_->wait_exit(1s);
            std::string const how = code ? "exited with status " + std::to_string(*code)
                                         : std::string("still running after 60 s");
            throw std::runtime_error("Xvfb did not report a display (" + how + "); its stderr: " +
                                     tail_of_file(dir / "xvfb.err", 4096));
        }
        server->display_ = ":" + *line;
        return server;
    }

    std::string const& display() const { return display_; }

private:
    XServer() = default;
    std::unique_ptr<Child> child_;
    std::string display_;
};

/// A private session bus, so nothing reaches the user's own; nothing when
/// dbus-daemon is not installed (the application then runs without one).
class SessionBus {
public:
    static std::unique_ptr<SessionBus> start(std::filesystem::path const& dir) {
        auto daemon = find_program("dbus-daemon");
        if (!daemon) return nullptr;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        auto bus = std::unique_ptr<SessionBus>(new SessionBus);
        bus->child_ = std::make_unique<Child>(
            std::vector<std::string>{daemon->string(), "--session", "--nofork", "--nopidfile", "--print-address=3"},
            environment_with({}), fds[1], dir / "dbus.out", dir / "dbus.err");
        ::close(fds[1]);
        auto line = read_line(fds[0], 10s);
        ::close(fds[0]);
        if (!line || line->empty()) return nullptr;
        bus->address_ = *line;
        return bus;
    }

    std::string const& address() const { return address_; }

private:
    SessionBus() = default;
    std::unique_ptr<Child> child_;
    std::string address_;
};

/// A top-level window as the X server sees it.
struct XWindowState {
    bool viewable = false;
    int x = 0, y = 0;
    int width = 0, height = 0;
};

/// Looks at the X server's top-level windows by title.
class XProbe {
public:
    explicit XProbe(std::string const& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot open " + display);
    }
    ~XProbe() {
        if (display_) XCloseDisplay(display_);
    }
    XProbe(XProbe const&) = delete;
    XProbe& operator=(XProbe const&) = delete;

    /// The window titled exactly title (any viewable one first), or nothing.
    std::optional<XWindowState> find(std::string const& title) {
        auto found = find_window(title);
        if (!found) return std::nullopt;
        return found->second;
    }

    /// Asks the window titled title to close as a window manager's close
    /// does (Alt+F4, a title bar's button): a WM_DELETE_WINDOW message of the
    /// WM_PROTOCOLS. False when no such window exists.
    bool request_close(std::string const& title) {
        auto found = find_window(title);
        if (!found) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found->first;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        bool const sent = XSendEvent(display_, found->first, False, NoEventMask, &event) != 0;
        XFlush(display_);
        return sent;
    }

    /// Polls until pred holds for the window titled title, or the deadline.
    template <class Pred>
    std::optional<XWindowState> wait_for(std::string const& title, Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto w = find(title);
            if (pred(w)) return w ? w : XWindowState{};
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);  // polling interval of the probe
        }
    }

private:
    // The top-level window titled exactly title and its state, any viewable
    // one first.
    std::optional<std::pair<::Window, XWindowState>> find_window(std::string const& title) {
        ::Window root = DefaultRootWindow(display_);
        ::Window parent_return, root_return;
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, root, &root_return, &parent_return, &children, &n)) return std::nullopt;
        std::optional<std::pair<::Window, XWindowState>> found;
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            if (!XFetchName(display_, children[i], &name) || !name) continue;
            bool match = title == name;
            XFree(name);
            if (!match) continue;
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(display_, children[i], &attrs)) continue;
            XWindowState state{attrs.map_state == IsViewable, attrs.x, attrs.y, attrs.width, attrs.height};
            if (!found || (state.viewable && !found->second.viewable)) found = std::pair{children[i], state};
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_;
};

}  // namespace ravel::test
