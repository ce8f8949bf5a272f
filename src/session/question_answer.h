// The user's answer to a question an agent asked: structured answers go back
// to the session's handle; otherwise the question's pending approval is
// released and the answer text follows as an ordinary prompt.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "json/json_fwd.h"
#include "session/send_message.h"

namespace ravel {
class AppState;
class TeamRegistry;
}  // namespace ravel

namespace ravel::session {

/// The value delivered for structured answers: an object keeps its keys in
/// order, each value wrapped as {"answers": value}; any other value as it is.
Json wrap_structured_answers(Json const& answers);

/// Answers the question request_id of the session. With structured answers
/// the session's handle delivers them when it holds the request (then no
/// prompt is sent). Otherwise the question's approval is released with an
/// approval without reason and the answer is sent with send_message, without
/// context enrichment. Errors: the ownership refusal, "Session not found: {}",
/// "Process not running for session: {}", "respond_to_approval failed: {}",
/// "Failed to release question approval {}: {}", or send_message's failure.
/// An answer sent as a prompt keeps the place of `ticket` among the
/// session's prompts; a structured answer or a refusal gives it up.
std::expected<void, std::string> submit_question_answer(AppState& state, TeamRegistry& teams,
                                                        std::string const& session_id, std::string const& request_id,
                                                        std::string const& answer,
                                                        std::optional<Json> const& structured_answers,
                                                        PromptTicket ticket = {});

}  // namespace ravel::session
