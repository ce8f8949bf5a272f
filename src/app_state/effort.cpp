/*
 * Copies the reasoning-effort defaults out of the application settings and turns the one that
 * applies to an agent kind into a plain lower-case label. The snapshot owns its strings, so the
 * lookup works without the settings record it came from. An unset or unacceptable label and
 * unreadable settings all end as no value.
 */
#include "app_state/effort.h"

#include "settings/app_settings.h"

namespace ravel {

EffortSettings effort_settings_of(AppSettings const& settings) {
    return EffortSettings{settings.default_thinking_effort, settings.default_codex_reasoning_effort,
                          settings.opencode.reasoning_effort, settings.grok.reasoning_effort};
}

std::optional<std::string> sanitize_effort_label(std::optional<std::string> const& label) {
    if (!label) return std::nullopt;
    std::string out;
    out.reserve(label->size());
    std::string_view const text = *label;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            // KELVIN SIGN lower-cases to the letter k; every other character
            // outside A-Z and a-z stays outside a-z when lower-cased.
            out.push_back('k');
            // The sign is three bytes long; together with the loop's own increment this steps past
            // all of them.
            i += 2;
        } else {
            // One foreign character rejects the whole label: "High" gives "high", but "high " or
            // "x-high" gives none rather than a shortened word.
            return std::nullopt;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> thinking_effort_override(agents::AgentId agent,
                                                    std::expected<EffortSettings, std::string> const& settings) {
    if (!settings) return std::nullopt;
    switch (agent) {
    case agents::AgentId::Codex: return sanitize_effort_label(settings->default_codex_reasoning_effort);
    case agents::AgentId::OpenCode: return sanitize_effort_label(settings->opencode_reasoning_effort);
    case agents::AgentId::Grok: return sanitize_effort_label(settings->grok_reasoning_effort);
    case agents::AgentId::ClaudeCode: break;
    }
    // Claude Code breaks out of the switch to reach this line.
    return sanitize_effort_label(settings->default_thinking_effort);
}

}  // namespace ravel
