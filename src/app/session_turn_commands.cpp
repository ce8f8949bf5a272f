/*
 * Registers the commands that act on a running session and forwards each to the session code,
 * returning its result unchanged. Arguments are decoded in the order given to args and reach the
 * lambda by position. The two commands that deliver text to an agent, send_message and
 * submit_question_answer, also take a prompt ticket while their arguments are decoded and hand it
 * over with the call. That ticket, not the moment the handler happens to run, fixes a prompt's
 * place in its session.
 */
#include "app/session_turn_commands.h"

#include "app_state/app_state.h"
#include "recall/prompt_enricher.h"
#include "session/codex_controls.h"
#include "session/permission_mode.h"
#include "session/question_answer.h"
#include "session/send_message.h"
#include "session/tool_approval.h"
#include "session/turn_control.h"
#include "shell/command.h"
#include "team/team_registry.h"
#include "worktree/integration_capability_json.h"

namespace ravel {

// Lets a command result of this type be written as its text. An explicit specialization must be
// declared before a use that would instantiate the template, so it stands ahead of the
// registrations.
template <>
struct json::Writer<session::ApprovalDelivery> {
    static Json write(session::ApprovalDelivery v) { return std::string(session::approval_delivery_text(v)); }
};

namespace {

// A prompt's place among its session's prompts, taken on the dispatcher lane
// as the call arrives (after the arguments before it decoded), so the
// session's prompts keep the order in which they were sent.
struct PromptTicketArg {
    using Value = session::PromptTicket;
    // Asks for decoding on the dispatcher lane. Without it, two prompts sent one after the other
    // could take their tickets in the opposite order.
    static constexpr bool on_lane = true;
    std::string_view key;  // the session id's member

    // Works from the call itself instead of from the values already decoded: it reads the session
    // id again by its key, finds the application state, and only then takes a ticket. A failure in
    // either lookup returns its error with no ticket taken.
    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
        auto session_id = JsonArg<std::string>{key}.decode(ctx);
        if (!session_id) return std::unexpected(std::move(session_id.error()));
        auto state = StateArg<AppState>{"state"}.decode(ctx);
        if (!state) return std::unexpected(std::move(state.error()));
        // The state lookup yields an expected that holds a pointer-like value, hence the double
        // dereference.
        return session::take_prompt_ticket(**state, *session_id);
    }
};

// The key must name the same member as the command's own session id argument; otherwise the ticket
// would order a different session's prompts.
constexpr PromptTicketArg prompt_ticket(std::string_view session_key) { return {session_key}; }

}  // namespace

