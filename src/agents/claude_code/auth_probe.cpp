/*
 * Asks the CLI for its sign-in state and reduces the reply to a boolean or an error text.
 * probe_auth_status has the command run under a time limit, with callbacks that record the child's
 * pid and release it after the exit, then passes the exit result and standard output to the
 * classifier. Standard error is captured but plays no part in the answer. Ledger failures are
 * logged here and not returned as errors.
 */
#include "agents/claude_code/auth_probe.h"

#include <spdlog/spdlog.h>

#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

constexpr std::string_view kAuthInvalidJson = "`claude auth status --json` returned invalid JSON";
constexpr std::string_view kAuthLoginButFailed =
    "`claude auth status --json` reported a login but exited unsuccessfully";

// The `loggedIn` flag of the CLI's answer: one object whose one `loggedIn`
// member is a boolean; other members are ignored, and nothing but white space
// may follow the value.
std::optional<bool> read_logged_in(std::string_view text) {
    // Repeated members must survive parsing, or the loop below could not notice a second
    // `loggedIn`.
    auto value = parse_json(text, DuplicateKeys::KeepAll);
    if (!value || !value->is_object()) return std::nullopt;
    std::optional<bool> flag;
    int seen = 0;
    for (auto const& [key, member] : value->items()) {
        if (key != "loggedIn") continue;
        // Two `loggedIn` members make the reply unreadable even if they agree, as does a value
        // like "true" in quotes. An object without the member leaves the flag empty, with the same
        // result.
        if (++seen > 1 || !member.is_boolean()) return std::nullopt;
        flag = member.get<bool>();
    }
    return flag;
}

}  // namespace

// The exit matters only for a reported login. {"loggedIn":false} with a failing exit is a plain
// false, while {"loggedIn":true} with the same exit is an error. Unreadable output is reported
// first, whatever the exit was.
AuthProbeAnswer classify_response(bool success, std::string_view stdout_text) {
    auto logged_in = read_logged_in(stdout_text);
    if (!logged_in) return std::unexpected(std::string(kAuthInvalidJson));
    if (*logged_in && !success) return std::unexpected(std::string(kAuthLoginButFailed));
    return *logged_in;
}

RegistrationPtr register_probe(std::optional<std::uint32_t> pid, ProbeLedger& ledger) {
    if (!pid) return nullptr;
    auto registration = ledger.register_process(*pid, pid_tracker::OwnedProcessKind::ClaudeAuthProbe);
    if (!registration) {
        spdlog::warn("[claude auth probe] could not register PID {} for crash recovery: {}", *pid,
                     registration.error());
        return nullptr;
    }
    return *registration;
}

void complete_probe_exit(pid_tracker::ProcessRegistration const* registration, ProbeLedger& ledger) {
    // Null is what register_probe returns when nothing was recorded, so there is nothing to
    // release.
    if (!registration) return;
    if (auto released = ledger.complete_exit(*registration); !released)
        spdlog::warn("[claude auth probe] reaped PID {} but could not release registration: {}",
                     registration->pid(), released.error());
}

std::expected<AuthProbeCapture, std::string> probe_command_with_timeout(std::filesystem::path const& path,
                                                                       std::vector<std::string> const& args,
                                                                       std::chrono::milliseconds limit,
                                                                       ProbeEnvironment const& env) {
    ProbeRequest request;
    request.program = path;
    request.args = args;
    request.limit = limit;
    request.read_errors_fail = true;
    request.timeout_label = "claude auth probe timeout";
    request.failure_label = "claude auth probe I/O failure";
    // Both callbacks refer to the caller's environment, so its ledger must be set and must live
    // until the probe has ended.
    request.register_child = [&](std::optional<std::uint32_t> pid) { return register_probe(pid, *env.ledger); };
    request.release_after_exit = [&](pid_tracker::ProcessRegistration const& registration) {
        complete_probe_exit(&registration, *env.ledger);
    };
    ProbeCapture capture = run_cli_probe(request, env);
    // An unsuccessful exit still counts as Exited and yields a capture; judging it is left to
    // classify_response. Only a timeout or a failed run becomes an error here.
    switch (capture.ending) {
    case ProbeCapture::Ending::Exited:
        return AuthProbeCapture{capture.status.success(), std::move(capture.stdout_text),
                                std::move(capture.stderr_text)};
    case ProbeCapture::Ending::TimedOut:
        // The limit is printed in its short form, so 5000 ms reads "within 5s".
        return std::unexpected(
            fmt::format("`claude auth status --json` did not exit within {}", duration_debug_text(limit)));
    case ProbeCapture::Ending::SpawnFailed:
    case ProbeCapture::Ending::Failed:
        break;
    }
    return std::unexpected(std::move(capture.error));
}

AuthProbeAnswer probe_auth_status(std::filesystem::path const& path, ProbeEnvironment const& env) {
    auto captured = probe_command_with_timeout(path, {"auth", "status", "--json"}, kCliProbeLimit, env);
    // Without a capture there is no output to classify, so the failure text goes to the caller
    // unchanged.
    if (!captured) return std::unexpected(std::move(captured.error()));
    return classify_response(captured->success, captured->stdout_text);
}

}  // namespace ravel::agents::claude_code
