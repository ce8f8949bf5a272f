// The text a prompt dispatch sends: the prompt with its automatic context
// composed in front, and the project-context delivery it carries, booked only
// once the agent accepted it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "session/project_context_wiring.h"

namespace ravel {
class AppState;
struct AppSettings;
namespace recall {
class PromptEnricher;
}
}  // namespace ravel

namespace ravel::session {

/// True when the text, after leading white space, is a slash followed by a
/// non-empty name of ASCII letters, digits, '-', ':' and '_' that ends at
/// white space or at the end (an agent CLI's own command, sent verbatim).
bool is_cli_slash_command(std::string_view text);

/// What one dispatch sends, and what of project context it carries.
struct PreparedSessionPrompt {
    std::string text;
    std::optional<PendingProjectContextDelivery> pending;
};

/// The prompt with the Recall, documentation and project-context material
/// that fits its budgets in front of it (the project-context bootstrap line
/// before the session's first packet). A slash command, a session without a
/// live record or a composition without material leaves the prompt as it is.
/// Without an enricher, Recall contributes nothing.
PreparedSessionPrompt prepare_session_prompt(AppState& state, std::string const& session_id,
                                             std::string const& prompt, AppSettings const& settings,
                                             recall::PromptEnricher* enricher = nullptr);

/// Books the pending delivery after a successful send (dropped unbooked after
/// a failed one) and gives the send's result back unchanged.
std::expected<void, std::string> finish_prompt_dispatch(AppState& state, std::string const& session_id,
                                                        std::optional<PendingProjectContextDelivery> pending,
                                                        std::expected<void, std::string> sent);

}  // namespace ravel::session
