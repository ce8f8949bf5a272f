// The wire records of the tool-approval hooks: the request the hook scripts
// post, the Claude Code and Grok Build answer forms, and the events by which a
// request put to the user reaches and leaves the front end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "orchestration/managed_tool_permission.h"

namespace ravel {
struct CommandContext;
}

namespace ravel::approval {

/// One tool call as a hook posts it. Every key is optional; a key and its
/// camelCase alias fill the same field.
struct HookInput {
    std::optional<std::string> wexel_session_id;  ///< the application's session id
    std::optional<std::string> session_id;        ///< the agent CLI's own session id
    std::optional<std::string> cwd;
    std::optional<std::string> tool_name;
    std::optional<Json> tool_input;
};

/// Why a hook body could not be read, with the HTTP status it is answered with.
struct HookReadError {
    int status = 400;
    std::string text;
};

/// Reads a hook request: the content type must be JSON (else 415), the body
/// well-formed JSON (else 400) and a HookInput (else 422: a wrong type, or a
/// field given twice, "duplicate field `{}`").
std::expected<HookInput, HookReadError> read_hook_input(std::string_view content_type, std::string_view body);

/// The decision of the approval flow for one call.
struct HookResponse {
    bool allow = false;
    std::optional<std::string> reason;
    std::optional<ManagedToolPermissionLease> lease;  ///< never written

    static HookResponse allowed() { return {true, std::nullopt, std::nullopt}; }
    static HookResponse denied(std::optional<std::string> reason) { return {false, std::move(reason), std::nullopt}; }
    static HookResponse allowed_managed(ManagedToolPermissionLease lease) { return {true, std::nullopt, lease}; }
};

/// The Claude Code form {"hookSpecificOutput":{...}}. A managed allow whose
/// run budget has expired by now is written as a deny with the budget text.
Json hook_response_wire(HookResponse const& response);
/// The Grok Build form {"decision": "allow"|"deny", "reason"?}.
Json grok_hook_response_wire(HookResponse const& response);

/// The payload of "tool-approval-request".
Json tool_approval_request_payload(std::string const& request_id, std::string const& session_id,
                                   std::string const& tool_name, std::optional<Json> const& tool_input);
/// The payload of "tool-approval-dismiss".
Json tool_approval_dismiss_payload(std::string const& request_id, std::string const& session_id,
                                   std::optional<std::string> const& reason);

/// Emits a session event of the approval server and, when nothing consumed
/// it, hands a copy to the remote bus; the emission error, if any.
std::expected<void, std::string> emit_approval_event(CommandContext const& app, std::string_view name,
                                                     Json const& payload);
/// Tells the front end a request it shows is over; failures are only logged.
void emit_approval_dismiss(CommandContext const& app, std::string const& request_id, std::string const& session_id,
                           std::optional<std::string> const& reason);

}  // namespace ravel::approval
