// Prompt dispatch: one user prompt delivered to a running agent session,
// after the refusals and under the locks every prompt takes, with automatic
// context composed in front of it and the Team turn admitted.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/handoff_mutex.h"
#include "worktree/integration_capability.h"

namespace ravel {
class AppState;
class TeamRegistry;
namespace recall {
class PromptEnricher;
}
}  // namespace ravel

namespace ravel::session {

/// The session's message lock (created on first use and kept for the life of
/// the process). The holder of its guard dispatches the session's prompt;
/// prompts to one session therefore go out one after the other, in the order
/// their tickets were taken.
std::shared_ptr<HandoffMutex> session_message_lock(AppState& state, std::string const& session_id);

/// A prompt's place in its session's message lock. The IPC commands take it
/// on the dispatcher lane, as the call arrives, so prompts keep the order in
/// which they were sent; dropping it unused (a refused or failed prompt)
/// gives the place to the next prompt.
using PromptTicket = HandoffMutex::Ticket;

/// Takes the next place in the session's message lock without waiting.
PromptTicket take_prompt_ticket(AppState& state, std::string const& session_id);

/// Nothing when the session has a live agent handle whose process runs; else
/// "Session not found: {}" or "Process not running for session: {}".
std::expected<void, std::string> require_running_process(AppState& state, std::string const& session_id);

/// Delivers one prompt to the session's agent. Refused for an
/// orchestration-owned session, a session in another lifecycle transition, a
/// repository a supervised integration owns (unless the capability proves
/// the step is that integration's repair send), a handover source, and a
/// session without a running process. Unless skipped (or the prompt is a CLI
/// slash command) automatic context is composed in front of the prompt. A
/// Team member's turn is admitted first and given back when the send fails.
/// The message lock is waited for through `ticket` (taken for the session);
/// without one a place is taken when the dispatch reaches the lock. The
/// recall enricher (when there is one) adds the Recall contribution.
std::expected<void, std::string> send_message(
    AppState& state, TeamRegistry& teams, std::string const& session_id, std::string const& prompt,
    std::optional<worktree::MergeIntegrationMutationCapability> const& integration_capability,
    bool skip_context_enrichment, PromptTicket ticket = {}, recall::PromptEnricher* enricher = nullptr);

}  // namespace ravel::session
