/*
 * Reduces one run of `codex login status` to three outcomes and turns an outcome into the text for
 * the user. A run counts as an answer when the child exited by itself within the limit; a run that
 * timed out, did not start or could not be waited for becomes Failed, which says nothing about the
 * sign-in state.
 */
#include "agents/codex/auth_probe.h"

#include <fmt/format.h>

#include "agents/codex/probe_run.h"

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
    CodexProbeSpec spec;
    spec.program = executable;
    spec.args = {"login", "status"};
    spec.log_prefix = "[codex auth probe]";
    CodexProbeResult result = run_codex_probe(spec, env);
    switch (result.ending) {
        // Exit code 0 gives SignedIn and a failing exit gives NotSignedIn, not Failed.
        case CodexProbeResult::Ending::Exited:
            return {result.status.success() ? AuthProbeOutcome::Kind::SignedIn : AuthProbeOutcome::Kind::NotSignedIn,
                    {}};
        case CodexProbeResult::Ending::TimedOut:
            return {AuthProbeOutcome::Kind::Failed,
                    fmt::format("`codex login status` did not exit within {}", duration_debug_text(spec.limit))};
        case CodexProbeResult::Ending::SpawnFailed:
        case CodexProbeResult::Ending::WaitFailed: break;
    }
    // Reached by the endings that break out of the switch; the run's own error becomes the text.
    return {AuthProbeOutcome::Kind::Failed, std::move(result.error)};
}

}  // namespace ravel::agents::codex::auth_probe
