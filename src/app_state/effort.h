// The user's default reasoning effort per agent kind, and the normalisation
// of effort labels.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/agent_types.h"

namespace ravel {

struct AppSettings;

/// The four effort settings of the user settings that choose a default
/// reasoning effort.
struct EffortSettings {
    std::optional<std::string> default_thinking_effort;        ///< `defaultThinkingEffort`
    std::optional<std::string> default_codex_reasoning_effort;  ///< `defaultCodexReasoningEffort`
    std::optional<std::string> opencode_reasoning_effort;       ///< the `opencode` section's
    std::optional<std::string> grok_reasoning_effort;           ///< the `grok` section's
};

/// The effort settings of a settings record.
EffortSettings effort_settings_of(AppSettings const& settings);

/// Lower-cases a label; none when it is absent, empty, or holds anything but
/// the letters a-z afterwards (no trimming).
std::optional<std::string> sanitize_effort_label(std::optional<std::string> const& label);

/// The configured default effort of an agent kind, normalised: Codex,
/// OpenCode and Grok Build read their own setting, Claude Code
/// `defaultThinkingEffort`. Settings that could not be read give none.
std::optional<std::string> thinking_effort_override(agents::AgentId agent,
                                                    std::expected<EffortSettings, std::string> const& settings);

}  // namespace ravel
