/*
 * Translates between the hooks' JSON and the records the approval flow works with, and sends the
 * events that show and withdraw a request. A posted body passes the content type check, the parser
 * and the field table in that order, each with its own HTTP status on failure. On the way out, the
 * Grok Build form is derived from the Claude Code form, so both share one late check of the
 * managed lease.
 */
#include "approval/server/hook_protocol.h"

#include <spdlog/spdlog.h>

#include "agents/emission/event_tap.h"
#include "agents/emission/session_events.h"
#include "core/text.h"
#include "json/lone_surrogates.h"
#include "json/record.h"
#include "shell/command_registry.h"

namespace ravel::json {
// The table json::read follows to fill a HookInput. A key added here needs its member in the
// struct, and its alias if hooks may also send the camelCase spelling.
template <>
struct RecordSpec<approval::HookInput> {
    static constexpr std::string_view name = "HookInput";
    static constexpr FieldSpec fields[] = {
        optional<&approval::HookInput::wexel_session_id>("wexel_session_id").also("wexelSessionId"),
        optional<&approval::HookInput::session_id>("session_id").also("sessionId"),
        optional<&approval::HookInput::cwd>("cwd"),
        optional<&approval::HookInput::tool_name>("tool_name").also("toolName"),
        optional<&approval::HookInput::tool_input>("tool_input").also("toolInput"),
    };
};
}  // namespace ravel::json

namespace ravel::approval {

namespace {

// "application/json", "application/json; charset=utf-8" or any
// "application/<x>+json".
bool hook_is_json_content_type(std::string_view content_type) {
    // Without a semicolon, find gives npos and substr keeps the whole text. "Application/JSON;
    // charset=utf-8" is reduced to "application/json".
    std::string lower = to_lower_ascii(content_type);
    std::string_view mime = trim(std::string_view(lower).substr(0, lower.find(';')));
    if (mime == "application/json") return true;
    // Accepts "application/vnd.api+json", for example, but not "text/json".
    return mime.starts_with("application/") && mime.ends_with("+json");
}

}  // namespace

std::expected<HookInput, HookReadError> read_hook_input(std::string_view content_type, std::string_view body) {
    if (!hook_is_json_content_type(content_type))
        return std::unexpected(HookReadError{415, "Expected request with `Content-Type: application/json`"});
    std::string mended;
    // Repeated keys are kept by the parser so that the record reader can see and refuse them. The
    // mended string is declared outside the call so that it outlives the parse.
    auto parsed = parse_json(json::lone_surrogates_replaced(body, mended), DuplicateKeys::KeepAll);
    if (!parsed)
        return std::unexpected(HookReadError{400, "Failed to parse the request body as JSON: " + parsed.error().message});
    auto input = json::read<HookInput>(*parsed);
    if (!input)
        return std::unexpected(
            HookReadError{422, "Failed to deserialize the JSON body into the target type: " + input.error()});
    // Repeated keys are refused among the hook's own fields but tolerated inside the tool's input,
    // where they are collapsed before the rules look at it.
    if (input->tool_input) collapse_duplicate_keys(*input->tool_input);
    return std::move(*input);
}

// Works on copies, because the lease can turn an allow into a deny at this point: time may have
// passed since the decision was made. Only allowed_managed sets a lease, so other answers are
// written as decided.
Json hook_response_wire(HookResponse const& response) {
    bool allow = response.allow;
    std::optional<std::string> reason = response.reason;
    if (response.lease) {
        if (auto deadline = ensure_response_deadline(*response.lease); !deadline) {
            allow = false;
            reason = deadline.error();
        }
    }
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["permissionDecision"] = allow ? "allow" : "deny";
    if (reason) inner["permissionDecisionReason"] = *reason;
    Json wire = Json::object();
    wire["hookSpecificOutput"] = std::move(inner);
    return wire;
}

// Builds the Claude Code form first and reads the decision back from it, so an expired lease is a
// deny here too.
Json grok_hook_response_wire(HookResponse const& response) {
    Json claude = hook_response_wire(response);
    Json const& inner = claude["hookSpecificOutput"];
    Json wire = Json::object();
    auto decision = inner.find("permissionDecision");
    // Nothing but the exact text "allow" allows; a missing or different decision falls through to
    // the deny.
    if (decision != inner.end() && *decision == "allow") {
        wire["decision"] = "allow";
        return wire;
    }
    wire["decision"] = "deny";
    auto reason = inner.find("permissionDecisionReason");
    // A denial may carry no reason, and this form then gets a general sentence, whereas the Claude
    // Code form leaves the key out.
    wire["reason"] = reason != inner.end() && reason->is_string() ? reason->get<std::string>()
                                                                   : std::string("Ravelthorn denied this tool call.");
    return wire;
}

Json tool_approval_request_payload(std::string const& request_id, std::string const& session_id,
                                   std::string const& tool_name, std::optional<Json> const& tool_input) {
    Json payload = Json::object();
    payload["requestId"] = request_id;
    payload["wexelSessionId"] = session_id;
    payload["toolName"] = tool_name;
    // The key is present even when the call had no input, with null as its value.
    payload["toolInput"] = tool_input ? *tool_input : Json(nullptr);
    return payload;
}

Json tool_approval_dismiss_payload(std::string const& request_id, std::string const& session_id,
                                   std::optional<std::string> const& reason) {
    Json payload = Json::object();
    payload["requestId"] = request_id;
    payload["wexelSessionId"] = session_id;
    if (reason) payload["reason"] = *reason;
    return payload;
}

// The tap runs only when the emission succeeded and reported the event as not consumed, which
// keeps a consumed event from being handed on twice.
std::expected<void, std::string> emit_approval_event(CommandContext const& app, std::string_view name,
                                                     Json const& payload) {
    auto consumed = agents::emit_session_event(app, name, payload);
    if (!consumed) return std::unexpected(consumed.error());
    if (!*consumed) tap_agent_event(app.shell, name, payload);
    return {};
}

// Returns nothing because the request is already over when this is called, and a failed emission
// cannot change its answer.
void emit_approval_dismiss(CommandContext const& app, std::string const& request_id, std::string const& session_id,
                           std::optional<std::string> const& reason) {
    auto sent = emit_approval_event(app, "tool-approval-dismiss",
                                    tool_approval_dismiss_payload(request_id, session_id, reason));
    if (!sent)
        spdlog::warn("[approval-server] Failed to emit tool-approval-dismiss for {}: {}", request_id, sent.error());
}

}  // namespace ravel::approval
