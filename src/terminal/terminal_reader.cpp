/*
 * Carries one pseudo-terminal's output to the front end until the terminal ends, fails or is asked
 * to stop, then reaps the shell and settles its process group in the ledger. The loop only notes
 * why it ended; the settlement after it decides whether a dev server's end is announced. The
 * ownership state is shared with whoever closes the terminal, so the reader settles the group only
 * while that state is Active. A dev server's output also passes through a line scanner that
 * reports each port once.
 */
#include "terminal/terminal_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "json/json.h"
#include "platform/shell.h"
#include "terminal/dev_server_url.h"
#include "terminal/terminal_pool.h"

namespace ravel {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Applies only to a tail with no line end yet: 4096 pending bytes are kept, 4097 are dropped
// whole. A longer line that arrives with its end is still scanned.
constexpr std::size_t kMaxPendingLine = 4096;

using pid_tracker::ReleaseOutcome;

// Announces every new port a dev server's output names, line by line.
class UrlScanner {
public:
    // A line may be split across reads, so the unfinished tail stays in pending_ for the next
    // call: "localhost:30" followed by "00\n" is scanned as one line.
    template <class Emit>
    void feed(std::string_view text, Emit&& emit) {
        pending_ += text;
        for (;;) {
            std::size_t end = pending_.find_first_of("\r\n");
            if (end == std::string::npos) {
                if (pending_.size() > kMaxPendingLine) pending_.clear();
                return;
            }
            std::string line = pending_.substr(0, end);
            // Only one end character goes, so "\r\n" leaves an empty line behind, which the empty
            // check below skips.
            pending_.erase(0, end + 1);
            std::string_view trimmed = line;
            while (!trimmed.empty() && (trimmed.front() == '\r' || trimmed.front() == '\n')) trimmed.remove_prefix(1);
            while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
            if (trimmed.empty()) continue;
            // The port alone decides what is new: a second URL on a port already in the set is not
            // emitted, however its path differs.
            if (auto found = scan_for_dev_server_url(trimmed); found && announced_.insert(found->port).second)
                emit(*found);
        }
    }

private:
    std::string pending_;
    std::set<std::uint16_t> announced_;
};

}  // namespace

Json dev_server_closed_event(std::string const& terminal_id, std::string const& session_id, std::string_view reason) {
    Json payload = Json::object();
    payload["terminalId"] = terminal_id;
    payload["sessionId"] = session_id;
    payload["reason"] = reason;
    return payload;
}

void run_terminal_reader(TerminalReaderContext ctx) {
    std::string const event = fmt::format("terminal-output-{}", ctx.terminal_id);
    std::string_view reason;
    UrlScanner scanner;
    char buffer[kReadChunk];
    for (;;) {
        // Checked before each poll, so a stop wins over output that is still waiting to be read.
        if (ctx.stop && ctx.stop->sent()) {
            spdlog::debug("Terminal reader shutdown for {}", ctx.terminal_id);
            reason = "shutdown_requested";
            break;
        }
        // poll ignores a negative descriptor and leaves its revents at 0, so without a stop object
        // only the terminal is watched.
        pollfd fds[2] = {{ctx.reader.get(), POLLIN, 0}, {ctx.stop ? ctx.stop->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            spdlog::error("Terminal read error for {}: {}", ctx.terminal_id, os_error_text(errno));
            reason = "pty_error";
            break;
        }
        if (fds[1].revents & POLLIN) continue;  // the stop is seen at the top of the loop
        // Read whatever fds[0].revents says, so a hang-up or error shows up as a read result.
        // After an interrupted poll there may be nothing to read; the descriptor is non-blocking,
        // so that gives EAGAIN and another poll.
        ssize_t n = ::read(ctx.reader.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == EIO) {
                // Linux's answer once the slave side is gone: the end of output.
                spdlog::info("Terminal PTY closed for {}", ctx.terminal_id);
                reason = "pty_eof";
            } else {
                spdlog::error("Terminal read error for {}: {}", ctx.terminal_id, os_error_text(errno));
                reason = "pty_error";
            }
            break;
        }
        if (n == 0) {
            spdlog::info("Terminal PTY closed for {}", ctx.terminal_id);
            reason = "pty_eof";
            break;
        }
        std::string text = utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (ctx.app)
            if (auto sent = ctx.app->try_emit(event, Json(text)); !sent)
                spdlog::warn("Failed to emit terminal output: {}", sent.error());
        if (ctx.is_dev_server && ctx.app) {
            scanner.feed(text, [&](DevServerUrl const& found) {
                Json payload = Json::object();
                payload["terminalId"] = ctx.terminal_id;
                payload["sessionId"] = ctx.session_id;
                payload["port"] = found.port;
                payload["url"] = found.url;
                if (auto sent = ctx.app->try_emit("dev-server-detected", payload); !sent)
                    spdlog::warn("Failed to emit dev-server-detected: {}", sent.error());
            });
        }
    }

    // A normal end of this task proves the reap.
    (void)ctx.child.wait();

    // Settling comes after the wait because an unreaped shell still counts as a member of its
    // process group.
    auto& ownership = *ctx.ownership_state;
    if (ctx.registration && ownership.load() == static_cast<std::uint8_t>(TerminalOwnership::Active)) {
        auto released = ctx.ledger->complete_exit(*ctx.registration);
        if (!released) {
            spdlog::warn("[pty] Failed to release naturally exited terminal group {}: {}", ctx.registration->pid(),
                         released.error());
        } else if (*released == ReleaseOutcome::StillRunning) {
            spdlog::debug("[pty] Terminal leader {} exited with descendants still running; ownership retained",
                          ctx.registration->pid());
        } else {
            // A close may claim the group between the check above and this point. The exchange
            // then fails and leaves ClaimedByClose in place, where a plain store would overwrite
            // the claim.
            auto active = static_cast<std::uint8_t>(TerminalOwnership::Active);
            ownership.compare_exchange_strong(active, static_cast<std::uint8_t>(TerminalOwnership::Released));
        }
    }
    // Reached with a failed release, surviving descendants or a close's claim; no closed event is
    // sent from here then. A terminal without a registration goes on to the event.
    if (ctx.registration && ownership.load() != static_cast<std::uint8_t>(TerminalOwnership::Released)) {
        spdlog::debug("[pty] Reader finished for {} while terminal group ownership remains active", ctx.terminal_id);
        return;
    }
    if (ctx.is_dev_server && ctx.app) {
        // A requested shutdown overrides what the loop saw, since ending the shell can surface as
        // "pty_eof" first.
        std::string_view ended = ctx.shutdown_requested->load() ? std::string_view("shutdown_requested") : reason;
        if (auto sent = ctx.app->try_emit("dev-server-closed", dev_server_closed_event(ctx.terminal_id, ctx.session_id, ended));
            !sent)
            spdlog::warn("Failed to emit dev-server-closed: {}", sent.error());
    }
}

}  // namespace ravel
