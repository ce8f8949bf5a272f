// The install or update of an agent's own command-line tool: the vendor's
// install script piped into a shell (or `claude update` for a native Claude
// Code install without a chosen channel), run as an automated remediation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "providers/service_endpoints.h"
#include "preflight/remediation.h"

namespace ravel::preflight {

/// "Claude Code", "OpenAI Codex", "OpenCode" or "Grok Build".
std::string_view agent_display_name(agents::AgentId agent);

/// The channel trimmed when it is made only of ASCII letters, digits, "-"
/// and "."; none otherwise.
std::optional<std::string> sanitize_channel(std::optional<std::string> const& channel);

/// Whether ~/.local/bin/claude exists (a link counts when its target does).
bool claude_is_native(std::optional<std::filesystem::path> const& home);

/// The automated remediation of one run: "sh -c" with the command line.
AutomatedRemediation build_remediation(agents::AgentId agent, std::optional<std::string> const& channel, bool native,
                                       providers::ServiceEndpoints const& endpoints);

}  // namespace ravel::preflight
