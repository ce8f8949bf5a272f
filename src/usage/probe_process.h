// The probe processes of a usage sync: an agent's own CLI started as a
// short-lived child in its own process group, one exchange with it over its
// standard streams under a time limit, the last lines of its standard error,
// and the end of the whole group on every way out.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/temp_directory.h"
#include "process/subprocess.h"

namespace ravel::usage {

/// "--input-format stream-json ... --mcp-config {"mcpServers":{}}".
std::vector<std::string> get_usage_args();
/// "-p", "Reply with exactly: ok", ...
std::vector<std::string> wake_args();
/// "app-server".
std::vector<std::string> codex_app_server_args();

/// One line read from a probe's output.
struct ProbeLine {
    enum class Kind { Line, Closed, Failed };
    Kind kind = Kind::Closed;
    std::string text;  ///< the line, or the read error's text
};

/// The child's standard streams as an exchange sees them: lines read under
/// the probe's deadline (a passed deadline reads as a failure and marks the
/// run as timed out), lines written whole (a failed write is not reported).
class ProbeIo {
public:
    ProbeIo(int out_fd, int in_fd, std::chrono::steady_clock::time_point deadline)
        : out_fd_(out_fd), in_fd_(in_fd), deadline_(deadline) {}

    /// The next line (without "\n" and a "\r" before it), read through an
    /// 8 KiB buffer; text that is not UTF-8 fails the read.
    ProbeLine read_line();
    /// Writes text to the child's input; false when it could not (or there
    /// is no input).
    bool write(std::string_view text);
    bool timed_out() const { return timed_out_; }

private:
    int out_fd_;
    int in_fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buffer_;
    bool eof_ = false;
    bool timed_out_ = false;
};

/// The last five lines of a child's standard error, read on a thread of its
/// own through an 8 KiB buffer until end of stream or the first read error.
class StderrTail {
public:
    /// Takes the pipe (invalid: the tail is empty at once).
    explicit StderrTail(UniqueFd pipe);
    ~StderrTail();
    StderrTail(StderrTail const&) = delete;
    StderrTail& operator=(StderrTail const&) = delete;

    /// The held lines joined by "\n", once the stream has ended (waits at
    /// most `wait`, then gives what it has).
    std::string join(std::chrono::milliseconds wait = std::chrono::seconds(2));
    /// Stops reading at once.
    void abort();

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// "{message}: {tail}", or the message alone when the tail is empty.
std::string with_stderr_tail(std::string message, StderrTail& tail);

/// The fixed texts of one probe.
struct ProbeTexts {
    std::string spawn_failed;  ///< "...: {}" with the system's error text
    std::string no_stdout;
    std::string timed_out;     ///< "... within {}s" with the limit
};

extern ProbeTexts const kClaudeProbeTexts;
extern ProbeTexts const kCodexProbeTexts;
extern ProbeTexts const kGrokProbeTexts;

/// How one probe is started and bounded.
struct ProbeCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> unset_env;                        ///< removed from our environment
    std::optional<std::string> path;                           ///< PATH, when not inherited
    std::vector<std::pair<std::string, std::string>> set_env;  ///< set after PATH
    /// The working folder: an empty private one made for the probe
    /// (make_probe_folder) by whoever needs its path first; when empty, the
    /// probe makes its own and removes it once the child is reaped.
    std::filesystem::path cwd;
    bool piped_input = true;
    std::chrono::milliseconds limit{30'000};
    ProbeTexts const* texts = &kClaudeProbeTexts;
};

/// A probe's working folder: an empty one of the user's alone (0700), made
/// in the temporaries folder (core/temp_folder), where no other user can
/// write; or why it could not be made.
std::expected<TempDirectory, std::string> make_probe_folder();

/// The child's environment: ours with the command's edits.
std::vector<std::string> probe_environment(ProbeCommand const& command);

/// What runs with a started child: its answer, or an error text.
template <class T>
using Exchange = std::function<std::expected<T, std::string>(ProbeIo&)>;

/// The untyped core of run_probe.
std::expected<void, std::string> run_probe_exchange(ProbeCommand const& command,
                                                    std::function<std::expected<void, std::string>(ProbeIo&)> const& run);

/// Runs the exchange with the started child under the command's limit, then
/// kills the child's whole group and reaps it. An exchange error gets the
/// standard-error tail; a passed limit gives the time-out text alone.
template <class T>
std::expected<T, std::string> run_probe(ProbeCommand const& command, Exchange<T> const& exchange) {
    std::optional<T> answer;
    auto ran = run_probe_exchange(command, [&](ProbeIo& io) -> std::expected<void, std::string> {
        auto r = exchange(io);
        if (!r) return std::unexpected(std::move(r.error()));
        answer = std::move(*r);
        return {};
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*answer);
}

/// The untyped core of run_wake_probe: run answers whether the reader found
/// anything.
std::expected<void, std::string> run_wake_probe_exchange(
    ProbeCommand const& command, std::function<std::expected<bool, std::string>(ProbeIo&)> const& run,
    std::chrono::milliseconds exit_grace);

/// The wake-turn run: the reader under the command's limit, then up to
/// exit_grace for the child to end by itself; a child that ended with a
/// failure and gave nothing answers "Claude CLI exited with {}{}" (status,
/// tail). A reader error or a passed limit gets no tail.
template <class T>
std::expected<std::vector<T>, std::string> run_wake_probe(ProbeCommand const& command,
                                                          Exchange<std::vector<T>> const& reader,
                                                          std::chrono::milliseconds exit_grace) {
    std::vector<T> answer;
    auto ran = run_wake_probe_exchange(
        command,
        [&](ProbeIo& io) -> std::expected<bool, std::string> {
            auto r = reader(io);
            if (!r) return std::unexpected(std::move(r.error()));
            answer = std::move(*r);
            return !answer.empty();
        },
        exit_grace);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return answer;
}

}  // namespace ravel::usage