void register_session_turn_commands(CommandRegistry& r) {
    using worktree::MergeIntegrationMutationCapability;
    auto const async = CommandMode::Async;

    // The ticket comes last in the list so that a place is taken only after the prompt and the
    // optional capability have been decoded.
    add_command(r, "send_message", async,
                args(state<AppState>("state"), state<TeamRegistry>("teams"), app("appHandle"),
                     arg<std::string>("sessionId"), arg<std::string>("prompt"),
                     arg<std::optional<MergeIntegrationMutationCapability>>("integrationCapability"),
                     arg<std::optional<bool>>("skipContextEnrichment"), prompt_ticket("sessionId")),
                [](AppState& state, TeamRegistry& teams, Shell& shell, std::string const& session_id,
                   std::string const& prompt, std::optional<MergeIntegrationMutationCapability> const& capability,
                   std::optional<bool> skip, session::PromptTicket& ticket) {
                    // Looked up at each call and held in a local so that the raw pointer passed
                    // below stays valid while the message is sent. Set-up registers an enricher
                    // only when there is a database, so the pointer can be null.
                    auto enricher = shell.state<recall::PromptEnricher>();
                    // An absent skipContextEnrichment counts as false. The ticket is moved, so its
                    // place passes to send_message and the lambda must not use it again.
                    return session::send_message(state, teams, session_id, prompt, capability, skip.value_or(false),
                                                 std::move(ticket), enricher.get());
                });
    // Addressed by request id alone; no session id is passed, and the optional reason is handed on
    // as given.
    add_command(r, "resolve_tool_approval", async,
                args(state<AppState>("state"), arg<std::string>("requestId"), arg<bool>("approved"),
                     arg<std::optional<std::string>>("reason")),
                [](AppState& state, std::string const& request_id, bool approved,
                   std::optional<std::string> const& reason) {
                    return session::resolve_tool_approval_inner(state, request_id, approved, reason);
                });
    add_command(r, "set_session_response_only", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("enabled")),
                [](AppState& state, std::string const& session_id, bool enabled) {
                    return session::set_session_response_only_inner(state, session_id, enabled);
                });
    // Answers take a ticket from the same source as prompts, so an answer and a message sent to
    // one session keep their sending order. The structured answers are passed on as raw JSON, and
    // their shape is not checked at this level.
    add_command(r, "submit_question_answer", async,
                args(state<AppState>("state"), state<TeamRegistry>("teams"), arg<std::string>("sessionId"),
                     arg<std::string>("requestId"), arg<std::string>("answer"),
                     arg<std::optional<Json>>("structuredAnswers"), prompt_ticket("sessionId")),
                [](AppState& state, TeamRegistry& teams, std::string const& session_id, std::string const& request_id,
                   std::string const& answer, std::optional<Json> const& structured, session::PromptTicket& ticket) {
                    return session::submit_question_answer(state, teams, session_id, request_id, answer, structured,
                                                           std::move(ticket));
                });
    // requireControlAck stays optional all the way, so the callee can tell an absent value from an
    // explicit false. The context is requested for its pool.
    add_command(r, "set_session_mode", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<agents::SessionMode>("mode"), arg<std::optional<bool>>("requireControlAck")),
                [](CommandContext const& app, AppState& state, std::string const& session_id, agents::SessionMode mode,
                   std::optional<bool> require_ack) {
                    return session::set_session_mode(state, app.pool, session_id, mode, require_ack);
                });
    // Takes the same session and mode as set_session_mode but neither the pool nor an
    // acknowledgement flag.
    add_command(r, "sync_session_mode", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<agents::SessionMode>("mode")),
                [](AppState& state, std::string const& session_id, agents::SessionMode mode) {
                    return session::sync_session_mode(state, session_id, mode);
                });
    // Takes no prompt ticket, so an interruption claims no place among the session's prompts.
    add_command(r, "interrupt_session", async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    return session::interrupt_session(state, session_id);
                });
    // The effort is plain text here, unlike the mode, which is decoded into its own type; judging
    // the value is left to the callee.
    add_command(r, "set_session_effort", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("effort")),
                [](AppState& state, std::string const& session_id, std::string const& effort) {
                    return session::set_session_effort(state, session_id, effort);
                });
    // Has the same parameter types as set_session_effort, so only the argument key and the callee
    // tell the two apart.
    add_command(r, "set_session_model", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("model")),
                [](AppState& state, std::string const& session_id, std::string const& model) {
                    return session::set_session_model(state, session_id, model);
                });

    // The policy is decoded as one value from a single member, so its settings arrive together in
    // one call.
    add_command(r, "set_codex_policy", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<agents::CodexSessionPolicy>("policy")),
                [](AppState& state, std::string const& session_id, agents::CodexSessionPolicy const& policy) {
                    return session::set_codex_policy(state, session_id, policy);
                });
    add_command(r, "set_codex_plan_mode", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("enabled")),
                [](AppState& state, std::string const& session_id, bool enabled) {
                    return session::set_codex_plan_mode(state, session_id, enabled);
                });
    add_command(r, "set_codex_multi_agent", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("enabled")),
                [](AppState& state, std::string const& session_id, bool enabled) {
                    return session::set_codex_multi_agent(state, session_id, enabled);
                });
    // An absent serviceTier arrives as an empty optional, which is distinct from an empty string,
    // and is passed on that way.
    add_command(r, "set_codex_service_tier", async,
                args(state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::optional<std::string>>("serviceTier")),
                [](AppState& state, std::string const& session_id, std::optional<std::string> const& tier) {
                    return session::set_codex_service_tier(state, session_id, tier);
                });
    add_command(r, "reset_codex_thread", async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    return session::reset_codex_thread(state, session_id);
                });
    // Records the failure for a session, while is_codex_compaction_failed below asks about it;
    // both go by the session id, so the front end need not keep the flag itself.
    add_command(r, "mark_codex_compaction_failed", async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    return session::mark_codex_compaction_failed(state, session_id);
                });
    add_command(r, "is_codex_compaction_failed", async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) {
                    return session::is_codex_compaction_failed(state, session_id);
                });
}

}  // namespace ravel
