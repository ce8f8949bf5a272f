#include "preflight/verification/shell_check.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "agents/contained_command.h"
#include "core/text.h"
#include "preflight/pattern.h"
#include "process/contained_spawn.h"

namespace ravel::preflight::shell {

namespace {

constexpr std::string_view kStdoutMatches = "stdout matches ";

// The pattern of a "stdout matches" rule, without one pair of enclosing quotes.
std::optional<std::string> output_pattern(std::optional<std::string> const& success_when) {
    if (!success_when) return std::nullopt;
    std::string_view rule = trim(*success_when);
    if (rule.size() < kStdoutMatches.size() || !rule.starts_with(kStdoutMatches)) return std::nullopt;
    std::string_view pattern = trim(rule.substr(kStdoutMatches.size()));
    if (pattern.size() >= 2 && ((pattern.front() == '"' && pattern.back() == '"') ||
                                (pattern.front() == '\'' && pattern.back() == '\'')))
        pattern = pattern.substr(1, pattern.size() - 2);
    return std::string(pattern);
}

std::string trimmed_text(std::string const& bytes) { return std::string(trim(utf8_lossy(bytes))); }

}  // namespace

CheckOutcome evaluate_output(std::string_view command, std::optional<std::string> const& success_when,
                             ShellOutput const& output) {
    std::string const out = trimmed_text(output.stdout_bytes);
    if (!output.status.success()) {
        std::string const code = output.status.code ? std::to_string(*output.status.code) : std::string("?");
        return CheckOutcome::fail(
            fmt::format("`{}` exited {} (stderr: {})", command, code, trimmed_text(output.stderr_bytes)));
    }
    auto pattern = output_pattern(success_when);
    if (!pattern) return CheckOutcome::pass(fmt::format("`{}` → {}", command, out));
    auto compiled = compile_rule_pattern(*pattern);
    if (!compiled) return CheckOutcome::error(fmt::format("invalid success_when regex: {}", compiled.error().text()));
    if (compiled->matches(out)) return CheckOutcome::pass(fmt::format("`{}` → {}", command, out));
    return CheckOutcome::fail(
        fmt::format("`{}` ran but output didn't match expected pattern: got {}", command, debug_quote(out)));
}

CheckOutcome check(std::string const& command, std::optional<std::string> const& success_when,
                   std::uint64_t timeout_ms, std::filesystem::path const& project_dir) {
    SpawnOptions shell = login_shell_command(command);
    agents::ContainedCommand run;
    run.argv = std::move(shell.argv);
    run.env = std::move(shell.env);
    run.working_directory = project_dir;
    // A limit too large to add to the clock (beyond about 30 years) means
    // none; a zero limit ends the run at once.
    constexpr std::uint64_t kLargest = 1'000'000'000'000;
    if (timeout_ms <= kLargest) run.time_limit = std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 1));
    run.label = "preflight shell check";
    std::mutex mutex;
    ShellOutput output;
    run.on_stdout = [&](std::string_view chunk) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        output.stdout_bytes.append(chunk);
        return std::nullopt;
    };
    run.on_stderr = [&](std::string_view chunk) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        output.stderr_bytes.append(chunk);
        return std::nullopt;
    };
    auto outcome = agents::run_contained_command(run);
    using Ending = agents::ContainedOutcome::Ending;
    switch (outcome.ending) {
    case Ending::TimedOut:
        return CheckOutcome::error(fmt::format("Command timed out after {} ms: {}", timeout_ms, command));
    case Ending::Exited:
        if (outcome.unclosed_stream)
            return CheckOutcome::error(fmt::format(
                "Failed to run `{}`: its {} stayed open after the command's process group was ended", command,
                *outcome.unclosed_stream));
        break;
    case Ending::SpawnFailed:
    case Ending::ContainmentFailed:
    case Ending::RegistrationFailed:
    case Ending::NotCaptured:
    case Ending::ReadFailed:
    case Ending::WaitFailed:
        return CheckOutcome::error(fmt::format("Failed to run `{}`: {}", command, outcome.error));
    }
    output.status = outcome.status;
    return evaluate_output(command, success_when, output);
}

}  // namespace ravel::preflight::shell
