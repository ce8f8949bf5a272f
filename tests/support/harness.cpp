/*
 * Starts the headless program as a child process, with its standard streams on pipes, and
 * exchanges JSON lines with it. Output travels from the pipe into pending_ as raw bytes, is cut at
 * newlines, and is parsed into lines_, from which wait_for and call remove what they match. Event
 * lines are also copied to seen_events_, so events can still report one that wait_for has taken.
 * Harness has no reader thread: output is read only while one of its methods runs.
 * run_harness_once works without the class and gathers the raw text of one run.
 */
#include "support/harness.h"

#include "support/build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace ravel::test {

namespace {

// Unset names are erased before the overrides are applied, so a name in both ends up set to its
// override. The map gives each name a single entry.
std::vector<std::string> build_env(std::map<std::string, std::string> const& overrides,
                                   std::vector<std::string> const& unset) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto const& name : unset) env.erase(name);
    for (auto const& [k, v] : overrides) env[k] = v;
    std::vector<std::string> out;
    for (auto const& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The parent's ends of the pipes. The caller has to close them and reap pid.
struct Spawned {
    pid_t pid;
    int in, out, err;
};

Spawned spawn_harness(std::vector<std::string> const& env_strings, std::filesystem::path const& executable = {},
                      std::filesystem::path const& cwd = {}, std::vector<std::string> const& launcher = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original descriptors out of the child; the dup2 copies at 0, 1 and 2
    // do not carry the flag. A child that inherited the write end of its own input would never see
    // that input end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The change happens in the child before the program is executed, so a relative program path
    // is resolved against cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal stays blocked across exec, so without an empty mask the child would inherit
    // what the calling thread blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    // What the test program ignores (it may run under nohup) is not the
    // harness's: only a launcher leaves it a signal ignored.
    sigset_t def;
    sigemptyset(&def);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&def, sig);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // These pointers borrow from env_strings, which must stay unchanged until posix_spawn returns.
    std::vector<char*> envp;
    for (auto const& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::string const bin_path =
        executable.empty() ? build_program("ravelthorn-headless").string() : executable.string();
    // With a launcher, argv[0] is the launcher and the harness path becomes its last argument.
    // posix_spawn does not search PATH, so the launcher needs its path spelled out.
    std::vector<char*> argv;
    for (auto const& arg : launcher) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(const_cast<char*>(bin_path.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value; errno is not used.
    int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    return {pid, in[1], out[0], err[0]};
}

// data_dir and home replace the same names in o.env, while the cloud defaults give way to it. The
// result is used as overrides, so those defaults still win over variables the test program
// inherited.
std::map<std::string, std::string> base_env(Harness::Options const& o) {
    std::map<std::string, std::string> env = o.env;
    if (!o.data_dir.empty()) env["RAVELTHORN_APP_DATA_DIR"] = o.data_dir.string();
    if (!o.home.empty()) {
        env["HOME"] = o.home.string();
        env["XDG_DATA_HOME"] = (o.home / ".local/share").string();
        env["XDG_STATE_HOME"] = (o.home / ".local/state").string();
        env["XDG_CONFIG_HOME"] = (o.home / ".config").string();
    }
    // No test reaches the real cloud service: a closed loopback port unless
    // the test names its fake.
    env.try_emplace("RAVELTHORN_CLOUD_API_BASE_URL", "http://127.0.0.1:9");
    env.try_emplace("RAVELTHORN_CLOUD_WEB_HOST", "cloud.invalid");
    return env;
}

}  // namespace

Harness::Harness(Options options) {
    auto s = spawn_harness(build_env(base_env(options), {}), options.executable, options.cwd, options.launcher);
    pid_ = s.pid;
    in_fd_ = s.in;
    out_fd_ = s.out;
    err_fd_ = s.err;
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    if (options.wait_ready) {
        // Lines that arrive before the ready line stay in lines_ for later calls.
        auto ready = wait_for([](Json const& j) { return j.contains("ready"); });
        if (!ready) throw std::runtime_error("harness never became ready: " + stderr_text());
    }
}

Harness::~Harness() {
    // A set exit_code_ means the child is already reaped and its pid may belong to another
    // process, so it must not be signalled.
    if (!exit_code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_fd_, out_fd_, err_fd_})
        if (fd >= 0) ::close(fd);
}

void Harness::send_line(std::string const& line) {
    // The line and its end without copying the line.
    for (std::string_view text : {std::string_view(line), std::string_view("\n")}) {
        std::size_t off = 0;
        while (off < text.size()) {
            // A pipe may accept only part of the text, so the rest is sent from off.
            ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
            if (n <= 0) throw std::runtime_error("harness input closed");
            off += static_cast<std::size_t>(n);
        }
    }
}

std::string Harness::send_line_for_answer_text(std::string const& line, std::chrono::milliseconds timeout) {
    send_line(line);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // Complete lines are taken from the front of pending_; the bytes after
    // searched hold no line's end.
    std::size_t searched = 0;
    for (;;) {
        if (auto nl = pending_.find('\n', searched); nl != std::string::npos) {
            std::string text = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            searched = 0;
            // Compares the exact first bytes, so an answer must begin with its id. The id's value
            // is not checked.
            if (text.starts_with("{\"id\":")) return text;
            keep_line(text);
            continue;
        }
        // If 100 bytes hold no newline, the next search starts at byte 100 and does not rescan a
        // long line.
        searched = pending_.size();
        if (!read_output(deadline))
            throw std::runtime_error("no answer line (timed out, or the output closed); stderr: " + stderr_text());
    }
}

bool Harness::read_output(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // poll reports a hangup even though only POLLIN is asked for. The read then returns 0, so a
    // closed output gives false without waiting for the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

void Harness::keep_line(std::string const& line) {
    auto parsed = parse_json(line);
    // A line that is not JSON is wrapped, so it remains visible to predicates under "unparsed".
    Json j = parsed ? *parsed : Json{{"unparsed", line}};
    if (j.contains("event")) seen_events_.push_back(j);
    lines_.push_back(std::move(j));
}

// True means that bytes arrived, not that a line was completed. From "a\nb\nc" it keeps a and b
// and leaves "c" in pending_ for the next read.
bool Harness::read_more(std::chrono::steady_clock::time_point deadline) {
    if (!read_output(deadline)) return false;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
        keep_line(pending_.substr(start, nl - start));
    pending_.erase(0, start);
    return true;
}

// Searches the kept lines, oldest first, before reading more, so a line that arrived earlier is
// found at once. A match is removed and handed out only once.
std::optional<Json> Harness::wait_for(std::function<bool(Json const&)> const& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (pred(*it)) {
                Json j = std::move(*it);
                lines_.erase(it);
                return j;
            }
        }
        if (!read_more(deadline)) return std::nullopt;
    }
}

