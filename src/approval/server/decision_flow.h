// The tool-approval decision flow: one tool call of an agent is allowed,
// denied, or put to the user and waited for, by an ordered list of rules.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "approval/private_review_context.h"
#include "approval/server/hook_protocol.h"

namespace ravel {
class ApprovalServerState;
}

namespace ravel::approval {

/// Decides one hook call; never fails (every failure is a deny). A request
/// put to the user waits for the state's decision wait (300 s) at most, and
/// ends as cancelled as soon as client_gone answers true.
HookResponse handle_tool_approval(ApprovalServerState& state, HookInput const& input,
                                  std::function<bool()> const& client_gone = {});

/// The answer of the private-review rules for a session's review context:
/// nothing when the session is no private review.
std::optional<HookResponse> private_review_response(
    std::expected<std::optional<PrivateReviewContext>, std::string> const& context, std::string const& tool_name,
    std::optional<Json> const& tool_input, std::optional<std::string> const& cwd);

}  // namespace ravel::approval
