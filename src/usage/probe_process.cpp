/*
 * Starts a CLI as a child process, lets a caller's function talk to it line by line under one time
 * limit, and ends its process group afterwards. Both exchange functions start a ProbeChild, drain
 * its stderr on a StderrTail thread and hand a ProbeIo to the callback. ProbeIo borrows the pipe
 * descriptors, so the ProbeChild has to outlive its use. When the callback is done, the child is
 * finished before the stderr tail is joined, and the tail can be added to an error text. The
 * stderr thread shares its lines and its done flag with the caller under a mutex.
 */
#include "usage/probe_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "process/child_environment.h"
#include "process/contained_spawn.h"

namespace ravel::usage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// StderrTail keeps this many of the newest stderr lines, which bounds both its memory and the
// length of an error text.
constexpr std::size_t kTailLines = 5;
constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int poll_millis(Clock::time_point deadline) {
    // Rounding up matters because callers take 0 as expired: 0.4 ms left gives 1, not 0. Waits are
    // capped at a minute, which also keeps the value within int; callers loop and ask again.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Cuts the first complete line off buffer ("\n" and a "\r" before it dropped).
std::optional<std::string> take_line(std::string& buffer) {
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    auto now = Clock::now();
    // A deadline that cannot be represented never expires.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// Whole seconds, cut off rather than rounded: 1500 ms reads as "1".
std::string limit_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The started child and its process group; finish() ends both on every way out.
class ProbeChild {
public:
    ProbeChild(std::optional<TempDirectory> folder, Child child) : folder_(std::move(folder)), child_(std::move(child)) {
        // If attaching fails, tree_ stays empty and finish() falls back to signalling the process
        // group.
        if (auto tree = attach_owned_process_tree(child_)) tree_ = std::move(*tree);
    }
    ~ProbeChild() { finish(); }
    Child& child() { return child_; }

    /// Waits up to timeout for the child to end by itself, without reaping it.
    bool ended_within(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Checked before the deadline, so a child that has already ended is noticed even with
            // a zero timeout. A failed check counts as ended, which stops the loop.
            if (auto ended = child_.has_exited(); !ended || *ended) return ended.value_or(true);
            int ms = poll_millis(deadline);
            if (ms == 0) return false;
            // With an exit descriptor the poll wakes as soon as the child ends; without one the
            // state is checked again at least every 20 ms or so.
            if (child_.exit_fd() >= 0) {
                pollfd p{child_.exit_fd(), POLLIN, 0};
                ::poll(&p, 1, ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
            }
        }
    }

    /// Closes the input, kills the whole group (helpers the CLI started
    /// included) and reaps the child; its exit status.
    std::optional<ExitStatus> finish() {
        // Makes the call idempotent: the exchanges call it explicitly and the destructor calls it
        // again, which then only returns the stored status.
        if (finished_) return child_.status();
        finished_ = true;
        child_.stdin_pipe().reset();
        // The kill comes before the wait, which could otherwise block on a child that keeps
        // running. It also comes before the reaping, after which the system may give the process
        // id to another process.
        if (!tree_ || !tree_->terminate()) child_.signal_group(SIGKILL);
        auto status = child_.wait();
        return status ? std::optional<ExitStatus>(*status) : std::nullopt;
    }

private:
    std::optional<TempDirectory> folder_;  ///< the child's working folder, removed once it is reaped
    Child child_;
    std::optional<OwnedProcessTree> tree_;
    bool finished_ = false;
};

std::expected<std::unique_ptr<ProbeChild>, std::string> start_probe(ProbeCommand const& command) {
    SpawnOptions options;
    options.argv.push_back(command.program);
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    options.env = probe_environment(command);
    // A CLI reads its working folder's project settings (and runs the hooks
    // they name): it runs in an empty private folder no other user can write.
    std::optional<TempDirectory> folder;
    if (command.cwd.empty()) {
        auto made = make_probe_folder();
        // The texts are chosen at run time, so fmt::runtime is needed in place of a format string
        // checked at compile time.
        if (!made) return std::unexpected(fmt::format(fmt::runtime(command.texts->spawn_failed), made.error()));
        folder.emplace(std::move(*made));
        options.cwd = folder->path();
    } else {
        options.cwd = command.cwd;
    }
    options.in = command.piped_input ? Stdio::Pipe : Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // finish() signals the whole group, so the child needs one of its own: helpers it starts are
    // reached, and this process is not.
    options.new_process_group = true;
    auto child = spawn(options);
    if (!child) return std::unexpected(fmt::format(fmt::runtime(command.texts->spawn_failed), child.error().text()));
    // The folder moves in with the child and so lives as long as the child may use it.
    return std::make_unique<ProbeChild>(std::move(folder), std::move(*child));
}

}  // namespace

std::expected<TempDirectory, std::string> make_probe_folder() {
    auto folder = TempDirectory::create("ravelthorn-usage-probe-", 0700);
    if (!folder) return std::unexpected(folder.error().text());
    return std::move(*folder);
}

// Input is stream-json as well because the exchange writes its requests to the child's stdin. The
// strict flag with an empty server map keeps configured MCP servers from being started for a
// probe.
std::vector<std::string> get_usage_args() {
    return {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--model", "haiku",
            "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})"};
}

// The prompt is an argument and no input format is given, matching run_wake_probe_exchange, which
// hands its ProbeIo no input descriptor.
std::vector<std::string> wake_args() {
    return {"-p",      "Reply with exactly: ok", "--output-format",     "stream-json", "--verbose",
            "--model", "haiku",                  "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})"};
}

std::vector<std::string> codex_app_server_args() { return {"app-server"}; }

// The launch text's placeholder takes the error and the time-limit text's takes whole seconds; the
// middle text is used as it stands. fmt throws at run time on a placeholder that has no argument.
ProbeTexts const kClaudeProbeTexts{"Failed to launch the Claude CLI for a usage sync: {}",
                                   "Usage probe spawned without stdout",
                                   "The Claude CLI usage probe did not finish within {}s"};
ProbeTexts const kCodexProbeTexts{"Failed to launch the Codex CLI for a usage sync: {}",
                                  "Codex usage probe spawned without stdout",
                                  "The Codex usage probe did not finish within {}s"};
ProbeTexts const kGrokProbeTexts{"Failed to launch Grok Build for a usage sync: {}",
                                 "Grok usage probe spawned without stdout",
                                 "The Grok Build usage probe did not finish within {}s"};

ProbeLine ProbeIo::read_line() {
    for (;;) {
        // Buffered lines are served before the deadline is looked at, so output already received
        // is not lost to a timeout. UTF-8 is checked on whole lines because a read may end in the
        // middle of a character.
        if (auto line = take_line(buffer_)) {
            if (!is_valid_utf8(*line)) return {ProbeLine::Kind::Failed, kNotUtf8};
            return {ProbeLine::Kind::Line, std::move(*line)};
        }
        // An unterminated last line is still delivered once, and the call after it reports Closed.
        // Exchanging the buffer for an empty one is what makes that happen.
        if (eof_) {
            if (buffer_.empty()) return {ProbeLine::Kind::Closed, {}};
            std::string last = std::exchange(buffer_, {});
            if (!last.empty() && last.back() == '\r') last.pop_back();
            if (!is_valid_utf8(last)) return {ProbeLine::Kind::Failed, kNotUtf8};
            return {ProbeLine::Kind::Line, std::move(last)};
        }
        // The deadline covers the whole exchange, not one line, so a child that keeps printing
        // cannot extend it.
        int ms = poll_millis(deadline_);
        if (ms == 0) {
            // The exchange functions read this flag to replace the error with their own time-limit
            // text.
            timed_out_ = true;
            return {ProbeLine::Kind::Failed, "the time limit passed"};
        }
        pollfd p{out_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno != EINTR) return {ProbeLine::Kind::Failed, os_error_text(errno)};
        // Covers an interrupted poll and a wait that ran out; the next pass works out the time
        // left and decides whether the limit is reached.
        if (ready <= 0) continue;
        char chunk[kReadChunk];
        ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n == 0) {
            // Only noted here, so the next pass can first hand out what is left in the buffer.
            eof_ = true;
        } else if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) return {ProbeLine::Kind::Failed, os_error_text(errno)};
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

// Returns false without an input descriptor, as in the wake exchange, or once a write fails; part
// of the text may have been sent by then. Short writes continue with the rest.
bool ProbeIo::write(std::string_view text) {
    if (in_fd_ < 0) return false;
    while (!text.empty()) {
        ssize_t n = ::write(in_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the reader thread and its StderrTail share. The mutex guards lines and done; wake is an
// eventfd that lets abort() interrupt a poll that has no timeout.
struct StderrTail::State {
    UniqueFd pipe;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
    std::mutex mutex;
    std::condition_variable done_cv;
    std::deque<std::string> lines;
    bool done = false;
    std::thread reader;

    void hold(std::string line) {
        std::lock_guard lock(mutex);
        // The oldest line makes room: with five held, a sixth pushes out the first.
        if (lines.size() == kTailLines) lines.pop_front();
        lines.push_back(std::move(line));
    }

    // Reads until end of stream, a read error, a line that is not UTF-8, or
    // the wake-up of abort().
    void run() {
        std::string buffer;
        for (;;) {
            pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The wake-up wins over pending stderr data, so whatever is still in the pipe at that
            // moment is dropped.
            if (ready < 0 || (fds[1].revents & POLLIN)) break;
            char chunk[kReadChunk];
            ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                // At end of stream an unterminated last line still counts, as in
                // ProbeIo::read_line; after a read error it is discarded.
                if (n == 0 && !buffer.empty()) {
                    if (buffer.back() == '\r') buffer.pop_back();
                    if (is_valid_utf8(buffer)) hold(std::move(buffer));
                }
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            bool bad = false;
            while (auto line = take_line(buffer)) {
                if (!is_valid_utf8(*line)) {
                    bad = true;
                    break;
                }
                hold(std::move(*line));
            }
            if (bad) break;
        }
        // Setting done under the lock keeps join() from missing the notification between its check
        // and its wait.
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_all();
    }
};

StderrTail::StderrTail(UniqueFd pipe) : state_(std::make_shared<State>()) {
    state_->pipe = std::move(pipe);
    // Without a pipe no thread is started, and done is set at once so that join() returns without
    // waiting.
    if (state_->pipe.get() < 0) {
        state_->done = true;
        return;
    }
    // The lambda holds its own shared_ptr, so the state lives for as long as the thread uses it.
    state_->reader = std::thread([s = state_] {
        // An exception leaving a thread function would terminate the program. Setting done here
        // also releases a join() that is waiting for it.
        try {
            s->run();
        } catch (...) {
            std::lock_guard lock(s->mutex);
            s->done = true;
            s->done_cv.notify_all();
        }
    });
}

StderrTail::~StderrTail() {
    // Must come before the thread is joined: a process that still holds the write end of stderr
    // would otherwise keep the reader in its poll.
    abort();
    if (state_->reader.joinable()) state_->reader.join();
}

void StderrTail::abort() {
    // The reader never drains the eventfd, so one write leaves it readable for good, and an
    // abort() before the reader's next poll still takes effect.
    std::uint64_t one = 1;
    if (state_->wake.get() >= 0) (void)!::write(state_->wake.get(), &one, sizeof one);
}

std::string StderrTail::join(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    // Gives the reader the chance to reach end of stream, then wakes it and waits without a limit
    // until it is done. Lines collected up to that point are returned even after an abort.
    if (!state_->done_cv.wait_for(lock, wait, [&] { return state_->done; })) {
        lock.unlock();
        abort();
        lock.lock();
        state_->done_cv.wait(lock, [&] { return state_->done; });
    }
    std::vector<std::string> lines(state_->lines.begin(), state_->lines.end());
    // Qualified because the member function of the same name hides the free one.
    return ravel::join(lines, "\n");
}

std::string with_stderr_tail(std::string message, StderrTail& tail) {
    std::string text = tail.join();
    if (text.empty()) return message;
    return fmt::format("{}: {}", message, text);
}

// Later steps win: inherited variables without the unset ones, then command.path, then set_env. A
// PATH in set_env therefore replaces command.path, and a variable that is both unset and set ends
// up set.
std::vector<std::string> probe_environment(ProbeCommand const& command) {
    std::vector<std::pair<std::string, std::string>> env;
    for (std::string const& entry : inherited_environment()) {
        std::string_view kv = entry;
        // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". Entries
        // without one are skipped.
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        bool removed = false;
        for (auto const& u : command.unset_env) removed = removed || u == name;
        if (!removed) env.emplace_back(std::move(name), std::string(kv.substr(eq + 1)));
    }
    auto set = [&](std::string const& name, std::string const& value) {
        for (auto& [k, v] : env)
            if (k == name) {
                v = value;
                return;
            }
        env.emplace_back(name, value);
    };
    if (command.path) set("PATH", *command.path);
    for (auto const& [k, v] : command.set_env) set(k, v);
    std::vector<std::string> out;
    for (auto const& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::expected<void, std::string> run_probe_exchange(
    ProbeCommand const& command, std::function<std::expected<void, std::string>(ProbeIo&)> const& run) {
    auto started = start_probe(command);
    if (!started) return std::unexpected(started.error());
    ProbeChild& probe = **started;
    // Returning here still ends the child, through the ProbeChild destructor.
    if (probe.child().stdout_pipe().get() < 0) return std::unexpected(command.texts->no_stdout);
    StderrTail tail(std::move(probe.child().stderr_pipe()));
    std::expected<void, std::string> outcome;
    bool timed_out = false;
    {
        // The time limit starts after the child has been spawned. The inner scope ends the ProbeIo
        // before finish() closes the input pipe it borrows.
        ProbeIo io(probe.child().stdout_pipe().get(), probe.child().stdin_pipe().get(), deadline_after(command.limit));
        outcome = run(io);
        timed_out = io.timed_out();
    }
    // Ending the group first closes its ends of stderr, so the tail can reach end of stream and
    // the join below seldom has to wait.
    probe.finish();
    // A timeout overrides whatever the callback returned, and its text goes out without the stderr
    // tail.
    if (timed_out) {
        tail.abort();
        return std::unexpected(fmt::format(fmt::runtime(command.texts->timed_out), limit_seconds(command.limit)));
    }
    if (!outcome) return std::unexpected(with_stderr_tail(std::move(outcome.error()), tail));
    tail.abort();
    return {};
}

std::expected<void, std::string> run_wake_probe_exchange(
    ProbeCommand const& command, std::function<std::expected<bool, std::string>(ProbeIo&)> const& run,
    std::chrono::milliseconds exit_grace) {
    auto started = start_probe(command);
    if (!started) return std::unexpected(started.error());
    ProbeChild& probe = **started;
    if (probe.child().stdout_pipe().get() < 0) return std::unexpected(command.texts->no_stdout);
    StderrTail tail(std::move(probe.child().stderr_pipe()));
    // The input descriptor is -1, so any write by the callback returns false.
    ProbeIo io(probe.child().stdout_pipe().get(), -1, deadline_after(command.limit));
    auto found = run(io);
    if (!found || io.timed_out()) {
        probe.finish();
        tail.abort();
        if (io.timed_out())
            return std::unexpected(fmt::format(fmt::runtime(command.texts->timed_out), limit_seconds(command.limit)));
        return std::unexpected(std::move(found.error()));
    }
    // The child gets a grace period before finish() kills it, because the status of a killed child
    // says nothing about how the CLI itself ended.
    bool const ended_by_itself = probe.ended_within(exit_grace);
    auto status = probe.finish();
    // A bad exit is an error only if the child ended by itself and the callback found nothing.
    // Once it returned true, a failing exit is ignored, and so is a child that had to be killed
    // after the grace period.
    if (ended_by_itself && status && !status->success() && !*found) {
        std::string text = tail.join();
        return std::unexpected(
            fmt::format("Claude CLI exited with {}{}", status->describe(), text.empty() ? "" : ": " + text));
    }
    tail.abort();
    return {};
}

}  // namespace ravel::usage
