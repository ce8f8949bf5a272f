/*
 * Turns one hook call into an allow or a deny by passing it through rules in a fixed order, where
 * the first rule that answers ends the matter. Policies tied to the session id sent by the hook
 * come first, then the shortcut for read-only tools and the plan switches, then the rules that
 * need the running application, and last the user. A call that reaches the user blocks its thread
 * on a channel registered in ApprovalServerState under a fresh request id, until an answer, a
 * cancellation or the deadline ends the wait. Reordering the rules changes which of them can
 * overrule another.
 */
#include "approval/server/decision_flow.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "agents/emission/session_events.h"
#include "app_state/agent_mode_switch.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/auto_approval.h"
#include "approval/private_review.h"
#include "approval/server/session_resolution.h"
#include "approval/worktree_guard.h"
#include "core/random.h"
#include "core/text.h"
#include "orchestration/managed_tool_permission.h"
#include "platform/shell.h"
#include "project_context/tools/internal_tools.h"
#include "shell/command_registry.h"

namespace ravel::approval {

namespace {

using agents::SessionMode;

// How often a waiting request looks at its client.
constexpr auto kClientCheckInterval = std::chrono::milliseconds(250);

// The log line of a tool the session's mode lets run without asking.
void flow_log_mode_approval(std::string const& tool, SessionMode mode, std::string const& session) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a mode is added. Normal and Auto return without a line.
    switch (mode) {
    case SessionMode::AutoAccept:
        spdlog::info("[approval-server] Auto-approving tool {} (auto-accept mode, session: {})", tool, session);
        return;
    case SessionMode::DontAsk:
        spdlog::info("[approval-server] Auto-approving tool {} (don't-ask mode, session: {})", tool, session);
        return;
    case SessionMode::BypassPermissions:
        spdlog::info("[approval-server] Auto-approving tool {} (bypass-permissions mode, session: {})", tool, session);
        return;
    case SessionMode::Plan:
        spdlog::info("[approval-server] Auto-approving tool {} in Plan mode (session: {})", tool, session);
        return;
    case SessionMode::Normal:
    case SessionMode::Auto:
        return;
    }
}

// A session with a mode but no listed record: a hidden helper session.
bool flow_is_hidden_session(AppState& state, std::string const& id) {
    // Both guards are held until the return, so the two lookups describe the same moment. Code
    // that takes both locks must keep this order, sessions before modes, or two threads could
    // block each other.
    auto sessions = state.sessions.lock();
    auto modes = state.session_modes.lock();
    return modes->contains(id) && !sessions->contains(id);
}

// Mirrors the agent's own plan switch in the application's session mode. The call is allowed even
// when the mode cannot be updated, because no application handle or no session was found; only a
// hidden session is denied, and it is denied before anything is recorded.
HookResponse flow_plan_switch(ApprovalServerState& state, HookInput const& input, std::string const& tool) {
    // The caller lets just two names through, so whatever is not ExitPlanMode is EnterPlanMode and
    // selects Plan.
    SessionMode const target = tool == "ExitPlanMode" ? SessionMode::Normal : SessionMode::Plan;
    auto app = state.app_handle();
    if (!app) {
        spdlog::info("[approval-server] Observed {} (no app handle for mode update; CLI will surface its own UI prompt)",
                     tool);
        return HookResponse::allowed();
    }
    auto id = find_wexel_session_id(*app, input.wexel_session_id, input.session_id, input.cwd);
    if (!id) {
        spdlog::warn("[approval-server] {} observed but session not found \u2014 mode not updated", tool);
        return HookResponse::allowed();
    }
    // Without an AppState both the hidden-session test and the recording are skipped, yet the
    // event below still goes out.
    if (auto app_state = app->shell.state<AppState>()) {
        if (flow_is_hidden_session(*app_state, *id)) {
            spdlog::info("[approval-server] DENIED {} for DedeRevoro session {}", tool, *id);
            return HookResponse::denied("Mode changes not allowed in DedeRevoro sessions.");
        }
        spdlog::info(
            "[approval-server] {} observed \u2192 switching session {} to {} (CLI emits its own UI denial regardless "
            "of this allow)",
            tool, *id, agents::session_mode_debug_name(target));
        // The agent's own switch: its calls stay decided by the mode chosen.
        record_agent_mode_switch(*app_state, *id, target);
    }
    // Sent after the mode is recorded, so a listener that reads the state in response finds the
    // new mode. A failed emission is only logged, since the switch itself has already been made.
    Json payload = Json::object();
    payload["sessionId"] = *id;
    payload["mode"] = std::string(agents::session_mode_text(target));
    if (auto sent = agents::emit_session_event(*app, "session-mode-changed", payload); !sent)
        spdlog::warn("[approval-server] Failed to emit session-mode-changed: {}", sent.error());
    return HookResponse::allowed();
}

// Puts the call to the user and waits for the answer.
HookResponse flow_ask_user(ApprovalServerState& state, CommandContext const& app, HookInput const& input,
                           std::string const& tool, std::string const& session,
                           std::function<bool()> const& client_gone) {
    std::string const request_id = uuid_v4();
    // Registered before the event is emitted: an answer can come back as soon as the request is
    // shown, and it needs a pending entry to reach.
    auto channel = state.register_pending(request_id, session);
    state.record_shown(session, tool);

    auto emitted = emit_approval_event(app, "tool-approval-request",
                                       tool_approval_request_payload(request_id, session, tool, input.tool_input));
    // Nobody can answer a request that was never shown, so the entry is taken back and the call
    // denied at once instead of waiting out the deadline.
    if (!emitted) {
        spdlog::error("[approval-server] Failed to emit event: {}", emitted.error());
        state.remove_pending(request_id);
        return HookResponse::denied("Failed to show approval dialog");
    }

    // Read once, so that the deadline and the minutes named in the expiry text come from the same
    // value. The steady clock keeps the wait unaffected by changes to the system time.
    auto const wait = state.decision_wait();
    auto const deadline = std::chrono::steady_clock::now() + wait;
    enum class Outcome { Decided, TimedOut, Closed } outcome = Outcome::Closed;
    ApprovalDecision decision;
    // Each pass waits for one slice and leaves the loop on a decision, a closed channel or the
    // deadline. Any other receive error means just that the slice ran out, and the loop goes round
    // again.
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            outcome = Outcome::TimedOut;
            break;
        }
        // With a client check the wait is cut into slices of 250 ms, the last one shortened to the
        // deadline: with 100 ms left, the slice is 100 ms. Without a check a single wait runs up
        // to the deadline.
        auto slice_end = client_gone ? std::min(deadline, now + kClientCheckInterval) : deadline;
        auto received = channel->recv_until(slice_end);
        if (received) {
            decision = std::move(*received);
            outcome = Outcome::Decided;
            break;
        }
        if (received.error() == ChannelError::Closed) {
            outcome = Outcome::Closed;
            break;
        }
        // Cancelling does not leave the loop. The next pass reads the result from the channel, so
        // the channel stays the one place where the outcome of a wait is learned.
        if (client_gone && client_gone()) state.cancel_request(request_id);
    }
    if (outcome == Outcome::TimedOut) {
        // A decision delivered from now on finds the waiter closed.
        channel->close();
        // Looking after the close catches an answer that landed between the last wait and the
        // close. In the opposite order, an answer arriving between the two steps would be accepted
        // and then lost.
        if (auto late = channel->try_recv()) {
            decision = std::move(*late);
            outcome = Outcome::Decided;
        }
    }
    // Runs for every outcome, and only after the late look above, so the entry stays registered
    // for as long as an answer can still count.
    state.remove_pending(request_id);

    // Expiry and cancellation end the request without the user's answer, so both send a dismissal
    // to take it off the screen. A decision sends none from here.
    switch (outcome) {
    case Outcome::TimedOut: {
        // The cast drops the remainder: a wait of 300 s is reported as 5 minutes, one of 90 s as
        // 1.
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
        emit_approval_dismiss(app, request_id, session,
                              fmt::format("{} expired after {} minutes without an answer and was denied.", tool,
                                          minutes));
        spdlog::warn("[approval-server] Approval timed out for {}", tool);
        return HookResponse::denied("Approval timed out");
    }
    case Outcome::Closed:
        emit_approval_dismiss(app, request_id, session, fmt::format("{} was cancelled before you answered.", tool));
        spdlog::warn("[approval-server] Approval channel dropped for {}", tool);
        return HookResponse::denied("Approval cancelled");
    case Outcome::Decided:
        break;
    }
    spdlog::info("[approval-server] Tool {} {} by user (session: {})", tool,
                 decision.approved ? "approved" : "denied", session);
    if (decision.approved) return HookResponse::allowed();
    return HookResponse::denied(decision.reason);
}

}  // namespace

