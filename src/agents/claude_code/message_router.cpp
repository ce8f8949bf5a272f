// The router task and its session-level events: system records, turn
// results, control responses and message deltas, and the CLI's own session id.
#include "agents/claude_code/message_router.h"

#include <future>

#include <spdlog/spdlog.h>

#include "agents/claude_code/router_handlers.h"
#include "agents/claude_code/usage_windows.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/text.h"
#include "json/members.h"
#include "platform/shell.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"

namespace ravel::agents::claude_code {

namespace {

Json router_member_or_null(Json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The thinking effort of an "init" record: "thinking"."effort", else
// "effort", else "thinking_effort", each only when it is text.
std::optional<std::string> extract_thinking_effort(Json const& extra) {
    if (!extra.is_object()) return std::nullopt;
    auto thinking = extra.find("thinking");
    if (thinking != extra.end()) {
        if (auto effort = json::text_member(*thinking, "effort")) return effort;
    }
    if (auto effort = json::text_member(extra, "effort")) return effort;
    return json::text_member(extra, "thinking_effort");
}

void set_live_model(AppState& state, std::string const& session_id, std::string const& model) {
    auto sessions = state.sessions.lock();
    auto it = sessions->find(session_id);
    if (it != sessions->end()) it->second.model = model;
}

// The router of one session: its target, its state and the handling of
// each session-level kind.
class SessionRouter {
public:
    SessionRouter(AppHandle const& app, std::string const& session_id)
        : to_{app, session_id, chat_channel(AgentId::ClaudeCode, session_id),
              activity_channel(AgentId::ClaudeCode, session_id)} {}

    void route(RawStreamEvent event) { std::visit([this](auto& e) { on(e); }, event); }

private:
    std::shared_ptr<AppState> app_state() const { return to_.app.shell.state<AppState>(); }

    void on(stream::System& e) {
        std::string_view subtype = e.subtype ? std::string_view(*e.subtype) : std::string_view();
        if (subtype == "init") {
            handle_system_init(e);
        } else if (subtype == "status") {
            to_.emit(fe::CompactingStatus{json::text_member(e.extra, "status") == "compacting",
                                          json::text_member(e.extra, "compact_result")});
        } else if (subtype == "compact_boundary") {
            Json metadata = router_member_or_null(e.extra, "compact_metadata");
            to_.emit(fe::CompactComplete{json::text_member(metadata, "trigger").value_or("unknown"),
                                         json::count_member(metadata, "pre_tokens"),
                                         json::count_member(metadata, "post_tokens")});
        } else if (subtype == "task_started" || subtype == "task_updated" || subtype == "task_progress" ||
                   subtype == "task_complete" || subtype == "task_notification") {
            handle_system_task_lifecycle(to_, *e.subtype, e.extra);
        } else if (subtype == "thinking_tokens") {
            spdlog::debug("[message_router] ignoring known system event subtype={}", subtype);
        } else {
            spdlog::info("[message_router] Unhandled system event: subtype={}, keys={}",
                         e.subtype ? debug_quote(*e.subtype) : std::string("none"), router_key_list(e.extra));
        }
    }
    void on(stream::Assistant& e) {
        if (e.message.content) handle_assistant_message(to_, std::move(*e.message.content), state_);
    }
    void on(stream::ContentBlockStart& e) {
        // A start without a block carries nothing to show.
        if (e.content_block) handle_content_block_start(to_, e.index, std::move(*e.content_block), state_);
    }
    void on(stream::ContentBlockDelta& e) {
        if (e.delta) handle_content_block_delta(to_, e.index, std::move(*e.delta), state_);
    }
    void on(stream::ContentBlockStop& e) { handle_content_block_stop(to_, e.index, state_); }
    void on(stream::Result& e) { handle_result(e); }
    void on(stream::MessageStart&) {}
    void on(stream::MessageStop&) {}
    void on(stream::MessageDelta& e) {
        if (e.usage) to_.emit(fe::UsageUpdate{std::move(*e.usage)});
    }
    void on(stream::RateLimitEvent& e) { handle_rate_limit(to_.app, to_.session_id, to_.chat, e.rate_limit_info); }
    void on(stream::ToolProgress& e) {
        handle_tool_progress(to_, std::move(e.tool_use_id), e.elapsed_time_seconds, std::move(e.tool_name), e.extra);
    }
    void on(stream::User& e) { handle_user_event(to_, std::move(e.message)); }
    void on(stream::ControlResponse& e) { handle_control_response(e); }
    void on(stream::Unknown&) { spdlog::debug("Received unhandled event type (message_start/delta/stop)"); }

    void handle_system_init(stream::System& e) {
        spdlog::debug("System init extra fields: {}", dump_json(e.extra));
        if (e.model) {
            if (auto state = app_state()) set_live_model(*state, to_.session_id, *e.model);
        }
        to_.emit(fe::SessionInit{e.model, extract_thinking_effort(e.extra)});
        if (e.session_id) maybe_emit_cli_session_id(*e.session_id);
    }

    // The CLI's own session id, handled once per router: kept in the
    // application's map and the database, and shown once.
    void maybe_emit_cli_session_id(std::string const& cli_session_id) {
        if (state_.cli_session_id_emitted) return;
        state_.cli_session_id_emitted = true;
        if (auto state = app_state()) {
            {
                auto ids = state->cli_session_ids.lock();
                (*ids)[to_.session_id] = cli_session_id;
            }
            if (state->db) {
                auto stored = set_cli_session_id(*state->db, to_.session_id, cli_session_id);
                if (!stored) {
                    spdlog::warn("[message-router] Failed to persist cli_session_id for {}: {}", to_.session_id,
                                 stored.error().message());
                }
            }
        }
        to_.emit(fe::CliSessionId{cli_session_id});
    }

    void report_denials(std::vector<PermissionDenial> denials) {
        auto state = app_state();
        std::shared_ptr<ApprovalServerState> approvals = state ? state->approval_state : nullptr;
        std::vector<PermissionDenial> prompted;
        std::vector<PermissionDenial> unprompted;
        for (PermissionDenial& denial : denials) {
            std::string const& tool = denial.tool_name;
            bool asked = tool == "ExitPlanMode" || tool == "EnterPlanMode" || tool == "AskUserQuestion" ||
                         !approvals || approvals->was_shown(to_.session_id, tool);
            (asked ? prompted : unprompted).push_back(std::move(denial));
        }
        if (!unprompted.empty()) {
            std::string tools = "[";
            for (std::size_t i = 0; i < unprompted.size(); ++i) {
                tools += (i ? ", " : "") + debug_quote(unprompted[i].tool_name);
            }
            tools += "]";
            spdlog::warn(
                "[message_router] CLI denied {} tool call(s) with NO Ravelthorn prompt shown \u2014 environment/MCP "
                "denial, not a user decision (session: {}, tools: {})",
                unprompted.size(), to_.session_id, tools);
            to_.emit(fe::CliDeniedNoPrompt{std::move(unprompted)});
        }
        if (!prompted.empty()) {
            spdlog::info("[message_router] {} tool denial(s) reported by CLI (session: {})", prompted.size(),
                         to_.session_id);
            to_.emit(fe::ProtectedPathDeny{std::move(prompted)});
        }
    }

    void handle_result(stream::Result& e) {
        if (e.session_id) maybe_emit_cli_session_id(*e.session_id);
        if (e.permission_denials && !e.permission_denials->empty()) report_denials(std::move(*e.permission_denials));

        bool failed = e.is_error == true && e.terminal_reason != "aborted_streaming";
        if (failed) {
            std::string error = e.result.value_or("Unknown error");
            std::optional<std::string_view> code = classify_auth_error(error, e.api_error_status);
            to_.emit(fe::ProcessError{error, code ? std::optional<std::string>(*code) : std::nullopt,
                                      e.api_error_status});
            if (auto reason = classify_terminal_quota_message(error)) {
                std::optional<std::string> provider_code =
                    e.api_error_status ? std::optional<std::string>(fmt::format("http_{}", *e.api_error_status))
                                       : e.subtype;
                to_.emit(fe::QuotaExhausted{std::string(*reason), "claude_result", std::move(provider_code),
                                            std::move(error), std::nullopt, std::nullopt, true});
            }
        }

        ModelUsageInfo limits = e.model_usage ? extract_model_usage_info(*e.model_usage) : ModelUsageInfo{};
        std::optional<std::string> stop_reason = e.stop_reason;
        if (failed && !stop_reason) stop_reason = "error";
        spdlog::debug("[message-router] turn complete for session={} model={} thinking_blocks={}", to_.session_id,
                      limits.model_name ? debug_quote(*limits.model_name) : std::string("None"),
                      state_.thinking_count);
        fe::TurnComplete turn;
        turn.duration_ms = e.duration_ms;
        turn.usage = std::move(e.usage);
        turn.cost_usd = e.cost_usd;
        turn.duration_api_ms = e.duration_api_ms;
        turn.num_turns = e.num_turns;
        turn.stop_reason = std::move(stop_reason);
        turn.terminal_reason = std::move(e.terminal_reason);
        turn.model_name = std::move(limits.model_name);
        turn.context_window = limits.context_window;
        turn.max_output_tokens = limits.max_output_tokens;
        to_.emit(std::move(turn));
        state_.reset_turn();
    }

    void handle_control_response(stream::ControlResponse& e) {
        if (!e.response) return;
        Json const& response = *e.response;
        bool success = json::text_member(response, "subtype") == "success";
        auto request_id = json::text_member(response, "request_id");
        if (!request_id) {
            spdlog::debug("Control response missing request_id");
            return;
        }
        auto state = app_state();
        if (!state) return;
        std::optional<PendingControlRequest> entry;
        {
            auto pending = state->pending_control_requests.lock();
            auto node = pending->extract(*request_id);
            if (!node.empty()) entry = std::move(node.mapped());
        }
        std::optional<std::string> error = json::text_member(response, "error");
        if (!entry) {
            spdlog::warn("Control response for unknown request_id: {}", *request_id);
            return;
        }
        switch (entry->kind.type) {
        case ControlRequestKind::Type::Interrupt: to_.emit(fe::InterruptResult{success, std::move(error)}); break;
        case ControlRequestKind::Type::SetModel:
            if (success) set_live_model(*state, to_.session_id, entry->kind.value);
            to_.emit(fe::ModelChanged{entry->kind.value, success, std::move(error)});
            break;
        case ControlRequestKind::Type::Initialize:
            if (success) {
                Json payload = router_member_or_null(response, "response");
                to_.emit(fe::CapabilitiesDiscovered{router_member_or_null(payload, "models"),
                                                    router_member_or_null(payload, "commands"),
                                                    router_member_or_null(payload, "agents"),
                                                    router_member_or_null(payload, "account"),
                                                    router_member_or_null(payload, "available_output_styles")});
            } else {
                spdlog::warn("[message_router] initialize failed: {}", error ? *error : std::string("None"));
                to_.emit(fe::ProcessError{
                    fmt::format("Initialize handshake failed: {}. This usually means the installed Claude Code CLI "
                                "is too old. Update it from the Ravelthorn Welcome screen (Re-check \u2192 Update), "
                                "or run `claude update`, then restart Ravelthorn.",
                                error.value_or("no detail returned by CLI")),
                    std::nullopt, std::nullopt});
            }
            break;
        case ControlRequestKind::Type::SetPermissionMode:
            acknowledge_permission_mode(*state, *request_id, entry->session_id, entry->kind.value, success, error);
            break;
        }
    }

    void acknowledge_permission_mode(AppState& state, std::string const& request_id, std::string const& sender,
                                     std::string const& mode, bool success, std::optional<std::string> const& error) {
        std::expected<void, std::string> ack;
        if (sender != to_.session_id) {
            ack = std::unexpected(fmt::format("set_permission_mode response session mismatch: expected {}, got {}",
                                              sender, to_.session_id));
        } else if (!success) {
            ack = std::unexpected(error.value_or("set_permission_mode was rejected by the CLI"));
        }
        {
            auto acks = state.pending_mode_acks.lock();
            auto node = acks->extract(request_id);
            if (!node.empty()) {
                try {
                    node.mapped().set_value(std::move(ack));
                } catch (std::future_error const&) {
                    // A waiter whose promise was already settled or moved away.
                }
            }
        }
        if (success) {
            spdlog::info("[message_router] set_permission_mode '{}' succeeded", mode);
        } else {
            spdlog::warn("[message_router] set_permission_mode '{}' failed: {}", mode,
                         error ? *error : std::string("None"));
        }
    }

    RouteTarget to_;
    RouterState state_;
};

}  // namespace

void route_events(AppHandle const& app, std::string session_id, std::shared_ptr<StreamEventChannel> events) {
    // However this ends, a parser still sending must stop rather than wait on
    // a channel nobody reads.
    struct CloseOnExit {
        StreamEventChannel& channel;
        ~CloseOnExit() { channel.close(); }
    } close_on_exit{*events};

    SessionRouter router(app, session_id);
    while (auto event = events->recv()) {
        try {
            router.route(std::move(*event));
        } catch (std::exception const& e) {
            // One event's failure must not end the session's routing.
            spdlog::error("[message_router] handling an event of session {} failed: {}", session_id, e.what());
        }
    }
    spdlog::debug("Message router: channel closed for session {}", session_id);
}

}  // namespace ravel::agents::claude_code