Json Harness::call(std::string const& cmd, Json args, std::chrono::milliseconds timeout) {
    long id = next_id_++;
    Json line = Json::object();
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    send_line(dump_json(line));
    // Matching on the id leaves events and other answers in lines_. An "err" answer is returned
    // like an "ok" one; only a missing answer throws.
    auto reply = wait_for([id](Json const& j) { return j.contains("id") && j["id"] == id; }, timeout);
    if (!reply) throw std::runtime_error("no answer to " + cmd + "; stderr: " + stderr_text());
    return *reply;
}

std::vector<Json> Harness::events(std::string const& name) {
    while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) {
    }
    std::vector<Json> out;
    // Nothing is consumed, so a later call returns the same events again.
    for (auto const& e : seen_events_)
        if (e["event"] == name) out.push_back(e);
    return out;
}

int Harness::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so its code is remembered. A -1 from the deadline is not,
    // and the caller may wait again.
    if (exit_code_) return *exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit code 3 stays 3; an end by SIGKILL (9) becomes 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return *exit_code_;
        }
        // Keep draining output so the child never blocks on a full pipe.
        read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() > deadline) return -1;
    }
}

int Harness::close_and_wait(std::chrono::milliseconds timeout) {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        // Marks the input as closed, so neither a second call nor the destructor closes a
        // descriptor number that may since have been reused.
        in_fd_ = -1;
    }
    return wait_exit(timeout);
}

// Signals the process alone, not its group, so programs it started do not receive the signal.
int Harness::signal_and_wait(int sig, std::chrono::milliseconds timeout) {
    ::kill(pid_, sig);
    return wait_exit(timeout);
}

std::string Harness::stderr_text() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        // The descriptor is non-blocking, so this stops when nothing more is waiting as well as at
        // the end. stderr_ accumulates, and each call returns the text from the start.
        if (n <= 0) break;
        stderr_.append(buf, static_cast<std::size_t>(n));
    }
    return stderr_;
}

RunOutcome run_harness_once(std::map<std::string, std::string> const& env, std::string const& input,
                            std::vector<std::string> const& unset) {
    auto s = spawn_harness(build_env(env, unset));
    // Input is written on its own thread because the child may stop reading while its output pipe
    // is full. Writing and reading in turn on one thread could leave both sides waiting.
    std::thread writer([fd = s.in, input] {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    RunOutcome out;
    pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // The 30 seconds limit silence, not the whole run: each wait starts afresh.
        if (::poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, and it must still be read to reach
            // its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors. The real one remains in s and is closed at the
                // end.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? out.stdout_text : out.stderr_text).append(buf, static_cast<std::size_t>(n));
        }
    }
    writer.join();
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(s.out);
    ::close(s.err);
    return out;
}

}  // namespace ravel::test
