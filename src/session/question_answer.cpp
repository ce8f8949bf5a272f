/*
 * Delivers a user's answer to an agent's question by one of two routes. submit_question_answer
 * first refuses sessions owned by orchestration, then deliver_question_answer tries the session's
 * live handle with structured answers and otherwise resolves the pending approval. The returned
 * QuestionDelivery says whether the handle has taken the answer or it must still go out through
 * send_message. The delivery step runs under the live-handles lock, and the send comes after its
 * release.
 */
#include "session/question_answer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/app_error.h"
#include "json/json.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "session/send_message.h"
#include "session/tool_approval.h"

namespace ravel::session {

namespace {

enum class QuestionDelivery { AnsweredByHandle, SendAsPrompt };

// With the live handles locked, the handle takes structured
// answers it holds the request for, else the approval server releases the
// question.
std::expected<QuestionDelivery, std::string> deliver_question_answer(AppState& state, std::string const& session_id,
                                                                      std::string const& request_id,
                                                                      std::optional<Json> const& structured_answers) {
    // Held until the function returns, so the handle found here stays in the map during both the
    // approval response and the resolve below.
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    auto it = handles->find(session_id);
    if (it == handles->end() || !it->second) return std::unexpected(AppError::session_not_found(session_id).message());
    if (!it->second->is_running()) return std::unexpected(AppError::process_not_running(session_id).message());

    if (structured_answers) {
        // The result has two levels: an error ends the submission, while false means the handle
        // does not hold this request and the approval route is tried instead.
        auto taken = it->second->respond_to_approval(request_id, true, wrap_structured_answers(*structured_answers));
        if (!taken) return std::unexpected(fmt::format("respond_to_approval failed: {}", taken.error().message()));
        if (*taken) return QuestionDelivery::AnsweredByHandle;
        spdlog::warn(
            "[submit_question_answer] structured-answer request_id={} not on Codex handle \u2014 falling through to "
            "Claude path",
            request_id);
    }

    std::expected<ResolveOutcome, std::string> released;
    {
        LockRankScope rank(LockRank::ApprovalDecision);
        released = state.approval_state->resolve(request_id, true, std::nullopt);
    }
    if (!released)
        return std::unexpected(fmt::format("Failed to release question approval {}: {}", request_id,
                                           approval_server_failure(released.error())));
    // Not an error: with no approval left to release, the answer is still sent as a prompt.
    if (*released == ResolveOutcome::NotPending)
        spdlog::warn("[submit_question_answer] No pending approval for request_id={} (hook may have already timed out)",
                     request_id);
    return QuestionDelivery::SendAsPrompt;
}

}  // namespace

Json wrap_structured_answers(Json const& answers) {
    // Arrays, strings and null pass through unwrapped. The object {"color": "red"} becomes
    // {"color": {"answers": "red"}}.
    if (!answers.is_object()) return answers;
    Json wrapped = Json::object();
    for (auto const& [key, value] : answers.items()) {
        Json entry = Json::object();
        entry["answers"] = value;
        wrapped[key] = std::move(entry);
    }
    return wrapped;
}

std::expected<void, std::string> submit_question_answer(AppState& state, TeamRegistry& teams,
                                                        std::string const& session_id, std::string const& request_id,
                                                        std::string const& answer,
                                                        std::optional<Json> const& structured_answers,
                                                        PromptTicket ticket) {
    // Checked before the handle or the approval is touched, so a refused answer leaves the
    // question as it was.
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "sent a renderer question answer");
        !allowed)
        return allowed;
    // Logs the answer's length, not its text.
    spdlog::info("[submit_question_answer] session_id={}, request_id={}, answer_len={}, has_structured={}", session_id,
                 request_id, answer.size(), structured_answers.has_value());
    auto delivered = deliver_question_answer(state, session_id, request_id, structured_answers);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    // The ticket is not moved on this path; it ends with the parameter, which gives up its place
    // among the prompts.
    if (*delivered == QuestionDelivery::AnsweredByHandle) return {};
    // The live handles are released: the prompt takes its own locks, message
    // lock first.
    return send_message(state, teams, session_id, answer, std::nullopt, /*skip_context_enrichment=*/true,
                        std::move(ticket));
}

}  // namespace ravel::session
