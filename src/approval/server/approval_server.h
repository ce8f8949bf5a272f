// The approval server: the loopback HTTP endpoint the agents' permission
// hooks and the preview window's toolbar call.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ravel {
class ApprovalServerState;
class LoopbackServer;
}  // namespace ravel

namespace ravel::approval {

/// The header every caller sends with the per-run access token.
inline constexpr std::string_view kApprovalTokenHeader = "X-Ravelthorn-Approval-Token";
/// The largest hook request body read. A hook call carries the tool's whole
/// input (a Write its whole file), which is what the model wrote in one call:
/// a few MiB at most even with every byte escaped, so this leaves ample room.
inline constexpr std::size_t kHookBodyLimit = 32 * 1024 * 1024;
/// The largest body of the preview window's calls (a URL, or the console
/// lines the user sends to the chat).
inline constexpr std::size_t kPreviewBodyLimit = 4 * 1024 * 1024;

/// Binds 127.0.0.1 on a port the system chooses, registers the hook and
/// preview routes over state and serves them until the process ends.
/// Errors: "Failed to bind approval server: {}", "Failed to get approval
/// server address: {}".
std::expected<std::shared_ptr<LoopbackServer>, std::string> start_approval_server(
    std::shared_ptr<ApprovalServerState> state);

}  // namespace ravel::approval
