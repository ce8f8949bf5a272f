/*
 * Runs a configured program and turns its output into scan events. The arguments receive the time
 * of the previous scan, both output pipes of the child are drained by threads, and the calling
 * thread polls for the child's exit until the time-out. Only after a successful exit is the
 * collected stdout matched against the patterns; a failure yields no events, and a bad exit status
 * is reported with the tail of stderr.
 */
#include "monitoring/command_source.h"

#include <unistd.h>

#include <csignal>
#include <expected>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/lines_and_reads.h"
#include "core/text.h"
#include "monitoring/file_source.h"
#include "runtime/thread_start.h"

namespace ravel::monitoring {

namespace {

constexpr auto kCommandPoll = std::chrono::milliseconds(50);
constexpr std::size_t kStderrTailLines = 10;
constexpr std::size_t kStderrTailChars = 500;

// Reads the pipe to its end on a thread of its own. The thread owns the
// descriptor, so a reader left behind after a time-out stays valid until the
// last holder of the pipe's other end goes. The reason when no thread can be
// made (the descriptor is then closed).
std::expected<std::future<std::string>, std::string> drain_thread(UniqueFd fd) {
    std::promise<std::string> promise;
    auto future = promise.get_future();
    auto reader = start_thread([fd = std::move(fd), promise = std::move(promise)]() mutable {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        // Decoded only once complete, because a read can end in the middle of a multi-byte
        // character.
        promise.set_value(utf8_lossy(bytes));
    });
    if (!reader) return std::unexpected(reader.error());
    // A future taken from a promise does not wait when it is destroyed, so the caller can return
    // on a time-out while this thread still reads.
    reader->detach();
    return future;
}

// Works in one pass from left to right, so inserted text is not searched again. "--since={since}"
// with 1970-01-01T00:00:00Z gives "--since=1970-01-01T00:00:00Z"; the 7 below is the length of the
// placeholder.
std::string replace_since(std::string arg, std::string const& since) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto at = arg.find("{since}", pos);
        if (at == std::string::npos) break;
        out.append(arg, pos, at - pos);
        out += since;
        pos = at + 7;
    }
    out.append(arg, pos);
    return out;
}

std::string stderr_tail(std::string_view text) {
    std::vector<std::string_view> const lines = text_lines(text);
    // The last ten lines are picked, then the joined text is cut at its end: of 12 lines, the 3rd
    // to the 12th are joined and the first 500 characters kept.
    std::size_t const first = lines.size() > kStderrTailLines ? lines.size() - kStderrTailLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += " | ";
        joined += lines[i];
    }
    joined = std::string(utf8_char_prefix(joined, kStderrTailChars));
    return joined.empty() ? std::string("(no stderr)") : joined;
}

SourceError exec_error(std::string message) { return SourceError{SourceError::Kind::Exec, std::move(message)}; }

}  // namespace

std::expected<std::pair<SourceScanOutcome, std::string>, SourceError> scan_command(
    CommandSourceConfig const& config, std::string since, std::string const& now, BuildCommand const& build_command,
    OnCommandTimeout const& on_timeout, ScanEngine& engine) {
    // Without an earlier scan the cursor is empty, and the command is asked for everything since
    // the epoch.
    if (since.empty()) since = "1970-01-01T00:00:00Z";
    std::vector<std::string> args;
    args.reserve(config.args.size());
    for (auto const& arg : config.args) args.push_back(replace_since(arg, since));
    SpawnOptions options = build_command(config.program, args);
    // Set after build_command, so its options cannot replace them: the readers below need both
    // pipes, and a null stdin keeps the program from waiting for input.
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto child = spawn(options);
    if (!child)
        return std::unexpected(
            exec_error(fmt::format("spawn {} failed: {}", debug_quote(config.program), child.error().text())));
    // Both pipes are read while the child runs; otherwise a full pipe would block the child and it
    // would never exit.
    auto out = drain_thread(std::move(child->stdout_pipe()));
    std::expected<std::future<std::string>, std::string> err = std::unexpected(std::string());
    if (out) err = drain_thread(std::move(child->stderr_pipe()));
    if (!out || !err) {
        // A reader already started ends with the child's pipes.
        child->signal(SIGKILL);
        (void)child->wait();
        return std::unexpected(exec_error(fmt::format("could not read the output of {}: {}", debug_quote(config.program),
                                                      out ? err.error() : out.error())));
    }
    auto const started = std::chrono::steady_clock::now();
    ExitStatus status;
    for (;;) {
        auto state = child->try_wait();
        if (!state) {
            child->signal(SIGKILL);
            return std::unexpected(
                exec_error(fmt::format("wait on {} failed: {}", debug_quote(config.program), state.error().text())));
        }
        if (*state) {
            status = **state;
            break;
        }
        // Checked after try_wait, so a child that ended during the last sleep counts as finished,
        // not as timed out.
        if (std::chrono::steady_clock::now() - started >= config.timeout) {
            if (on_timeout) on_timeout(*child);
            child->signal(SIGKILL);
            (void)child->wait();
            return std::unexpected(exec_error(fmt::format("{} timed out after {}s and was killed",
                                                          debug_quote(config.program), config.timeout.count())));
        }
        std::this_thread::sleep_for(kCommandPoll);
    }
    std::string const stdout_text = out->get();
    std::string const stderr_text = err->get();
    if (!status.success()) {
        std::string const code = status.code ? std::to_string(*status.code) : std::string("signal");
        return std::unexpected(exec_error(
            fmt::format("{} exited with {}: {}", debug_quote(config.program), code, stderr_tail(stderr_text))));
    }
    CompiledPatterns const patterns = compile_patterns(config.patterns);
    SourceScanOutcome outcome;
    outcome.warnings = patterns.warnings;
    outcome.items_scanned = 1;
    outcome.events = ingest_lines(stdout_text, patterns, config.context_lines, engine);
    // The cursor is the time the caller gave before the command ran, so lines logged during the
    // run fall into the next scan.
    return std::pair{std::move(outcome), now};
}

}  // namespace ravel::monitoring
