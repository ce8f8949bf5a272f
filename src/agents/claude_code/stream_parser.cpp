#include "agents/claude_code/stream_parser.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/stream_reader.h"
#include "core/text.h"

namespace ravel::agents::claude_code {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kExcerptBytes = 200;

// Whether a line is well-formed UTF-8; runs of ASCII are skipped eight
// bytes at a time, the rest is checked character by character.
bool line_is_utf8(std::string_view line) {
    std::size_t i = 0;
    while (line.size() - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, line.data() + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    return is_valid_utf8(line.substr(i));
}

// Lines of a pipe, without their "\n" (and a "\r" before it). A line that
// is not well-formed UTF-8 is handed out as Undecodable, with its raw bytes
// and the error's text, and the reading goes on after it; only a failing
// read ends the reading.
class PipeLineReader {
public:
    explicit PipeLineReader(int fd) : fd_(fd) {}

    enum class Status { Line, Undecodable, End, Error };

    // The next line in `line` (valid until the next call), or End, or Error
    // with its text in `error`; an Undecodable line comes with both.
    Status next(std::string_view& line, std::string& error) {
        for (;;) {
            if (void const* nl = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_)) {
                std::size_t end = static_cast<std::size_t>(static_cast<char const*>(nl) - buf_.data());
                return take(end, end + 1, true, line, error);
            }
            scan_ = buf_.size();
            if (eof_) {
                if (start_ == buf_.size()) return Status::End;
                return take(buf_.size(), buf_.size(), false, line, error);
            }
            if (start_ > 0) {
                buf_.erase(0, start_);
                scan_ -= start_;
                start_ = 0;
            }
            std::size_t old = buf_.size();
            buf_.resize(old + kReadChunk);
            ssize_t n;
            do {
                n = ::read(fd_, buf_.data() + old, kReadChunk);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                int err = errno;
                buf_.resize(old);
                error = os_error_text(err);
                return Status::Error;
            }
            buf_.resize(old + static_cast<std::size_t>(n));
            if (n == 0) eof_ = true;
        }
    }

private:
    Status take(std::size_t end, std::size_t resume, bool terminated, std::string_view& line, std::string& error) {
        std::string_view raw(buf_.data() + start_, end - start_);
        start_ = resume;
        scan_ = resume;
        if (terminated && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        line = raw;
        if (!line_is_utf8(raw)) {
            error = "stream did not contain valid UTF-8";
            return Status::Undecodable;
        }
        return Status::Line;
    }

    int fd_;
    std::string buf_;
    std::size_t start_ = 0;  // first byte of the next line
    std::size_t scan_ = 0;   // bytes before this hold no line feed
    bool eof_ = false;
};

// Writes all of text, ignoring failures: the capture is best effort.
void write_capture(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The excerpt of an offending line: at most 200 bytes, cut at a character
// boundary, with "…" when cut.
std::string notice_excerpt(std::string_view line) {
    if (line.size() <= kExcerptBytes) return std::string(line);
    return std::string(utf8_prefix(line, kExcerptBytes)) + "\u2026";
}

// The protocol-failure watch of one run: sends one notice when the first
// five non-empty lines are all unreadable, or at the first line that is not
// UTF-8, whenever it comes. Either way a run sends at most one notice.
class ProtocolFailureWatch {
public:
    explicit ProtocolFailureWatch(std::shared_ptr<ProtocolNoticeChannel> notices) : notices_(std::move(notices)) {}

    void readable() {
        failures_ = 0;
        valid_seen_ = true;
    }

    void unreadable(std::string_view line) {
        if (failures_ < UINT32_MAX) ++failures_;
        if (!valid_seen_ && failures_ == 1) first_excerpt_ = notice_excerpt(line);
        maybe_notify_protocol_failure();
    }

    // A line that is not text at all: the user hears of it even after
    // readable lines, since whatever the CLI meant by it is lost.
    void undecodable(std::string_view raw, std::string_view error) {
        if (failures_ < UINT32_MAX) ++failures_;
        send_once(fmt::format("{}; skipped line: {}", error, notice_excerpt(utf8_lossy(raw))));
    }

    void close() {
        if (notices_) notices_->close();
        notices_.reset();
    }

private:
    void maybe_notify_protocol_failure() {
        if (failures_ < kProtocolFailureThreshold || notice_sent_ || valid_seen_ || !notices_) return;
        send_once(fmt::format(
            "{} consecutive un-parseable lines from the CLI before any valid event. First offending line: {}",
            failures_, first_excerpt_));
    }

    void send_once(std::string notice) {
        if (notice_sent_ || !notices_) return;
        // A notifier that has gone away makes the send fail; the notice still
        // counts as sent.
        (void)notices_->send(std::move(notice));
        notice_sent_ = true;
    }

    std::shared_ptr<ProtocolNoticeChannel> notices_;
    std::uint32_t failures_ = 0;
    bool notice_sent_ = false;
    bool valid_seen_ = false;
    std::string first_excerpt_;
};

}  // namespace

void parse_stream(UniqueFd stdout_fd, std::shared_ptr<StreamEventChannel> events,
                  std::optional<UniqueFd> capture_file, std::shared_ptr<ProtocolNoticeChannel> notices) {
    ProtocolFailureWatch watch(std::move(notices));
    StreamLineReader reader;
    {
        PipeLineReader lines(stdout_fd.get());
        std::string_view line;
        std::string error;
        for (;;) {
            auto status = lines.next(line, error);
            if (status == PipeLineReader::Status::Error) {
                spdlog::warn("Stream parser: read error: {}", error);
                break;
            }
            if (status == PipeLineReader::Status::Undecodable) {
                // Skipped, so the lines after it (the next turns) still arrive.
                spdlog::warn("Stream parser: read error: {}", error);
                watch.undecodable(line, error);
                continue;
            }
            if (status == PipeLineReader::Status::End) {
                spdlog::debug("Stream parser: stdout closed");
                break;
            }
            std::string_view trimmed = trim(line);
            if (trimmed.empty()) continue;
            if (capture_file && capture_file->valid()) {
                write_capture(capture_file->get(), trimmed);
                write_capture(capture_file->get(), "\n");
            }
            spdlog::trace("Raw NDJSON: {}", trimmed);

            auto event = reader.read(trimmed);
            if (!event) {
                if (event.error().kind == StreamLineError::Kind::NotJson) {
                    spdlog::warn("Failed to parse NDJSON line: {} \u2014 raw: {}", log_excerpt(event.error().message),
                                 log_excerpt(trimmed));
                } else {
                    spdlog::warn("Failed to parse NDJSON event: {} \u2014 raw: {}", log_excerpt(event.error().message),
                                 log_excerpt(trimmed));
                }
                watch.unreadable(trimmed);
                continue;
            }
            watch.readable();
            if (!events->send(std::move(*event))) {
                spdlog::debug("Stream parser: receiver dropped, stopping");
                break;
            }
        }
    }
    stdout_fd.reset();
    watch.close();
    capture_file.reset();
    events->close();
}

std::string protocol_failure_text(std::string_view notice) {
    return fmt::format(
        "The Claude Code CLI is producing output we cannot parse ({}). This usually means the installed CLI is too "
        "old. Update it from the Ravelthorn Welcome screen (Re-check \u2192 Update), or run `claude update`, then "
        "restart Ravelthorn.",
        notice);
}

}  // namespace ravel::agents::claude_code
