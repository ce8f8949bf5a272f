/*
 * Builds the shell command that installs or updates an agent's command-line tool.
 * build_remediation puts the channel into the line as it comes, so a channel has to pass
 * sanitize_channel first; claude_is_native supplies its native flag.
 */
#include "preflight/cli_setup.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::preflight {

namespace ep = providers::endpoint;
using agents::AgentId;

std::string_view agent_display_name(AgentId agent) {
    switch (agent) {
    case AgentId::ClaudeCode: return "Claude Code";
    case AgentId::Codex: return "OpenAI Codex";
    case AgentId::OpenCode: return "OpenCode";
    case AgentId::Grok: return "Grok Build";
    }
    return "";
}

// Trims the channel and keeps it only if each character is allowed: " latest " gives "latest",
// while "a b" gives none. A bad value is dropped whole, not repaired, because it ends up unquoted
// in a shell line.
std::optional<std::string> sanitize_channel(std::optional<std::string> const& channel) {
    if (!channel) return std::nullopt;
    std::string_view const text = trim(*channel);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return std::nullopt;
    }
    return std::string(text);
}

bool claude_is_native(std::optional<std::filesystem::path> const& home) {
    if (!home) return false;
    std::error_code ec;
    // With the error code overload a failed lookup counts as not native and does not throw.
    return std::filesystem::exists(*home / ".local" / "bin" / "claude", ec);
}

AutomatedRemediation build_remediation(AgentId agent, std::optional<std::string> const& channel, bool native,
                                       providers::ServiceEndpoints const& endpoints) {
    std::string line;
    switch (agent) {
    case AgentId::ClaudeCode:
        // The tool's own update runs only for a native install without a channel; a chosen channel
        // goes through the installer.
        if (!channel && native) {
            line = "claude update";
        } else {
            line = fmt::format("curl -fsSL {}/install.sh | bash", endpoints.base(ep::kClaudeInstall));
            // With -s the shell reads the script from the pipe and passes the rest on as its
            // arguments, so "latest" becomes the script's first argument.
            if (channel) line += " -s " + *channel;
        }
        break;
    case AgentId::Codex:
        line = fmt::format("curl -fsSL {}/codex/install.sh | sh", endpoints.base(ep::kCodexInstall));
        break;
    case AgentId::OpenCode:
        line = fmt::format("curl -fsSL {}/install | bash", endpoints.base(ep::kOpenCodeInstall));
        break;
    case AgentId::Grok:
        line = fmt::format("curl -fsSL {}/cli/install.sh | bash", endpoints.base(ep::kGrokInstall));
        break;
    }
    AutomatedRemediation out;
    out.command = "sh";
    out.args = {"-c", std::move(line)};
    out.success_message = fmt::format("{} installed successfully. Re-checking…", agent_display_name(agent));
    return out;
}

}  // namespace ravel::preflight