// Has three results: a context that could not be determined is a deny, an empty context gives
// nothing and lets the caller go on, and a real context gives a final allow or deny. The error
// must be tested first, since reading the value of a failed expected is not permitted.
std::optional<HookResponse> private_review_response(
    std::expected<std::optional<PrivateReviewContext>, std::string> const& context, std::string const& tool_name,
    std::optional<Json> const& tool_input, std::optional<std::string> const& cwd) {
    if (!context) {
        spdlog::error("[approval-server] Private review policy unavailable: {}", context.error());
        return HookResponse::denied("Private review policy could not be verified");
    }
    if (!*context) return std::nullopt;
    PrivateReviewContext const& review = **context;
    // The evaluator returns the text of a refusal, or nothing when the tool may run. A call
    // without input is passed as a null pointer.
    auto refusal = evaluate_private_review_tool_with_cwd(tool_name, tool_input ? &*tool_input : nullptr,
                                                         review.snapshot_root, review.scope, cwd);
    if (refusal) return HookResponse::denied(*refusal);
    return HookResponse::allowed();
}

// The steps run from the strictest session policies to the user's prompt. Before moving one, check
// what it would then overrule: a rule placed earlier can allow a call that a later rule would have
// denied.
HookResponse handle_tool_approval(ApprovalServerState& state, HookInput const& input,
                                  std::function<bool()> const& client_gone) {
    // A call without a name still passes through the rules, under the name "Unknown", and does not
    // fail here.
    std::string const tool = input.tool_name.value_or("Unknown");
    std::optional<std::string> const& hook_session = input.wexel_session_id;

    // Comes before the read-only shortcut, so a response-only turn is refused even the tools that
    // are otherwise allowed without asking.
    if (hook_session && state.is_response_only(*hook_session)) {
        spdlog::info("[approval-server] DENIED {} for response-only session {}", tool, *hook_session);
        return HookResponse::denied("Tools are disabled for this response-only turn.");
    }

    if (hook_session) {
        auto app = state.app_handle();
        auto app_state = app ? app->shell.state<AppState>() : nullptr;
        if (app && app_state) {
            // Starts as a success holding an empty optional, meaning no private review. If no
            // context source is registered, the value stays so and the flow continues to the
            // managed policy.
            std::expected<std::optional<PrivateReviewContext>, std::string> context = std::nullopt;
            if (auto source = app->shell.state<PrivateReviewContextSource>())
                context = source->cleanup_context(*hook_session);
            // An answer here is final in both directions: an allow also skips the managed policy
            // and every rule below.
            if (auto answer = private_review_response(context, tool, input.tool_input, input.cwd)) {
                spdlog::info("[approval-server] {} {} for private-review session {}",
                             answer->allow ? "ALLOW" : "DENY", tool, *hook_session);
                return *answer;
            }

            auto evaluator = app->shell.state<ManagedToolPermissionEvaluator>();
            ManagedToolDecision managed =
                evaluator ? evaluator->evaluate_managed_tool_permission(*hook_session, tool, input.tool_input,
                                                                        *app_state)
                          : evaluate_without_orchestration_runtime(*hook_session, *app_state);
            // An evaluation that failed is a deny. Of the successful results, an allow and a deny
            // both return here, and anything else falls through to the ordinary rules.
            if (!managed) {
                spdlog::error("[approval-server] Managed permission policy unavailable for {}: {}", *hook_session,
                              managed.error());
                return HookResponse::denied("Managed session permission policy could not be verified");
            }
            // The lease travels with the answer because its run budget is checked again when the
            // response is written.
            if (auto* allowed = std::get_if<ManagedToolAllowed>(&*managed)) {
                spdlog::debug("[approval-server] Managed policy auto-approved tool {} for {}", tool, *hook_session);
                return HookResponse::allowed_managed(allowed->lease);
            }
            if (auto* denied = std::get_if<ManagedToolDenied>(&*managed)) {
                spdlog::warn("[approval-server] Managed policy denied tool {} for {}: {}", tool, *hook_session,
                             denied->reason);
                return HookResponse::denied(denied->reason);
            }
        }
    }

    // Placed below the session policies, which may refuse even these tools, and above the
    // application handle check, which a read-only tool therefore does not need.
    if (is_read_only_tool(tool)) {
        spdlog::debug("[approval-server] Auto-approving tool: {}", tool);
        return HookResponse::allowed();
    }
    if (tool == "ExitPlanMode" || tool == "EnterPlanMode") return flow_plan_switch(state, input, tool);

    spdlog::debug("[approval-server] Tool needs approval: {} (session: {})", tool,
                  optional_debug_form(input.session_id));
    auto app = state.app_handle();
    if (!app) {
        spdlog::error("[approval-server] No app handle available");
        return HookResponse::denied("Ravelthorn not ready");
    }
    // A session that cannot be found does not end the flow. The call carries on under the id
    // "unknown" and reaches the user if no rule answers it.
    std::string const session =
        find_wexel_session_id(*app, hook_session, input.session_id, input.cwd).value_or("unknown");
    auto app_state = app->shell.state<AppState>();

    // Read-only tools have already returned above, so what arrives here from a hidden session is
    // denied, internal tools included.
    if (app_state && flow_is_hidden_session(*app_state, session)) {
        spdlog::info("[approval-server] DENIED {} for read-only hidden session {}", tool, session);
        return HookResponse::denied("Hidden helper sessions are read-only.");
    }

    // The result reads the other way round from a permission: nothing means approved, and a text
    // says why not. That text is no denial; the call goes on through the rules below.
    if (project_context::tools::is_internal_tool(tool)) {
        auto reason = evaluate_internal_tool(*app, tool, session);
        if (!reason) {
            spdlog::info("[approval-server] Auto-approving internal Project Context tool {} (session: {})", tool,
                         session);
            return HookResponse::allowed();
        }
        spdlog::info(
            "[approval-server] Internal Project Context tool {} not auto-approved ({}); using the normal approval "
            "flow (session: {})",
            tool, *reason, session);
    }

    // The guard reads the command text, so a call whose input is no object, or whose command is
    // absent or not a string, passes on to the next rule.
    if ((tool == "Bash" || tool == "Monitor") && app_state && input.tool_input && input.tool_input->is_object()) {
        auto command = input.tool_input->find("command");
        if (command != input.tool_input->end() && command->is_string()) {
            // Filled only for a session that has a worktree, which leaves other sessions outside
            // the guard. The path is copied within the inner block so that the sessions lock is
            // released before the patterns are loaded and matched.
            std::optional<std::string> project_path;
            {
                auto sessions = app_state->sessions.lock();
                if (auto it = sessions->find(session); it != sessions->end() && it->second.worktree_path)
                    project_path = it->second.project_path;
            }
            if (project_path) {
                auto patterns = load_guard_patterns(*project_path);
                if (!patterns.empty()) {
                    // This refusal comes before the session's mode is looked at, so even
                    // BypassPermissions does not lift it.
                    if (auto refusal = worktree_guard_decision(command->get_ref<std::string const&>(), patterns,
                                                               *project_path)) {
                        spdlog::info("[approval-server] DENIED {} by worktree deploy guard (session: {})", tool,
                                     session);
                        state.record_shown(session, tool);
                        return HookResponse::denied(*refusal);
                    }
                }
            }
        }
    }

    // A question needs the user's own answer, so no mode may approve it; it goes straight to the
    // prompt below.
    if (tool == "AskUserQuestion") {
        spdlog::info(
            "[approval-server] AskUserQuestion: surfacing QuestionModal regardless of session mode (session: {})",
            session);
    } else if (app_state) {
        DecidingModes const modes = deciding_session_modes(*app_state, session);
        std::optional<SessionMode> const mode = modes.current;
        TargetPlacement const targets =
            place_file_targets(tool, input.tool_input ? &*input.tool_input : nullptr,
                               app_state->live_session_working_directory(session), agent_home_directory());
        // This test alone decides whether the mode lets the call run. The branches after it merely
        // choose a log line that explains the prompt, and all of them lead to the user.
        if (mode_approves_call(tool, modes, targets)) {
            if (mode) flow_log_mode_approval(tool, *mode, session);
            return HookResponse::allowed();
        }
        // Asks about the tool and mode without the target. If that would have approved the call,
        // the path outside the working directory is what held it back.
        if (targets == TargetPlacement::Outside && evaluate_auto_approval(tool, mode))
            spdlog::info("[approval-server] Tool {} targets a path outside the session's working directory; asking "
                         "(session: {})",
                         tool, session);
        else if (modes.chosen && mode && evaluate_auto_approval(tool, mode))
            spdlog::info("[approval-server] Tool {} asked as in the mode chosen before the agent switched to {} "
                         "(session: {})",
                         tool, agents::session_mode_debug_name(*mode), session);
        else if (mode == SessionMode::Plan)
            spdlog::info("[approval-server] Tool {} in Plan mode requires user approval (session: {})", tool,
                         session);
    }

    // No rule has answered, so the user decides. An empty client_gone is accepted and means that
    // the client is not polled.
    return flow_ask_user(state, *app, input, tool, session, client_gone);
}

}  // namespace ravel::approval
