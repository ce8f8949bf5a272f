/*
 * Runs the command of an automated remediation, splits its two output streams into lines for the
 * caller's sink, and turns the way the process ended into a result or an error. The refusals in
 * run come first; then it fills a command whose callbacks feed one LineSplitter per stream. Both
 * splitters share a mutex, so sink calls don't overlap. After a normal exit, finish hands on a
 * last line that had no line feed. A command that ran and failed, or ran out of time, is still an
 * InstallResult.
 */
#include "preflight/installer.h"

#include <mutex>

#include <fmt/format.h>

#include "agents/contained_command.h"
#include "core/text.h"
#include "json/record.h"
#include "process/contained_spawn.h"
#include "process/login_path.h"

namespace ravel::json {

template <>
struct RecordSpec<preflight::InstallResult> {
    static constexpr std::string_view name = "InstallResult";
    static constexpr FieldSpec fields[] = {
        required<&preflight::InstallResult::success>("success"),
        optional<&preflight::InstallResult::exit_code>("exitCode"),
        required<&preflight::InstallResult::message>("message"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::preflight::InstallResult)

namespace ravel::preflight {

namespace {

// The lines of one stream: text up to each line feed (a carriage return
// before it dropped); output that is not UTF-8 fails the read.
class LineSplitter {
public:
    // Keeps references to the mutex and the sink, so both must outlive the splitter.
    LineSplitter(ProgressStream stream, std::mutex& mutex, InstallLineSink const& sink)
        : stream_(stream), mutex_(mutex), sink_(sink) {}

    // Text after the last line feed waits in the buffer: with "ab" held, the chunk "c\r\nde"
    // delivers "abc" and leaves "de". UTF-8 is checked per complete line, so a character split
    // between two chunks is whole again when checked.
    std::optional<std::string> feed(std::string_view chunk) {
        buffer_.append(chunk);
        std::size_t start = 0;
        for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
            std::string_view line = std::string_view(buffer_).substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
            deliver(line);
            start = end + 1;
        }
        buffer_.erase(0, start);
        return std::nullopt;
    }

    /// The last line, when it has no terminator.
    std::optional<std::string> finish() {
        if (buffer_.empty()) return std::nullopt;
        if (!is_valid_utf8(buffer_)) return std::string("stream did not contain valid UTF-8");
        deliver(buffer_);
        buffer_.clear();
        return std::nullopt;
    }

private:
    // The sink runs with the lock held, so a slow sink also holds up the other stream. The line is
    // a view into the buffer and must be copied to outlast the call.
    void deliver(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (sink_) sink_(line, stream_);
    }

    ProgressStream stream_;
    std::mutex& mutex_;
    InstallLineSink const& sink_;
    std::string buffer_;
};

}  // namespace

std::string InstallError::message() const {
    switch (kind_) {
    case Kind::NotAutomated: return "not an automated remediation kind";
    case Kind::Privileged: return "blocked: command requires elevated privileges (`sudo`/`su`)";
    case Kind::Io: return fmt::format("io error: {}", text_);
    }
    // Each enumerator returns above; this serves a value outside the enumeration.
    return text_;
}

bool is_privileged(std::string_view program, std::vector<std::string> const& args) {
    std::string const p = to_lower_ascii(trim(program));
    if (p == "sudo" || p == "doas") return true;
    if (p == "su") {
        for (auto const& arg : args)
            if (arg == "-") return true;
    }
    // The substring test also catches paths and variants, such as "/usr/bin/sudo" or "sudoedit".
    return p.find("sudo") != std::string::npos;
}

namespace installer {

std::expected<InstallResult, InstallError> run(Remediation const& remediation, InstallLineSink const& on_line,
                                               std::filesystem::path const& working_directory,
                                               std::chrono::milliseconds time_limit) {
    auto const* automated = std::get_if<AutomatedRemediation>(&remediation);
    if (!automated) return std::unexpected(InstallError::not_automated());
    if (is_privileged(automated->command, automated->args)) return std::unexpected(InstallError::privileged());

    // The environment with the login-shell PATH, which also finds a bare program name.
    SpawnOptions environment = login_shell_command("");
    agents::ContainedCommand command;
    command.argv.push_back(resolve_program(automated->command));
    command.argv.insert(command.argv.end(), automated->args.begin(), automated->args.end());
    command.env = std::move(environment.env);
    command.working_directory = working_directory;
    command.time_limit = time_limit;
    command.label = "preflight installer";
    std::mutex deliver;
    LineSplitter out(ProgressStream::Stdout, deliver, on_line);
    LineSplitter err(ProgressStream::Stderr, deliver, on_line);
    command.on_stdout = [&](std::string_view chunk) { return out.feed(chunk); };
    command.on_stderr = [&](std::string_view chunk) { return err.feed(chunk); };
    auto outcome = agents::run_contained_command(command);

    using Ending = agents::ContainedOutcome::Ending;
    switch (outcome.ending) {
    case Ending::SpawnFailed:
    case Ending::ContainmentFailed:
    case Ending::RegistrationFailed:
    case Ending::NotCaptured:
    case Ending::ReadFailed:
    case Ending::WaitFailed:
        return std::unexpected(InstallError::io(outcome.error));
    // Running out of time is a result without an exit code, not an error. The division drops the
    // fraction: 900000 ms reads "900 s", 1500 ms reads "1 s".
    case Ending::TimedOut:
        return InstallResult{false, std::nullopt,
                             fmt::format("Install timed out after {} s", time_limit.count() / 1000)};
    case Ending::Exited:
        break;
    }
    // Invalid UTF-8 in an unterminated last line gives an io error here, even when the program
    // exited with success.
    if (auto failed = out.finish()) return std::unexpected(InstallError::io(*failed));
    if (auto failed = err.finish()) return std::unexpected(InstallError::io(*failed));
    InstallResult result;
    result.exit_code = outcome.status.code;
    result.success = outcome.status.success();
    if (result.success)
        result.message = automated->success_message.value_or("Install completed");
    else
        result.message = fmt::format("Install failed (exit {})",
                                     outcome.status.code ? std::to_string(*outcome.status.code) : std::string("?"));
    return result;
}

}  // namespace installer

}  // namespace ravel::preflight
