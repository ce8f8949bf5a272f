// The sign-in probe: `codex login status` run once as a short-lived,
// ledger-registered child under a 5-second deadline; its exit status alone
// says whether the CLI is signed in.
#pragma once

#include <optional>
#include <string>

#include "agents/claude_code/cli_probe.h"

namespace ravel::agents::codex::auth_probe {

/// Signed in, not signed in, or failed with a text.
struct AuthProbeOutcome {
    enum class Kind { SignedIn, NotSignedIn, Failed };
    Kind kind = Kind::Failed;
    std::string failure;  ///< Failed

    /// What the user is told: none when signed in.
    std::optional<std::string> actionable_message() const;
};

/// The address of the Codex CLI's authentication guide.
inline constexpr char kCodexAuthDocs[] = "https://developers.openai.com/codex/auth";

AuthProbeOutcome probe_login_status(std::string const& executable,
                                    claude_code::ProbeEnvironment const& env = claude_code::ProbeEnvironment::system());

}  // namespace ravel::agents::codex::auth_probe
