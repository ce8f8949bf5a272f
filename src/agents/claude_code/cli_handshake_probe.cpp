/*
 * Decides whether the CLI speaks stream-json by running `--help` and searching its output for the
 * required tokens. A status whose verdict is Unknown goes through probe_if_unknown, which runs the
 * probe and has help_probe_reason turn the outcome into text for the user;
 * promote_unknown_via_probe stores that text as an Outdated verdict. run_cli_probe does the
 * process work, while the code here supplies the labels and ledger callbacks and interprets the
 * capture. A passed probe leaves the verdict Unknown.
 */
#include "agents/claude_code/cli_handshake_probe.h"

#include <spdlog/spdlog.h>

#include "core/text.h"

namespace ravel::agents::claude_code {

namespace {

// A failed registration does not stop the probe: null lets the run go on unrecorded, and
// run_cli_probe then skips the release step too.
RegistrationPtr register_help_probe(std::optional<std::uint32_t> pid, ProbeLedger& ledger) {
    if (!pid) {
        spdlog::warn("[claude handshake] spawned help probe without an OS process id");
        return nullptr;
    }
    auto registration = ledger.register_process(*pid, pid_tracker::OwnedProcessKind::ClaudeHandshakeProbe);
    if (!registration) {
        spdlog::warn("[claude handshake] could not register help probe PID {} for crash recovery: {}", *pid,
                     registration.error());
        return nullptr;
    }
    return *registration;
}

// The first three lines of text joined by blanks (lines end at a line feed,
// a carriage return before it dropped; a final line feed opens no new line).
std::string first_help_lines(std::string_view text) {
    std::string out;
    int taken = 0;
    // An empty line counts as one of the three, so "a\r\nb\n\nc" gives "a b " and c is dropped.
    while (!text.empty() && taken < 3) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (taken > 0) out += ' ';
        out.append(line);
        ++taken;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

HelpProbeOutcome probe_help_with_timeout_observed(std::filesystem::path const& path, std::chrono::milliseconds limit,
                                                  HelpProbeObserver const& observer, ProbeEnvironment const& env) {
    ProbeRequest request;
    request.program = path;
    request.args = {"--help"};
    request.limit = limit;
    // A read error keeps what was read; only the wait itself can fail the run.
    request.read_errors_fail = false;
    request.timeout_label = "claude handshake timeout";
    request.failure_label = "claude handshake wait error";
    request.register_child = observer;
    // Called only for a child that has exited and been reaped; a failed release is logged and does
    // not change the outcome.
    request.release_after_exit = [&](pid_tracker::ProcessRegistration const& registration) {
        if (auto released = env.ledger->complete_exit(registration); !released)
            spdlog::warn("[claude handshake] reaped PID {} but could not release process registration: {}",
                         registration.pid(), released.error());
    };
    ProbeCapture capture = run_cli_probe(request, env);

    HelpProbeOutcome outcome;
    switch (capture.ending) {
    case ProbeCapture::Ending::SpawnFailed:
        outcome.kind = HelpProbeOutcome::Kind::Failed;
        outcome.text = "spawn failed: " + capture.error;
        return outcome;
    case ProbeCapture::Ending::Failed:
        outcome.kind = HelpProbeOutcome::Kind::Failed;
        outcome.text = "wait failed: " + capture.error;
        return outcome;
    case ProbeCapture::Ending::TimedOut:
        outcome.kind = HelpProbeOutcome::Kind::TimedOut;
        return outcome;
    case ProbeCapture::Ending::Exited:
        break;
    }
    // After an unsuccessful exit only standard error is kept, as the explanation; tokens already
    // printed on standard output do not count.
    if (!capture.status.success()) {
        outcome.kind = HelpProbeOutcome::Kind::Failed;
        outcome.text = utf8_lossy(capture.stderr_text);
        return outcome;
    }
    // Both streams are searched, so help printed on standard error is accepted as well. The line
    // feed between them keeps the end of one and the start of the other from forming a token
    // together.
    std::string help = utf8_lossy(capture.stdout_text) + "\n" + utf8_lossy(capture.stderr_text);
    for (std::string_view token : kRequiredHelpTokens)
        if (help.find(token) == std::string::npos) outcome.missing.emplace_back(token);
    outcome.kind = outcome.missing.empty() ? HelpProbeOutcome::Kind::Supported : HelpProbeOutcome::Kind::Missing;
    return outcome;
}

HelpProbeOutcome probe_help_with_timeout(std::filesystem::path const& path, std::chrono::milliseconds limit,
                                         ProbeEnvironment const& env) {
    return probe_help_with_timeout_observed(
        path, limit, [&](std::optional<std::uint32_t> pid) { return register_help_probe(pid, *env.ledger); }, env);
}

std::optional<std::string> help_probe_reason(HelpProbeOutcome const& outcome) {
    switch (outcome.kind) {
    case HelpProbeOutcome::Kind::Supported: return std::nullopt;
    case HelpProbeOutcome::Kind::Missing: {
        // With "--input-format" and "--output-format" absent, the text reads "(missing:
        // --input-format, --output-format)".
        std::string joined;
        for (auto const& token : outcome.missing) {
            if (!joined.empty()) joined += ", ";
            joined += token;
        }
        return "The installed CLI does not advertise the stream-json protocol that Ravelthorn requires (missing: " +
               joined + "). This typically means the CLI is too old.";
    }
    case HelpProbeOutcome::Kind::TimedOut:
        // The 5 seconds are fixed text that matches kCliProbeLimit (5000 ms), which
        // probe_if_unknown passes; if that limit changes, this sentence must change with it.
        return std::string("The installed CLI did not respond to `--help` within 5 seconds. This typically means it "
                           "is too old or broken.");
    case HelpProbeOutcome::Kind::Failed: break;
    }
    return "The installed CLI failed to print --help. This typically means it is too old or broken. Details: " +
           first_help_lines(outcome.text);
}

std::optional<std::string> probe_if_unknown(ClaudeStatus const& status, ProbeEnvironment const& env) {
    // Nothing is returned both when no probe was due and when the probe passed, so a caller cannot
    // tell the two apart.
    if (status.support.kind != CliSupport::Kind::Unknown || !status.binary_path) return std::nullopt;
    return help_probe_reason(probe_help_with_timeout(*status.binary_path, kCliProbeLimit, env));
}

void promote_unknown_via_probe(ClaudeStatus& status, ProbeEnvironment const& env) {
    if (auto reason = probe_if_unknown(status, env)) status.support = CliSupport::outdated(std::move(*reason));
}

}  // namespace ravel::agents::claude_code
