#include "agents/codex/auth_probe.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ravel::agents::codex::auth_probe {

std::optional<std::string> AuthProbeOutcome::actionable_message() const {
    switch (kind) {
        case Kind::SignedIn: return std::nullopt;
        case Kind::NotSignedIn:
            return fmt::format("OpenAI Codex is not signed in. Run `codex login` in a terminal, then retry. Auth docs: {}",
                               kCodexAuthDocs);
        case Kind::Failed:
            return fmt::format("Could not check Codex auth status: {}. Auth docs: {}", failure, kCodexAuthDocs);
    }
    return std::nullopt;
}

AuthProbeOutcome probe_login_status(std::string const& executable, claude_code::ProbeEnvironment const& env) {
    using claude_code::ProbeCapture;
    claude_code::ProbeRequest request;
    request.program = executable;
    request.args = {"login", "status"};
    request.limit = claude_code::kCliProbeLimit;
    request.read_errors_fail = false;
    request.timeout_label = "codex auth probe timeout";
    request.failure_label = "codex auth probe failure";
    request.register_child = [&](std::optional<std::uint32_t> pid) -> RegistrationPtr {
        if (!pid) return nullptr;
        auto registration = env.ledger->register_process(*pid, pid_tracker::OwnedProcessKind::CodexAuthProbe);
        if (!registration) {
            spdlog::warn("[codex auth probe] could not register PID {} for crash recovery: {}", *pid,
                         registration.error());
            return nullptr;
        }
        return *registration;
    };
    request.release_after_exit = [&](pid_tracker::ProcessRegistration const& registration) {
        if (auto released = env.ledger->complete_exit(registration); !released)
            spdlog::warn("[codex auth probe] reaped PID {} but could not release process registration: {}",
                         registration.pid(), released.error());
    };
    ProbeCapture capture = claude_code::run_cli_probe(request, env);
    switch (capture.ending) {
        case ProbeCapture::Ending::Exited:
            return {capture.status.success() ? AuthProbeOutcome::Kind::SignedIn : AuthProbeOutcome::Kind::NotSignedIn,
                    {}};
        case ProbeCapture::Ending::TimedOut:
            return {AuthProbeOutcome::Kind::Failed,
                    fmt::format("`codex login status` did not exit within {}", duration_debug_text(request.limit))};
        case ProbeCapture::Ending::SpawnFailed:
        case ProbeCapture::Ending::Failed: break;
    }
    return {AuthProbeOutcome::Kind::Failed, std::move(capture.error)};
}

}  // namespace ravel::agents::codex::auth_probe
