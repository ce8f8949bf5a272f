// The prompt turns of an ACP session: at most one "session/prompt" is in
// flight; prompts that arrive meanwhile wait in the session's queue and are
// dispatched one by one at turn boundaries. A turn task waits for the
// agent's answer (without a time-out, unless the user cancelled the turn and
// the agent stays silent), closes the turn through the event mapper exactly
// once, moves the queue on and emits the closing events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/acp/client.h"
#include "agents/acp/permission_route.h"
#include "agents/acp/session_loops.h"
#include "agents/acp/session_state.h"
#include "agents/agent_interfaces.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

class AcpEventMapper;

/// How long a cancelled turn waits for the agent's answer before it is
/// closed as cancelled without it.
inline constexpr std::chrono::seconds kAcpCancelAnswerWait{5};

/// Everything needed to dispatch a prompt of one session; moved into each
/// turn task and reused for the next queued prompt.
struct PromptDispatch {
    AppHandle app;
    std::string session_id;
    AcpClient client;
    std::shared_ptr<AcpEventMapper> mapper;
    std::shared_ptr<AcpSessionState> state;
    std::shared_ptr<PermissionSlot> permissions;
    /// The session's notification queue: a turn closes only after the
    /// updates the agent sent before its answer have been mapped.
    std::shared_ptr<AcpNotificationQueue> notifications;
    std::chrono::milliseconds cancel_answer_wait{kAcpCancelAnswerWait};
};

/// What admission decided for a prompt.
enum class PromptAdmission { DispatchNow, Queued };

/// Under the caller's lock of the session state: claims the turn when none
/// is in flight; otherwise queues the prompt, or refuses one with a deadline.
AgentResult<PromptAdmission> admit_acp_prompt(AcpSessionData& state, std::string const& prompt,
                                              std::optional<std::int64_t> deadline_ms);

/// The "session/prompt" params of a prompt.
Json build_prompt_params(std::string const& acp_session_id, std::string const& prompt);

/// Sends a claimed prompt: status "connected", the mapper's turn opened,
/// "session/prompt" queued and its turn task started. When the request
/// cannot be queued the turn is closed here and the queue dropped.
AgentResult<void> dispatch_claimed_prompt(PromptDispatch dispatch, std::string const& prompt,
                                          std::optional<std::int64_t> deadline_ms);

/// The turn task: waits for the answer to the turn's request and closes the
/// turn (runs on the calling thread).
void run_acp_turn_task(PromptDispatch dispatch, AcpPendingRequest request);

/// Answers every pending permission request as cancelled (when the session
/// has a permission handler yet).
void cancel_pending_permissions(PermissionSlot& permissions);

}  // namespace ravel::agents::acp
